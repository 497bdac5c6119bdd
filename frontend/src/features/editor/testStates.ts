// Test helper: editor states written as text, with the selection marked in it ("[x]" by default)
// or a caret as "|", and the text and selection after an edit written the same way.
import { EditorState, type TransactionSpec } from '@codemirror/state';

export type Marks = readonly [open: string, close: string];

export function stateOf(text: string, [open, close]: Marks = ['[', ']']): EditorState {
  const caret = text.indexOf('|');
  if (caret >= 0) return EditorState.create({ doc: text.replace('|', ''), selection: { anchor: caret } });
  const from = text.indexOf(open);
  const to = text.indexOf(close) - open.length;
  return EditorState.create({ doc: text.replace(open, '').replace(close, ''), selection: { anchor: from, head: to } });
}

export function shown(state: EditorState, spec: TransactionSpec, [open, close]: Marks = ['[', ']']): string {
  const next = state.update(spec).state;
  const { from, to } = next.selection.main;
  const doc = next.doc.toString();
  return from === to ? doc.slice(0, from) + '|' + doc.slice(from) : doc.slice(0, from) + open + doc.slice(from, to) + close + doc.slice(to);
}
