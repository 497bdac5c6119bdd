// What the cursor stands in (for the toolbar's active buttons) and where the highlight and
// callout decorations go. Both read the Markdown syntax tree and never look inside code.

import { syntaxTree } from '@codemirror/language';
import type { EditorState } from '@codemirror/state';
import type { SyntaxNode } from '@lezer/common';
import { matchHighlight } from '../../base/markdown';

export const HIGHLIGHT_CLASS = 'cm-vellumly-highlight';
export const CALLOUT_MARKER_CLASS = 'cm-vellumly-callout-marker';

const CALLOUT_LINE = /^>[ \t]*\[![A-Za-z]+\][+-]?/;

function insideCode(state: EditorState, pos: number): boolean {
  for (let n: SyntaxNode | null = syntaxTree(state).resolveInner(pos, 1); n; n = n.parent) {
    if (n.name.includes('Code')) return true;
  }
  return false;
}

/** Every highlight match on the line text, as offsets inside the line. */
export function highlightsInLine(text: string): { from: number; to: number }[] {
  const found: { from: number; to: number }[] = [];
  let at = text.indexOf('==');
  while (at >= 0) {
    const m = matchHighlight(text.slice(at));
    if (m) {
      found.push({ from: at, to: at + m.raw.length });
      at = text.indexOf('==', at + m.raw.length);
    } else {
      at = text.indexOf('==', at + 1);
    }
  }
  return found;
}

export interface MarkRange {
  from: number;
  to: number;
  cls: string;
}

/** Decorations for the lines between from and to, in document order. */
export function markRanges(state: EditorState, from = 0, to = state.doc.length): MarkRange[] {
  const out: MarkRange[] = [];
  const doc = state.doc;
  for (let n = doc.lineAt(from).number; n <= doc.lineAt(to).number; n++) {
    const line = doc.line(n);
    const found: MarkRange[] = [];
    const callout = CALLOUT_LINE.exec(line.text);
    if (callout) found.push({ from: line.from, to: line.from + callout[0].length, cls: CALLOUT_MARKER_CLASS });
    for (const h of highlightsInLine(line.text)) found.push({ from: line.from + h.from, to: line.from + h.to, cls: HIGHLIGHT_CLASS });
    found.sort((a, b) => a.from - b.from);
    for (const r of found) if (!insideCode(state, r.from)) out.push(r);
  }
  return out;
}

const TAG_PAIRS: readonly (readonly [string, string, string])[] = [
  ['mark', '<mark>', '</mark>'],
  ['u', '<u>', '</u>'],
  ['sup', '<sup>', '</sup>'],
  ['sub', '<sub>', '</sub>'],
];

/**
 * The cursor (an offset in the line) lies inside a pair when the last opening tag before it is
 * followed by a closing tag after it, with the cursor after the opening tag's start and at most
 * at the closing tag's end.
 */
export function insidePair(line: string, offset: number, open: string, close: string): boolean {
  const start = line.lastIndexOf(open, Math.max(0, offset - 1));
  if (start < 0 || start >= offset) return false;
  const end = line.indexOf(close, start + open.length);
  if (end < 0) return false;
  return offset <= end + close.length;
}

/** Names of the syntax nodes around the cursor plus the inline-HTML formats it stands in. */
export function activeFormats(state: EditorState): Set<string> {
  const head = state.selection.main.head;
  const names = new Set<string>();
  for (let n: SyntaxNode | null = syntaxTree(state).resolveInner(head, -1); n; n = n.parent) {
    names.add(n.name);
  }
  const line = state.doc.lineAt(head);
  const offset = head - line.from;
  for (const [name, open, close] of TAG_PAIRS) if (insidePair(line.text, offset, open, close)) names.add(name);
  if (!names.has('mark') && highlightsInLine(line.text).some((h) => offset > h.from && offset < h.to)) names.add('mark');
  return names;
}
