import { describe, expect, it } from 'vitest';
import {
  chunkBlocks,
  markSpeechBlocks,
  normalizeForSpeech,
  scriptChunks,
  splitForSpeech,
  splitSentences,
  stripMarkdownForSpeech,
  takeCompleteSentences,
} from './speechText';

describe('normalizeForSpeech', () => {
  it.each([
    ['2026-07-18', 'the 18th of July 2026'],
    ['On 2026-03-01 and 2026-11-22 then 2026-12-13', 'On the 1st of March 2026 and the 22nd of November 2026 then the 13th of December 2026'],
    ['Due 2026-05-03.', 'Due the 3rd of May 2026.'],
    ['2026-02-11', 'the 11th of February 2026'],
    ['2026-13-01 stays', '2026-13-01 stays'],
    ['2026-00-10 and 2026-01-32', '2026-00-10 and 2026-01-32'],
    ['id 12026-01-01x', 'id 12026-01-01x'],
    ['a -> b → c', 'a to b to c'],
    ['a->b', 'a->b'.replace('>', ' ')],
    ['wait -- what', 'wait, what'],
    ['it\u2019s \u201Cquoted\u201D', 'it\'s "quoted"'],
    ['one (two) three', 'one, two, three'],
    ['a \u2014 b \u2026 c', 'a, b, c'],
    ['emoji 🙂 * stars ~ here', 'emoji stars here'],
    ['hello , world !', 'hello, world!'],
    ['a,, b', 'a, b'],
    ['(start) end.', 'start, end.'],
    ['x (y).', 'x, y.'],
    ['Dr. Smith and Mrs. Jones', 'Dr Smith and Mrs Jones'],
    ['the dr. said', 'the dr. said'],
    ['cost $5 & 10% @home #1 +2 = 3', 'cost $5 & 10% @home #1 +2 = 3'],
  ])('%s', (input, expected) => {
    expect(normalizeForSpeech(input)).toBe(expected);
  });
});

describe('splitSentences', () => {
  it('keeps abbreviations, dotted letters and month names inside a sentence', () => {
    const text = normalizeForSpeech('We met Dr. Smith at 3 p.m. on Jan. 5 in the U.S. office. Then we left.');
    expect(splitSentences(text)).toEqual(['We met Dr Smith at 3 p.m. on Jan. 5 in the U.S. office.', 'Then we left.']);
  });
  it.each([
    ['One. Two! Three? Four', ['One.', 'Two!', 'Three?', 'Four']],
    ['Wait... really?! Yes.', ['Wait...', 'really?!', 'Yes.']],
    ['See fig. 3 and vol. 2 etc. for more. Done.', ['See fig. 3 and vol. 2 etc. for more.', 'Done.']],
    ['Plan A. Then B.', ['Plan A. Then B.']],
    ['No spaces.here', ['No spaces.here']],
  ])('%s', (text, expected) => {
    expect(splitSentences(text)).toEqual(expected);
  });
  it('cuts a sentence over 1,500 characters at its last space before the limit', () => {
    const word = 'abcdefghi '; // 10 characters
    const long = word.repeat(200).trim();
    const parts = splitSentences(long);
    expect(parts.every((p) => p.length <= 1500)).toBe(true);
    expect(parts.join(' ')).toBe(long);
    expect(parts[0]?.length).toBe(1499);
    expect(splitSentences('x'.repeat(1600)).map((p) => p.length)).toEqual([1500, 100]);
  });
});

describe('chunkBlocks', () => {
  const five = 'One. Two. Three. Four. Five.';
  it('puts the first sentence of the note alone and joins the rest up to the cap', () => {
    expect(chunkBlocks([{ block: 0, text: five }], 450)).toEqual({
      chunks: ['One.', 'Two. Three. Four. Five.'],
      blocks: [0, 0],
    });
  });
  it('reads every sentence alone when the cap is 0', () => {
    expect(chunkBlocks([{ block: 0, text: five }], 0).chunks).toEqual(['One.', 'Two.', 'Three.', 'Four.', 'Five.']);
  });
  it('never joins across blocks, keeps to the cap and skips blocks without words', () => {
    const s = 'word '.repeat(40).trim() + '.'; // 200 characters
    const result = chunkBlocks(
      [
        { block: 0, text: '***' },
        { block: 1, text: 'Title' },
        { block: 2, text: `${s} ${s} ${s}` },
        { block: 3, text: 'Last one' },
      ],
      450,
    );
    expect(result.chunks).toEqual(['Title.', `${s} ${s}`, s, 'Last one.']);
    expect(result.blocks).toEqual([1, 2, 2, 3]);
  });
  it('ends every block with one mark (a trailing colon is dropped by the normaliser)', () => {
    expect(chunkBlocks([{ block: 0, text: 'Ingredients:' }, { block: 1, text: 'Done?' }, { block: 2, text: 'Go!' }], 450).chunks).toEqual([
      'Ingredients.',
      'Done?',
      'Go!',
    ]);
  });
});

describe('splitForSpeech', () => {
  const html = [
    '<h1>Title</h1>',
    '<p>First line<br>second line</p>',
    '<ul><li>Item one<ul><li>Nested</li></ul></li><li><p>Loose</p></li></ul>',
    '<pre><code>skip();</code></pre><hr><img alt="x">',
    '<table><tr><th>Name</th><th></th><th>Age</th></tr><tr><td>Ann</td><td>3</td></tr></table>',
    '<blockquote>Quoted words</blockquote>',
    '<blockquote><p>Para in quote</p></blockquote>',
    '<div><p>Inside div</p></div>',
  ].join('');
  it('reads blocks in document order and marks each with its number', () => {
    const { chunks, blocks } = splitForSpeech(html, 0);
    expect(chunks).toEqual([
      'Title.',
      'First line.',
      'second line.',
      'Item one.',
      'Nested.',
      'Loose.',
      'Name, Age.',
      'Ann, 3.',
      'Quoted words.',
      'Para in quote.',
      'Inside div.',
    ]);
    expect(blocks).toEqual([0, 1, 1, 2, 3, 4, 5, 6, 7, 8, 9]);
    const container = document.createElement('div');
    container.innerHTML = html;
    markSpeechBlocks(container);
    expect(container.querySelector('li')?.getAttribute('data-tts-block')).toBe('2');
    expect(container.querySelector('li')?.classList.contains('tts-element')).toBe(true);
    expect(container.querySelector('pre')?.hasAttribute('data-tts-block')).toBe(false);
    // A list item holding only a paragraph has no text of its own: the paragraph is the block.
    expect(container.querySelectorAll('li')[2]?.hasAttribute('data-tts-block')).toBe(false);
  });
});

describe('scriptChunks', () => {
  it('reads paragraphs as blocks with the first sentence alone', () => {
    expect(scriptChunks('Hello there. Welcome to the show.\n\n  Next part (briefly) \n\n\n')).toEqual([
      'Hello there.',
      'Welcome to the show.',
      'Next part, briefly.',
    ]);
    expect(scriptChunks('\n \n')).toEqual([]);
  });
});

describe('answers spoken while they stream', () => {
  it('strips Markdown to words', () => {
    expect(stripMarkdownForSpeech('# Head\n\n- **bold** and _it_ with `code`\n> [link](http://x) ![pic](a.png)\n\n---\n1. end')).toBe(
      'Head bold and it with code link pic end',
    );
  });
  it.each([
    ['Hello there. How are', ['Hello there.'], 'Hello there. '.length],
    ['Hello there.', [], 0],
    ['One! Two? Three', ['One!', 'Two?'], 'One! Two? '.length],
    ['No end yet', [], 0],
  ])('%s', (text, sentences, consumed) => {
    expect(takeCompleteSentences(text)).toEqual({ sentences, consumed });
  });
});
