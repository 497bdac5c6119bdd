import { EditorState } from '@codemirror/state';
import { describe, expect, it } from 'vitest';
import { buttonEdit, replaceRangeEdit } from './actions';
import { dateTimeText } from './format';
import type { ToolbarAction } from './toolbar';

// "«" and "»" in the fixtures mark the selection; "|" a caret.
function stateOf(text: string): EditorState {
  const caret = text.indexOf('|');
  if (caret >= 0) return EditorState.create({ doc: text.replace('|', ''), selection: { anchor: caret } });
  const from = text.indexOf('«');
  const to = text.indexOf('»') - 1;
  return EditorState.create({ doc: text.replace('«', '').replace('»', ''), selection: { anchor: from, head: to } });
}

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
    const state = stateOf(before);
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
  ])('%s', (_name, from, to, shown) => {
    const state = EditorState.create({ doc: 'abcd' });
    const next = state.update(replaceRangeEdit(state, from, to, 'XY')).state;
    const doc = next.doc.toString();
    const caret = next.selection.main.head;
    expect(doc.slice(0, caret) + '|' + doc.slice(caret)).toBe(shown);
  });
});
