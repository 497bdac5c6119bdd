// Which text the writing menu acts on, and where it opens. A right click inside the last
// non-empty selection reopens the menu for it, even once a click has collapsed the selection.

import type { EditorState } from '@codemirror/state';
import type { EditorView } from '@codemirror/view';
import type { Anchor } from '../ai/writing/actions';

export interface TextRange {
  from: number;
  to: number;
}

/** The selection when it holds more than blanks, else the remembered one when the caret is inside it; null: no menu. */
export function menuSelection(state: EditorState, remembered: TextRange | null): TextRange | null {
  const { from, to } = state.selection.main;
  if (state.sliceDoc(from, to).trim() !== '') return { from, to };
  if (remembered && from >= remembered.from && from <= remembered.to && state.sliceDoc(remembered.from, remembered.to).trim() !== '') return remembered;
  return null;
}

/** Under the range's text; at the top of the editor when the text is off screen (or not laid out). */
export function anchorUnder(view: EditorView, range: TextRange): Anchor {
  const fallback = view.dom.getBoundingClientRect();
  const start = view.coordsAtPos(range.from) ?? fallback;
  const end = view.coordsAtPos(range.to) ?? start;
  return { top: start.top, bottom: end.bottom, left: start.left };
}
