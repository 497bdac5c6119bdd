import { EditorState } from '@codemirror/state';
import { describe, expect, it } from 'vitest';
import { buttonEdit, replaceRangeEdit } from './actions';
import { shown, stateOf } from './testStates';
import { dateTimeText } from './format';
import type { ToolbarAction } from './toolbar';

// "«" and "»" in the fixtures mark the selection ("[" is Markdown here); "|" a caret.
const MARKS = ['«', '»'] as const;

const NOW = new Date(2026, 2, 4, 9, 5);

describe('toolbar button edits', () => {
  it.each<[ToolbarAction, string, string]>([
    ['bold', 'say «hi» now', 'say **hi** now'],
    ['bold', 'say **«hi»** now', 'say hi now'],
    ['italic', '«hi»', '_hi_'],
    ['h1', '«Title»', '# Title'],
    ['h1', '«# Title»', 'Title'],
    ['quote', 'one\n|two', 'one\n> two'],
    ['task', '|buy milk', '- [ ] buy milk'],
    ['link', '«site»', '[site](url)'],
    ['image', '«pic.png»', '![alt](pic.png)'],
    ['codeBlock', 'a|b', 'a\n```\n\n```\nb'],
    ['divider', 'a|b', 'a\n---\nb'],
    ['dateTime', 'at |', `at ${dateTimeText(NOW)}`],
  ])('%s on %j gives %j', (action, before, after) => {
    const state = stateOf(before, MARKS);
    const edit = buttonEdit(state, action, () => NOW);
    expect(edit).not.toBeNull();
    expect(state.update(edit!).state.doc.toString()).toBe(after);
  });

  it.each<ToolbarAction>(['emoji', 'colour', 'table', 'callout', 'localImage', 'mermaid', 'moveUp', 'indent'])(
    '%s makes no edit of its own',
    (action) => expect(buttonEdit(stateOf('a|b'), action)).toBeNull(),
  );
});

describe('replacing a range from the host', () => {
  it.each([
    ['inside the text', 1, 3, 'aXY|d'],
    ['past the end', 2, 99, 'abXY|'],
    ['before the start', -5, 1, 'XY|bcd'],
    ['backwards', 3, 1, 'abcXY|d'],
  ])('%s', (_name, from, to, after) => {
    const state = EditorState.create({ doc: 'abcd' });
    expect(shown(state, replaceRangeEdit(state, from, to, 'XY'))).toBe(after);
  });
});
