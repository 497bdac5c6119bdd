// What the toolbar's buttons and the host's edits do to the text: each is a transaction for the
// editor to dispatch, built from its state alone. Buttons that open a picker or a dialog are the
// component's own; they have no edit here.

import { EditorSelection, type EditorState, type TransactionSpec } from '@codemirror/state';
import type { Command } from '@codemirror/view';
import { CODE_BLOCK_TEXT, dateTimeText, DIVIDER_TEXT, insertAtStart, replaceSelection, toggleWrap, wrap } from './format';
import { indentItem, moveItemDown, moveItemUp, outdentItem } from './setup';
import { PREFIXES, WRAPS, type ToolbarAction } from './toolbar';

/** The edit a button makes at the selection, or null for a button that does something else. */
export function buttonEdit(state: EditorState, action: ToolbarAction, now: () => Date = () => new Date()): TransactionSpec | null {
  const wrapper = WRAPS[action];
  if (wrapper) return toggleWrap(state, wrapper[0], wrapper[1]);
  const prefix = PREFIXES[action];
  if (prefix !== undefined) return insertAtStart(state, prefix);
  switch (action) {
    case 'codeBlock':
      return replaceSelection(state, CODE_BLOCK_TEXT);
    case 'link':
      return wrap(state, '[', '](url)');
    case 'image':
      return wrap(state, '![alt](', ')');
    case 'divider':
      return insertAtStart(state, DIVIDER_TEXT);
    case 'dateTime':
      return replaceSelection(state, dateTimeText(now()));
    default:
      return null;
  }
}

/** The list buttons: commands that move or indent the list item at the caret. */
export const LIST_COMMANDS: Partial<Record<ToolbarAction, Command>> = {
  moveUp: moveItemUp,
  moveDown: moveItemDown,
  indent: indentItem,
  outdent: outdentItem,
};

/** Replaces `from`–`to` (held inside the text, `to` never before `from`) and puts the caret after the new text. */
export function replaceRangeEdit(state: EditorState, from: number, to: number, text: string): TransactionSpec {
  const len = state.doc.length;
  const a = Math.max(0, Math.min(len, from));
  const b = Math.max(a, Math.min(len, to));
  return { changes: { from: a, to: b, insert: text }, selection: EditorSelection.cursor(a + text.length) };
}
