import { markdown } from '@codemirror/lang-markdown';
import { ensureSyntaxTree } from '@codemirror/language';
import { EditorState, type TransactionSpec } from '@codemirror/state';
import { describe, expect, it } from 'vitest';
import { atListItemStart, indentListItem, moveListItem, outdentListItem } from './lists';

// "|" marks the cursor in the fixtures.
function stateOf(text: string): EditorState {
  const cursor = text.indexOf('|');
  const doc = text.replace('|', '');
  const state = EditorState.create({ doc, selection: { anchor: cursor }, extensions: [markdown()] });
  ensureSyntaxTree(state, state.doc.length, 5000);
  return state;
}

function applied(state: EditorState, spec: TransactionSpec | null): string {
  if (spec === null) return 'null';
  const next = state.update(spec).state;
  const head = next.selection.main.head;
  const doc = next.doc.toString();
  return doc.slice(0, head) + '|' + doc.slice(head);
}

describe('moving a list item', () => {
  it.each([
    ['renumbers an ordered list after the exchange', '1. |a\n2. b\n3. c', 1, '1. b\n2. |a\n3. c'],
    ['keeps the first number of a list that starts at 4', '4. a\n5. |b\n6. c', -1, '4. |b\n5. a\n6. c'],
    ['keeps the ")" delimiter', '1) a\n2) b|', -1, '1) b|\n2) a'],
    ['exchanges bullet items and keeps the cursor offset', '- one\n- tw|o\n- three', 1, '- one\n- three\n- tw|o'],
    ['carries nested lines with the item', '- a|\n  - child\n- b', 1, '- b\n- a|\n  - child'],
    ['keeps the text between loose items', '- a|\n\n- b\n', 1, '- b\n\n- a|\n'],
  ])('%s', (_name, text, dir, expected) => {
    const state = stateOf(text);
    expect(applied(state, moveListItem(state, dir as -1 | 1))).toBe(expected);
  });

  it('uses up the key on the last item without changing anything', () => {
    const state = stateOf('1. a\n2. b\n3. |c');
    const spec = moveListItem(state, 1);
    expect(spec).toEqual({});
  });

  it('does not apply outside a list', () => {
    const state = stateOf('plain |text');
    expect(moveListItem(state, 1)).toBeNull();
  });

  it('labels the change as a list move', () => {
    const state = stateOf('- |a\n- b');
    const tr = state.update(moveListItem(state, 1) as TransactionSpec);
    expect(tr.isUserEvent('move.list')).toBe(true);
  });
});

describe('indenting and outdenting a list item', () => {
  it.each([
    ['indents by the previous marker width', '- a\n- |b', '- a\n  - |b'],
    ['indents an ordered item by its wider marker and renumbers both lists', '1. a\n2. b\n3. |c', '1. a\n2. b\n   1. |c'],
    ['indents every line of the item', '- a\n- |b\n  more', '- a\n  - |b\n    more'],
    ['renumbers the list the item leaves', '1. a\n2. |b\n3. c', '1. a\n   1. |b\n2. c'],
  ])('%s', (_name, text, expected) => {
    const state = stateOf(text);
    expect(applied(state, indentListItem(state))).toBe(expected);
  });

  it('needs a previous sibling to indent', () => {
    const state = stateOf('- |a\n- b');
    expect(indentListItem(state)).toBeNull();
  });

  it.each([
    ['outdents to the parent marker column', '- a\n  - |b', '- a\n- |b'],
    ['renumbers the parent list after outdenting', '1. a\n   1. |b\n2. c', '1. a\n2. |b\n3. c'],
  ])('%s', (_name, text, expected) => {
    const state = stateOf(text);
    expect(applied(state, outdentListItem(state))).toBe(expected);
  });

  it('cannot outdent a top-level item', () => {
    const state = stateOf('- a\n- |b');
    expect(outdentListItem(state)).toBeNull();
  });

  it.each([
    ['before the marker', '|- a', true],
    ['in the indentation of a nested item', '- a\n |  - b', true],
    ['on the marker', '-| a', true],
    ['after the marker and its space', '- |a', false],
    ['in the middle of the text', '- a|b', false],
    ['outside any list', '|plain', false],
  ])('Tab acts on the item only at its start: %s', (_name, text, expected) => {
    expect(atListItemStart(stateOf(text))).toBe(expected);
  });
});
