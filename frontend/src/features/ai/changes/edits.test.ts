import { describe, expect, it } from 'vitest';
import { asksForChange, parseEditBlocks, parseEditBlocksBare, stripEditBlocks } from './editBlocks';
import { applyHunks, applyReviewed, lineDiff, matchEditBlocks } from './match';
import { inferEditsFromRewrite, looksLikeRewrite } from './infer';

const block = (search: string, replace: string) => `<<<<<<< SEARCH\n${search}\n=======\n${replace}\n>>>>>>> REPLACE`;

describe('edit blocks in an answer', () => {
  it.each([
    { name: 'one block', text: `Here:\n${block('old', 'new')}\nDone.`, fenced: [{ search: 'old', replace: 'new' }] },
    {
      name: 'two blocks back to back, longer markers, text after the markers ignored',
      text: `<<<<<<<<< SEARCH (1)\na\nb\n========= x\nc\n>>>>>>>>>REPLACE\n${block('d', '')}`,
      fenced: [
        { search: 'a\nb', replace: 'c' },
        { search: 'd', replace: '' },
      ],
    },
    { name: 'an unclosed block is not a block', text: '<<<<<<< SEARCH\nold\n=======\nnew', fenced: [] },
    {
      name: 'a block inside a code fence is only found bare',
      text: '```\n' + block('old', 'new') + '\n```',
      fenced: [],
      bare: [{ search: 'old', replace: 'new' }],
    },
    {
      name: 'a search text holding a code fence keeps its divider',
      text: block('```js\nlet a = 1;\n```', '```js\nlet a = 2;\n```'),
      fenced: [{ search: '```js\nlet a = 1;\n```', replace: '```js\nlet a = 2;\n```' }],
    },
    { name: 'a tilde fence masks too', text: '~~~~\n' + block('x', 'y') + '\n~~~~\n', fenced: [], bare: [{ search: 'x', replace: 'y' }] },
  ])('$name', ({ text, fenced, bare }) => {
    expect(parseEditBlocks(text)).toEqual(fenced);
    expect(parseEditBlocksBare(text)).toEqual(bare ?? fenced);
  });

  it('the prose keeps what surrounds the blocks, with wide gaps closed', () => {
    const text = `Intro line.\n\n${block('a', 'b')}\n\n\n\n${block('c', 'd')}\n\nOutro.\n`;
    expect(stripEditBlocks(text)).toBe('Intro line.\n\nOutro.');
    expect(stripEditBlocks(block('a', 'b'))).toBe('');
  });

  it.each([
    ['Please fix the typo', true],
    ['can you REWRITE this', true],
    ['Add a conclusion.', true],
    ['what does this paragraph mean?', false],
    ['the prefix is wrong', false],
    ['addition of numbers', false],
  ])('a change request is recognised by whole words: %s', (message, expected) => {
    expect(asksForChange(message)).toBe(expected);
  });
});

describe('matching edits to the note', () => {
  const one = (note: string, search: string, replace = 'X') => matchEditBlocks(note, [{ search, replace }])[0]!;

  it.each([
    { name: 'exact', note: 'alpha beta gamma', search: 'beta', range: [6, 10], confidence: 'exact', ambiguous: false },
    { name: 'exact, twice', note: 'ab ab', search: 'ab', range: [0, 2], confidence: 'exact', ambiguous: true },
    { name: 'overlapping occurrences are ambiguous', note: 'aaa', search: 'aa', range: [0, 2], confidence: 'exact', ambiguous: true },
    { name: 'trimmed search', note: 'one\ntwo\n', search: '\n\ntwo  \n', range: [4, 7], confidence: 'exact', ambiguous: false },
    {
      name: 'exact match inside bold is widened over the half pair',
      note: 'say **very loud** now',
      search: 'very loud** now',
      range: [4, 21],
      confidence: 'exact',
      ambiguous: false,
    },
    {
      name: 'bold markers and spacing differ: tolerant, covering the markers',
      note: 'Keep this.\nThe **quick brown** fox jumps.\n',
      search: 'The quick  brown fox',
      range: [11, 34],
      confidence: 'tolerant',
      ambiguous: false,
    },
    {
      name: 'tolerant ending inside bold widens forwards',
      note: 'It is **very  important** here',
      search: 'is very important',
      range: [3, 25],
      confidence: 'tolerant',
      ambiguous: false,
    },
    {
      name: 'search with markup the note lacks',
      note: 'plain words here',
      search: '*plain* words',
      range: [0, 11],
      confidence: 'tolerant',
      ambiguous: false,
    },
    {
      name: 'tolerant found twice is ambiguous',
      note: 'a **b** c\na b  c',
      search: 'a b c',
      range: [0, 9],
      confidence: 'tolerant',
      ambiguous: true,
    },
    { name: 'snake_case underscores are text', note: 'my_var = 1', search: 'myvar = 1', range: null },
    { name: 'case matters', note: 'Hello world', search: 'hello world', range: null },
    { name: 'a blank search never matches', note: 'text', search: '  \n', range: null },
  ])('$name', ({ note, search, range, confidence, ambiguous }) => {
    const h = one(note, search);
    if (range === null) {
      expect(h).toMatchObject({ matched: false, accepted: false, start: -1, end: -1 });
      return;
    }
    expect([h.start, h.end]).toEqual(range);
    expect(h).toMatchObject({ matched: true, accepted: true, confidence, ambiguous, originalText: note.slice(range[0], range[1]) });
  });

  it('overlapping edits are both marked, and applying both lands only the later one', () => {
    const note = 'one two three four';
    const hunks = matchEditBlocks(note, [
      { search: 'one two three', replace: 'A' },
      { search: 'three four', replace: 'B' },
      { search: 'missing', replace: 'C' },
    ]);
    expect(hunks.map((h) => [h.id, h.overlaps, h.matched])).toEqual([
      ['hunk-0', true, true],
      ['hunk-1', true, true],
      ['hunk-2', false, false],
    ]);
    expect(applyHunks(note, hunks)).toBe('one two B');
  });

  it('applies accepted edits from the end so earlier offsets stay valid, and leaves skipped ones', () => {
    const note = 'a b c d';
    const hunks = matchEditBlocks(note, [
      { search: 'a', replace: 'AAA' },
      { search: 'c', replace: '' },
      { search: 'd', replace: 'DD' },
    ]);
    hunks[2]!.accepted = false;
    expect(applyHunks(note, hunks)).toBe('AAA b  d');
  });
});

describe('line diff of a change', () => {
  it.each([
    { old: 'a\nb\nc', next: 'a\nb\nc', expected: 'ctx a|ctx b|ctx c' },
    { old: 'a\nb\nc', next: 'a\nB\nc', expected: 'ctx a|del b|add B|ctx c' },
    { old: 'a', next: 'a\nb\nc', expected: 'ctx a|add b|add c' },
    { old: 'x\ny', next: '', expected: 'del x|del y|add ' },
    { old: 'a\nb\nc\nd', next: 'b\nd\ne', expected: 'del a|ctx b|del c|ctx d|add e' },
  ])('$old -> $next', ({ old, next, expected }) => {
    expect(lineDiff(old, next).map((l) => `${l.type} ${l.text}`).join('|')).toBe(expected);
  });
});

describe('edits inferred from a rewritten passage', () => {
  const note = '# Plan\n\nFirst we wake.\nThen we eat.\nThen we sleep.\n\n1. Buy milk\n2. Buy bread\n';

  it.each([
    {
      name: 'a fenced rewrite of two lines',
      answer: 'Sure:\n```\nFirst we wake early.\nThen we eat.\nThen we sleep.\n```\nHope it helps.',
      expected: [{ search: 'First we wake.\nThen we eat.\nThen we sleep.', replace: 'First we wake early.\nThen we eat.\nThen we sleep.' }],
    },
    {
      name: 'an unfenced rewrite loses the commentary after it',
      answer: 'Here is the new version.\nFirst we wake.\nThen we eat well.\nThen we sleep.\nLet me know if you want more.',
      expected: [{ search: 'First we wake.\nThen we eat.\nThen we sleep.', replace: 'First we wake.\nThen we eat well.\nThen we sleep.' }],
    },
    {
      name: 'ellipsis lines stand for untouched text',
      answer: '```\n...\nThen we eat.\nThen we nap.\nThen we sleep.\n…\n```',
      expected: [{ search: 'Then we eat.\nThen we sleep.', replace: 'Then we eat.\nThen we nap.\nThen we sleep.' }],
    },
    {
      name: 'a single numbered item is found by its number',
      answer: '```\n2. Buy rye bread\n```',
      expected: [{ search: '2. Buy bread', replace: '2. Buy rye bread' }],
    },
    { name: 'a single unnumbered line is not located', answer: '```\nThen we nap.\n```', expected: [] },
    { name: 'an unchanged passage gives no edit', answer: '```\nThen we eat.\nThen we sleep.\n```', expected: [] },
    { name: 'too few lines found', answer: '```\nThen we eat.\nA\nB\nC\n```', expected: [] },
  ])('$name', ({ answer, expected }) => {
    expect(inferEditsFromRewrite(answer, note)).toEqual(expected);
  });

  it.each([
    ['has a fence', 'Look:\n```\nx\n```', true],
    ['repeats two note lines', 'Then we eat.\nThen we sleep.', true],
    ['repeats one note line', 'Then we eat. Maybe.\nThen we sleep.', false],
    ['a plain answer', 'It is about meals.', false],
  ])('looks like a rewrite: %s', (_name, answer, expected) => {
    expect(looksLikeRewrite(answer, note)).toBe(expected);
  });
});

describe('applying reviewed edits to a note that changed meanwhile', () => {
  const proposed = 'one\ntwo\nthree\n';
  const hunks = matchEditBlocks(proposed, [
    { search: 'one', replace: 'ONE' },
    { search: 'two', replace: 'TWO' },
    { search: 'three', replace: 'THREE' },
  ]);

  it.each([
    { name: 'unchanged note: all applied', now: proposed, text: 'ONE\nTWO\nTHREE\n', message: null },
    {
      name: 'one search text vanished: the rest applied, one reported',
      now: 'one\n2\nthree\n',
      text: 'ONE\n2\nTHREE\n',
      message: 'The note has changed since these edits were proposed: one change no longer matches and was skipped.',
    },
    {
      name: 'moved text is found at its new place',
      now: 'intro\n\none\nthree\n',
      text: 'intro\n\nONE\nTHREE\n',
      message: 'The note has changed since these edits were proposed: one change no longer matches and was skipped.',
    },
    {
      name: 'two vanished',
      now: 'one\n',
      text: 'ONE\n',
      message: 'The note has changed since these edits were proposed: 2 changes no longer match and were skipped.',
    },
    {
      name: 'all vanished: nothing applied',
      now: 'gamma\n',
      text: null,
      message:
        'The note has changed since these edits were proposed, so they no longer match and nothing was applied. Ask for the edit again.',
    },
  ])('$name', ({ now, text, message }) => {
    expect(applyReviewed(now, hunks)).toEqual({ text, message });
  });

  it('a skipped edit stays skipped on the fresh note', () => {
    const chosen = hunks.map((h, i) => ({ ...h, accepted: i !== 1 }));
    expect(applyReviewed(proposed, chosen)).toEqual({ text: 'ONE\ntwo\nTHREE\n', message: null });
  });
});
