import { describe, expect, it } from 'vitest';
import { keyText, locateWords, MAX_WORD_GAP, textRange, wordAt, type WordSpan } from './wordTrack';

/** The words of `chunk` split at spaces, each starting 300 ms after the one before. */
function spoken(chunk: string): WordSpan[] {
  const out: WordSpan[] = [];
  for (const m of chunk.matchAll(/\S+/g)) out.push([m.index, m.index + m[0].length, out.length * 300]);
  return out;
}

/** The block text each located word covers (null where none was found). */
function covered(block: string, chunk: string, from = 0) {
  const { spans, next } = locateWords(keyText(block), chunk, spoken(chunk), from);
  return { words: spans.map((s) => (s ? block.slice(s[0], s[1]) : null)), next };
}

describe('the word sounding at a moment', () => {
  const words: WordSpan[] = [
    [0, 3, 0],
    [4, 9, 250],
    [10, 14, 250],
    [15, 20, 900],
  ];
  it.each([
    [-5, -1],
    [0, 0],
    [249, 0],
    // Two words starting together: the later one is sounding.
    [250, 2],
    [899, 2],
    [900, 3],
    [1e9, 3],
  ])('at %d ms is word %d', (ms, index) => expect(wordAt(words, ms)).toBe(index));
  it('is none without words', () => expect(wordAt([], 100)).toBe(-1));
});

describe('finding spoken words in the rendered block', () => {
  it.each([
    // The chunk is the block's text normalised for the voice: punctuation, quotes and case differ.
    ['“Hello,” she said — twice.', 'Hello, she said, twice.', ['Hello', 'she', 'said', 'twice']],
    ['Straße and ÉCOLE', 'straße and école', ['Straße', 'and', 'ÉCOLE']],
    // A date is spoken as words that are not in the block: those words are not marked, the rest are.
    ['Due 2024-05-01 sharp', 'Due the 1st of May 2024 sharp', ['Due', null, null, null, null, '2024', 'sharp']],
    // The same word twice is found twice, in order.
    ['the cat and the dog', 'the cat and the dog', ['the', 'cat', 'and', 'the', 'dog']],
  ])('%s', (block, chunk, expected) => expect(covered(block, chunk).words).toEqual(expected));

  it('goes on from where the previous chunk of the block stopped', () => {
    const block = 'One fish. One fish again.';
    const first = covered(block, 'One fish.');
    const second = covered(block, 'One fish again.', first.next);
    expect(second.words).toEqual(['One', 'fish', 'again']);
    // Found after the first sentence, not on its copy of the same words.
    const { spans } = locateWords(keyText(block), 'One fish again.', spoken('One fish again.'), first.next);
    expect(spans[0]?.[0]).toBe(block.indexOf('One', 1));
  });

  it('does not leap far ahead to a word that is only found much later', () => {
    const block = `start ${'x'.repeat(MAX_WORD_GAP + 10)} target`;
    expect(covered(block, 'start target').words).toEqual(['start', null]);
  });
});

describe('a text range over a block', () => {
  it('spans text nodes of nested elements', () => {
    const p = document.createElement('p');
    p.innerHTML = 'A <strong>bold <em>move</em></strong> here';
    const cases: [number, number, string][] = [
      [0, 1, 'A'],
      [2, 6, 'bold'],
      [7, 11, 'move'],
      [4, 14, 'ld move he'],
    ];
    for (const [start, end, text] of cases) expect(textRange(p, start, end)?.toString()).toBe(text);
    expect(textRange(p, 0, 999)).toBeNull();
  });
});
