// Test helper: where a word ends in a Visual Editor document, for tests that type beside it.
import type { Node as PmNode } from '@tiptap/pm/model';
import { expect } from 'vitest';
import type { VisualSession } from './session';

/** The document position just after the first occurrence of `word` in a text node. */
export function positionAfter(session: VisualSession, word: string): number {
  let at = -1;
  session.editor.state.doc.descendants((node: PmNode, pos: number) => {
    if (at >= 0 || !node.isText) return at < 0;
    const i = node.text?.indexOf(word) ?? -1;
    if (i >= 0) at = pos + i + word.length;
    return false;
  });
  expect(at, `"${word}" is in the document`).toBeGreaterThan(0);
  return at;
}
