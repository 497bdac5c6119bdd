import { describe, expect, it } from 'vitest';
import { changedRange, editorText, withNoteEndings } from './documents';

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

describe('an edit written back into a note with its own line ends', () => {
  it.each([
    ['CRLF: a typed word', 'A\r\n\r\nB\r\n', 'A\n\nBX\n', 'A\r\n\r\nBX\r\n'],
    ['CRLF: a new line takes CRLF', 'A\r\nB\r\n', 'A\nnew\nB\n', 'A\r\nnew\r\nB\r\n'],
    ['CRLF without a final newline', 'x\r\n\r\nLast line', 'x\n\nLast line!', 'x\r\n\r\nLast line!'],
    ['CRLF: the final newline removed', 'a\r\nb\r\n', 'a\nb', 'a\r\nb'],
    ['CRLF: a line end deleted', 'a\r\nb\r\n', 'ab\n', 'ab\r\n'],
    ['mixed: untouched lines keep theirs', 'a\nb\r\nc\n', 'a\nbX\nc\n', 'a\nbX\r\nc\n'],
    ['old Mac line ends', 'a\rb\r', 'a\rb!\r'.replace(/\r/g, '\n'), 'a\rb!\r'],
    ['LF note is left alone', 'a\nb\n', 'a\nc\n', 'a\nc\n'],
    ['no edit: the note as it was', 'A\r\nB', 'A\nB', 'A\r\nB'],
  ])('%s', (_name, note, edited, expected) => {
    expect(withNoteEndings(note, edited)).toBe(expected);
    expect(editorText(withNoteEndings(note, edited))).toBe(edited);
  });
});
