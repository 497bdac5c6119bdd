// Where the source editor is in its text — selection and scroll — as the root saves it with a
// tab, and how that is put back. The top line is kept with its offset, which holds however the
// heights above it are estimated; the raw scroll offset is the fallback for older saved states.

import { EditorSelection } from '@codemirror/state';
import { EditorView } from '@codemirror/view';
import type { CmState } from '../../state/workspace/api';
import { OUTLINE_MARGIN_PX } from '../../base/markdown/scrolling';

export function viewPosition(view: EditorView): CmState {
  const { anchor, head } = view.state.selection.main;
  // Heights here are measured from the top of the text.
  const height = view.scrollDOM.getBoundingClientRect().top - view.documentTop;
  const top = view.lineBlockAtHeight(Math.max(0, height));
  return {
    anchor,
    head,
    scrollTop: Math.round(view.scrollDOM.scrollTop),
    topLine: top.from,
    topOffset: Math.max(0, Math.round(height - top.top)),
  };
}

/** Puts a saved position back; `stillShown` tells whether the view still shows this text a frame later. */
export function restorePosition(view: EditorView, state: CmState, stillShown: () => boolean): void {
  const len = view.state.doc.length;
  const clamp = (n: number) => Math.max(0, Math.min(len, Math.floor(n)));
  const head = clamp(state.head);
  if (state.topLine !== undefined) {
    // Scrolled by the line, which holds however the heights above it are estimated.
    view.dispatch({
      selection: EditorSelection.single(clamp(state.anchor), head),
      effects: EditorView.scrollIntoView(clamp(state.topLine), { y: 'start', yMargin: -(state.topOffset ?? 0) }),
    });
    return;
  }
  view.dispatch({
    selection: EditorSelection.single(clamp(state.anchor), head),
    effects: EditorView.scrollIntoView(head, { y: 'center' }),
  });
  requestAnimationFrame(() => {
    if (stillShown()) view.scrollDOM.scrollTop = state.scrollTop;
  });
}

/** Puts the caret at the start of a line (counted from 1) and scrolls it to the top; false for a line the text does not have. */
export function showLine(view: EditorView, line: number): boolean {
  if (!Number.isInteger(line) || line < 1 || line > view.state.doc.lines) return false;
  const pos = view.state.doc.line(line).from;
  view.dispatch({ selection: EditorSelection.cursor(pos), effects: EditorView.scrollIntoView(pos, { y: 'start', yMargin: OUTLINE_MARGIN_PX }) });
  return true;
}
