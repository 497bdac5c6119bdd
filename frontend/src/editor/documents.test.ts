import { describe, expect, it } from 'vitest';
import { changedRange } from './documents';

describe('the changed range between two texts', () => {
  it.each([
    ['one word', 'a b c\n', 'a B c\n', { from: 2, to: 3, insert: 'B' }],
    ['an insertion', 'ab', 'aXb', { from: 1, to: 1, insert: 'X' }],
    ['a deletion at the end', 'abc\n', 'ab', { from: 2, to: 4, insert: '' }],
    ['a repeated letter', 'aaa', 'aaaa', { from: 3, to: 3, insert: 'a' }],
    ['equal texts', 'same', 'same', { from: 4, to: 4, insert: '' }],
    ['everything', '', 'new', { from: 0, to: 0, insert: 'new' }],
    ['one emoji for another with the same high half', 'x😀y', 'x😁y', { from: 1, to: 3, insert: '😁' }],
  ])('%s', (_name, before, after, expected) => {
    const change = changedRange(before, after);
    expect(change).toEqual(expected);
    expect(before.slice(0, change.from) + change.insert + before.slice(change.to)).toBe(after);
  });
});
