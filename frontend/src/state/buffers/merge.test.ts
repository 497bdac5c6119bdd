import { describe, expect, it } from 'vitest';
import { diffLines, hunks, merge, overlaps, type Region } from './merge';

const L = (text: string) => text.split('\n');
const region = (baseStart: number, baseEnd: number, otherStart = 0, otherEnd = 0): Region => ({
  baseStart,
  baseEnd,
  otherStart,
  otherEnd,
});

describe('line diff', () => {
  it.each([
    { name: 'equal texts', base: 'a\nb\nc', other: 'a\nb\nc', expected: [] },
    { name: 'one changed line', base: 'a\nb\nc', other: 'a\nB\nc', expected: [region(1, 2, 1, 2)] },
    { name: 'insertion in the middle', base: 'a\nc', other: 'a\nb\nc', expected: [region(1, 1, 1, 2)] },
    { name: 'deletion at the end', base: 'a\nb\nc', other: 'a', expected: [region(1, 3, 1, 1)] },
    { name: 'appended lines after exhausting base', base: 'a', other: 'a\nb\nc', expected: [region(1, 1, 1, 3)] },
    { name: 'everything replaced', base: 'a\nb', other: 'x\ny\nz', expected: [region(0, 2, 0, 3)] },
    // A deletion followed by an insertion right behind it touch in both lists: one region.
    { name: 'touching changes are joined', base: 'a\nb\nc\nd', other: 'a\nX\nY\nd', expected: [region(1, 3, 1, 3)] },
    {
      name: 'changes separated by an equal line stay apart',
      base: 'a\nb\nc\nd\ne',
      other: 'a\nB\nc\nD\ne',
      expected: [region(1, 2, 1, 2), region(3, 4, 3, 4)],
    },
    { name: 'empty base', base: '', other: 'x', expected: [region(0, 1, 0, 1)] },
  ])('$name', ({ base, other, expected }) => {
    expect(diffLines(L(base), L(other))).toEqual(expected);
  });

  it.each([
    { name: 'fits the table: full walk', limit: 100, expected: [region(1, 1, 1, 2), region(2, 3, 3, 4)] },
    { name: 'too large: equal trailing lines set aside, then the walk', limit: 12, expected: [region(1, 1, 1, 2), region(2, 3, 3, 4)] },
    { name: 'still too large: the changed middle is one region', limit: 11, expected: [region(1, 3, 1, 4)] },
  ])('bounds the table for huge texts ($name)', ({ limit, expected }) => {
    expect(diffLines(L('p\na\nb\ns'), L('p\nx\na\nz\ns'), limit)).toEqual(expected);
  });

  it('keeps the trailing newline as its own line so joining restores the text', () => {
    expect(diffLines(L('a\n'), L('a\nb\n'))).toEqual([region(1, 1, 1, 2)]);
  });
});

describe('overlap of regions', () => {
  it.each([
    { name: 'insertions at the same line', x: region(2, 2), y: region(2, 2), expected: true },
    { name: 'insertions at different lines', x: region(2, 2), y: region(3, 3), expected: false },
    { name: 'insertion strictly inside a replacement', x: region(3, 3), y: region(2, 5), expected: true },
    { name: 'insertion at the start of a replacement', x: region(2, 2), y: region(2, 5), expected: false },
    { name: 'insertion at the end of a replacement', x: region(2, 5), y: region(5, 5), expected: false },
    { name: 'shared line', x: region(1, 3), y: region(2, 4), expected: true },
    { name: 'adjacent ranges', x: region(1, 3), y: region(3, 4), expected: false },
  ])('$name', ({ x, y, expected }) => {
    expect(overlaps(x, y)).toBe(expected);
    expect(overlaps(y, x)).toBe(expected);
  });
});

describe('three-way hunks and merge', () => {
  // Each case: the hunks offered, and the merge with the default selection (non-collisions)
  // and with every hunk selected.
  it.each([
    {
      name: 'a disk change in a region the user did not touch is offered, preselected, and merged',
      base: 'a\nb\nc\nd\ne',
      mine: 'A\nb\nc\nd\ne',
      theirs: 'a\nb\nc\nd\nE',
      hunks: [{ id: 'h0', baseStart: 4, baseEnd: 5, baseLines: ['e'], mineLines: ['e'], theirsLines: ['E'], collision: false }],
      collisions: 0,
      mergedDefault: 'A\nb\nc\nd\nE',
      mergedAll: 'A\nb\nc\nd\nE',
    },
    {
      name: 'edits of the same line collide and keep the user line unless chosen',
      base: 'a\nb\nc',
      mine: 'a\nmine\nc',
      theirs: 'a\ntheirs\nc',
      hunks: [{ id: 'h0', baseStart: 1, baseEnd: 2, baseLines: ['b'], mineLines: ['mine'], theirsLines: ['theirs'], collision: true }],
      collisions: 1,
      mergedDefault: 'a\nmine\nc',
      mergedAll: 'a\ntheirs\nc',
    },
    {
      name: 'insertions by both sides at the same line are one collision',
      base: 'a\nb\nc',
      mine: 'a\nX\nb\nc',
      theirs: 'a\nY\nb\nc',
      hunks: [{ id: 'h0', baseStart: 1, baseEnd: 1, baseLines: [], mineLines: ['X'], theirsLines: ['Y'], collision: true }],
      collisions: 1,
      mergedDefault: 'a\nX\nb\nc',
      mergedAll: 'a\nY\nb\nc',
    },
    {
      name: 'insertions at different lines do not collide and the user insertion has no hunk',
      base: 'a\nb\nc',
      mine: 'a\nX\nb\nc',
      theirs: 'a\nb\nY\nc',
      hunks: [{ id: 'h0', baseStart: 2, baseEnd: 2, baseLines: [], mineLines: [], theirsLines: ['Y'], collision: false }],
      collisions: 0,
      mergedDefault: 'a\nX\nb\nY\nc',
      mergedAll: 'a\nX\nb\nY\nc',
    },
    {
      name: 'the same change on both sides needs no decision',
      base: 'a\nb\nc',
      mine: 'a\nB\nc',
      theirs: 'a\nB\nc',
      hunks: [],
      collisions: 0,
      mergedDefault: 'a\nB\nc',
      mergedAll: 'a\nB\nc',
    },
    {
      name: 'a change only the user made is never offered and always kept',
      base: 'a\nb\nc',
      mine: 'a\nb\nc\nd',
      theirs: 'a\nb\nc',
      hunks: [],
      collisions: 0,
      mergedDefault: 'a\nb\nc\nd',
      mergedAll: 'a\nb\nc\nd',
    },
    {
      name: 'a deletion by the disk next to a user edit is offered with an empty side',
      base: 'a\nb\nc\nd\ne',
      mine: 'a\nB\nc\nd\ne',
      theirs: 'a\nb\nc\ne',
      hunks: [{ id: 'h0', baseStart: 3, baseEnd: 4, baseLines: ['d'], mineLines: ['d'], theirsLines: [], collision: false }],
      collisions: 0,
      mergedDefault: 'a\nB\nc\ne',
      mergedAll: 'a\nB\nc\ne',
    },
    {
      name: 'overlapping edits on both sides group into one hunk spanning both',
      base: '1\n2\n3\n4\n5',
      mine: '1\nM2\nM3\n4\n5',
      theirs: '1\n2\nT3\nT4\n5',
      hunks: [
        {
          id: 'h0',
          baseStart: 1,
          baseEnd: 4,
          baseLines: ['2', '3', '4'],
          mineLines: ['M2', 'M3', '4'],
          theirsLines: ['2', 'T3', 'T4'],
          collision: true,
        },
      ],
      collisions: 1,
      mergedDefault: '1\nM2\nM3\n4\n5',
      mergedAll: '1\n2\nT3\nT4\n5',
    },
  ])('$name', ({ base, mine, theirs, hunks: expectedHunks, collisions, mergedDefault, mergedAll }) => {
    const result = hunks(base, mine, theirs);
    expect(result.hunks).toEqual(expectedHunks);
    expect(result.collisions).toBe(collisions);
    const defaults = result.hunks.filter((h) => !h.collision).map((h) => h.id);
    expect(merge(base, mine, theirs, defaults)).toBe(mergedDefault);
    expect(merge(base, mine, theirs, result.hunks.map((h) => h.id))).toBe(mergedAll);
    expect(merge(base, mine, theirs, [])).toBe(mine);
  });

  it('numbers hunks in order and merges only the chosen ones', () => {
    const base = 'a\nb\nc\nd\ne\nf\ng';
    const theirs = 'A\nb\nc\nD\ne\nf\nG';
    const { hunks: list } = hunks(base, base, theirs);
    expect(list.map((h) => [h.id, h.baseStart])).toEqual([
      ['h0', 0],
      ['h1', 3],
      ['h2', 6],
    ]);
    expect(merge(base, base, theirs, ['h1'])).toBe('a\nb\nc\nD\ne\nf\ng');
    expect(merge(base, base, theirs, ['h0', 'h2'])).toBe('A\nb\nc\nd\ne\nf\nG');
  });

  it('merges a long note edited at the top while lines were appended on disk', () => {
    const lines = Array.from({ length: 6000 }, (_, i) => `line ${i}`);
    const base = lines.join('\n');
    const mine = ['EDITED', ...lines.slice(1)].join('\n');
    const theirs = `${base}\nappended`;
    const { hunks: list } = hunks(base, mine, theirs);
    expect(list.map((h) => [h.baseStart, h.theirsLines, h.collision])).toEqual([[6000, ['appended'], false]]);
    expect(merge(base, mine, theirs, ['h0'])).toBe(`${mine}\nappended`);
  });

  it('keeps text with trailing newlines and empty lines intact', () => {
    const base = 'title\n\nbody\n';
    const mine = 'title\n\nbody edited\n';
    const theirs = 'title\n\nbody\n\nfooter\n';
    const { hunks: list } = hunks(base, mine, theirs);
    expect(list).toHaveLength(1);
    expect(merge(base, mine, theirs, ['h0'])).toBe('title\n\nbody edited\n\nfooter\n');
  });
});
