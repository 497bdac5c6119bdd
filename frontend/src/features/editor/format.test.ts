import { describe, expect, it } from 'vitest';
import {
  calloutText,
  colourSpan,
  dateTimeText,
  droppedImageMarkdown,
  insertAtStart,
  mermaidBlock,
  replaceSelection,
  tableText,
  toggleWrap,
  wrap,
} from './format';
import { shown, stateOf } from './testStates';

// "[" and "]" in the fixtures mark the selection; "|" a cursor.

describe('the wrapping toggle', () => {
  it.each([
    ['wraps a plain selection and keeps it selected', 'say [x] now', '**', '**', 'say **[x]** now'],
    ['unwraps a selection that carries the wrapper', 'say [**x**] now', '**', '**', 'say [x] now'],
    ['removes the wrapper just outside the selection', 'say **[x]** now', '**', '**', 'say [x] now'],
    ['wraps an empty selection around the cursor', 'a|b', '==', '==', 'a==|==b'],
    ['toggles an inline HTML pair', '[<u>x</u>]', '<u>', '</u>', '[x]'],
    ['puts a heading prefix at the selection, not at the line start', 'ab [c]', '# ', '', 'ab # [c]'],
    ['does not unwrap a selection shorter than the wrapper', '[**]', '**', '**', '**[**]**'],
  ])('%s', (_name, text, prefix, suffix, expected) => {
    const state = stateOf(text);
    expect(shown(state, toggleWrap(state, prefix, suffix))).toBe(expected);
  });

  it.each([
    ['Link keeps the selected text as the label', 'see [docs] here', '[', '](url)', 'see [[docs]](url) here'],
    ['Image keeps the selected text', '[pic.png]', '![alt](', ')', '![alt]([pic.png])'],
    ['Link with nothing selected leaves the cursor in the label', 'a|', '[', '](url)', 'a[|](url)'],
  ])('%s', (_name, text, prefix, suffix, expected) => {
    const state = stateOf(text);
    expect(shown(state, wrap(state, prefix, suffix))).toBe(expected);
  });
});

describe('inserted texts', () => {
  it('a 3 x 2 table has a header row, a separator and two empty rows', () => {
    expect(tableText(3, 2)).toBe('\n| Column 1 | Column 2 |\n| --- | --- |\n|  |  |\n|  |  |\n');
  });

  it('a 1 x 1 table is a header and a separator only; sizes below 1 count as 1', () => {
    expect(tableText(1, 1)).toBe('\n| Column 1 |\n| --- |\n');
    expect(tableText(0, 0)).toBe(tableText(1, 1));
  });

  it.each([
    ['wraps each selected line', ' Warning ', 'first\nsecond', '> [!warning] first\n> second\n'],
    ['gives a sample with nothing selected', 'tip', '', '> [!tip] Title\n> body\n'],
  ])('callout text %s', (_name, type, selected, expected) => {
    expect(calloutText(type, selected)).toBe(expected);
  });

  it('a diagram becomes a fenced mermaid block on its own lines', () => {
    expect(mermaidBlock('graph TD\n  A-->B')).toBe('\n```mermaid\ngraph TD\n  A-->B\n```\n');
  });

  it('date and time are local and zero-padded', () => {
    expect(dateTimeText(new Date(2024, 0, 5, 7, 3))).toBe('2024-01-05 07:03');
  });

  it('replacing and prefixing leave the cursor after the new text', () => {
    const state = stateOf('a [b] c');
    expect(shown(state, replaceSelection(state, '😀'))).toBe('a 😀| c');
    expect(shown(state, insertAtStart(state, '- '))).toBe('a - |b c');
  });

  it.each([
    ['#ef4444', '<span style="color: #ef4444">'],
    ['#ABC', '<span style="color: #ABC">'],
    ['red" onmouseover="x', null],
    ['url(javascript:1)', null],
  ])('text colour %s', (colour, prefix) => {
    expect(colourSpan(colour)?.prefix ?? null).toBe(prefix);
  });

  it.each([
    ['photo.png', '![photo](data:image/png;base64,AA)'],
    ['my.trip.jpeg', '![my.trip](data:image/png;base64,AA)'],
    ['[odd].png', '![\\[odd\\]](data:image/png;base64,AA)'],
  ])('a dropped image %s is linked with its name as alt text', (name, expected) => {
    expect(droppedImageMarkdown(name, 'data:image/png;base64,AA')).toBe(expected);
  });
});
