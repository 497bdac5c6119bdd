// What a text selection or a dragged box on a page becomes in the annotations note: the quote and
// which of its occurrences on the page, or an area as fractions of the unrotated page.
import { normalizeQuote, type Rect } from './annotations';
import { mergeLineBoxes, occurrenceAt, textIndexOf, toPageFraction, unrotateRect, type Box, type PageText } from './pageText';
import { MIN_AREA_PX, PILL_INSET_PX, PILL_MAX_FROM_RIGHT_PX } from './viewerState';

/** One end of a selection: the page, the text-layer item (-1 outside any item) and the offset in it. */
export interface SelectionSpot {
  page: number;
  span: number;
  offset: number;
}

export interface Quote {
  quote: string;
  occurrence: number;
}

/**
 * The quote a selection on one page stands for, read from the page's own text so that the
 * occurrence count matches what the anchoring later searches; the browser's selected text is the
 * fallback when the ends are not in text items. Null when nothing but spaces was selected.
 */
export function selectionQuote(text: PageText | null, start: SelectionSpot, end: SelectionSpot, selected: string): Quote | null {
  if (text && start.span >= 0 && end.span >= 0) {
    let from = textIndexOf(text, start.span, start.offset);
    let to = textIndexOf(text, end.span, end.offset);
    if (to < 0) to = text.text.length;
    while (from >= 0 && from < to && text.text[from] === ' ') from++;
    if (from >= 0 && to > from) {
      const quote = normalizeQuote(text.text.slice(from, to));
      if (quote !== '') return { quote, occurrence: occurrenceAt(text.text, quote, from) };
    }
  }
  const quote = normalizeQuote(selected);
  return quote === '' ? null : { quote, occurrence: 1 };
}

/** Where the Add Highlight pill goes: after the selection's last line, kept inside the viewer. */
export function pillPlace(last: { right: number; bottom: number }, host: { width: number; height: number }): { x: number; y: number } {
  return {
    x: Math.min(Math.max(last.right, PILL_INSET_PX), host.width - PILL_MAX_FROM_RIGHT_PX),
    y: Math.min(last.bottom + 4, host.height - PILL_INSET_PX - 28),
  };
}

const round4 = (v: number) => Math.round(Math.min(1, Math.max(0, v)) * 10_000) / 10_000;

/**
 * The area a box dragged on a shown page covers, as fractions of the page before rotation (four
 * decimals, inside the page); null for a box too small to be meant.
 */
export function draggedArea(drag: { x0: number; y0: number; x1: number; y1: number }, page: { width: number; height: number }, rotation: number): Rect | null {
  if (Math.abs(drag.x1 - drag.x0) < MIN_AREA_PX || Math.abs(drag.y1 - drag.y0) < MIN_AREA_PX) return null;
  const shown = toPageFraction(
    { left: Math.min(drag.x0, drag.x1), top: Math.min(drag.y0, drag.y1), right: Math.max(drag.x0, drag.x1), bottom: Math.max(drag.y0, drag.y1) },
    { left: 0, top: 0, right: page.width, bottom: page.height },
  );
  const r = unrotateRect(shown, rotation);
  return { x: round4(r.x), y: round4(r.y), w: round4(r.w), h: round4(r.h) };
}

const plainBox = (r: Box): Box => ({ left: r.left, top: r.top, right: r.right, bottom: r.bottom });

/**
 * The client rectangles of a selection as fractions of its page, one per line. The browser's
 * rectangles keep their sides in getters, which a copy by spreading would lose: they are read out first.
 */
export function selectionRects(rects: readonly Box[], page: Box): Rect[] {
  return mergeLineBoxes(rects.map(plainBox)).map((b) => toPageFraction(b, plainBox(page)));
}

/** The next match after (or before) the active one, wrapping round. */
export function stepMatch(active: number, count: number, back: boolean): number {
  return count === 0 ? 0 : (active + (back ? -1 : 1) + count) % count;
}
