// Pure pieces of the board's pointer drag, kept apart so they can be checked without a page.

export const DRAG_THRESHOLD_PX = 5;
export const AUTO_SCROLL_EDGE_PX = 56;
export const AUTO_SCROLL_MAX_PX = 22;
export const CLICK_SWALLOW_MS = 300;
/** How long the undo toast stays after a move, an archive or a reschedule. */
export const UNDO_TOAST_MS = 5000;

export const pastThreshold = (dx: number, dy: number, threshold = DRAG_THRESHOLD_PX) => dx * dx + dy * dy >= threshold * threshold;

/** Scroll speed for a pointer near an edge: up to the maximum, growing towards the edge. */
export function edgeSpeed(pos: number, start: number, end: number): number {
  if (pos < start + AUTO_SCROLL_EDGE_PX) return -Math.round(AUTO_SCROLL_MAX_PX * Math.min(1, (start + AUTO_SCROLL_EDGE_PX - pos) / AUTO_SCROLL_EDGE_PX));
  if (pos > end - AUTO_SCROLL_EDGE_PX) return Math.round(AUTO_SCROLL_MAX_PX * Math.min(1, (pos - (end - AUTO_SCROLL_EDGE_PX)) / AUTO_SCROLL_EDGE_PX));
  return 0;
}

export interface Rect {
  left: number;
  right: number;
  top: number;
  bottom: number;
}

/** The column under the pointer, else the one whose centre is nearest. */
export function columnAt(x: number, rects: readonly Rect[]): number {
  const inside = rects.findIndex((r) => x >= r.left && x <= r.right);
  if (inside >= 0) return inside;
  let best = -1;
  let bestDist = Infinity;
  rects.forEach((r, i) => {
    const d = Math.abs((r.left + r.right) / 2 - x);
    if (d < bestDist) {
      bestDist = d;
      best = i;
    }
  });
  return best;
}

/**
 * The text position a drop lands on: the gap among the shown cards (those whose centre is at or
 * above the pointer) translated through the shown order into the column's text order.
 */
export function dropIndex(y: number, shownRects: readonly Rect[], shownOrder: readonly number[], total: number, sameColumnSource: number | null): number {
  const gap = shownRects.filter((r) => (r.top + r.bottom) / 2 <= y).length;
  let index = gap < shownOrder.length ? shownOrder[gap]! : total;
  if (sameColumnSource !== null && index > sameColumnSource) index -= 1;
  return index;
}
