// How a rendered note is cut into page groups for the PDF writer: rasterising a long note at
// once would exceed the web view's canvas limits, so each group stays within a few pages and
// blocks taller than a group are sliced.

export const PAGE_UNIT_PX = 960;
export const MAX_UNITS_PER_GROUP = 8;

export interface PageGroup {
  start: number;
  end: number;
  clip: { top: number; height: number } | null;
}

/** Each top-level block's height; the gap below a block counts with it. */
export function blockHeights(tops: readonly number[], bodyHeight: number): number[] {
  return tops.map((top, i) => (i + 1 < tops.length ? tops[i + 1]! : bodyHeight) - top);
}

export function pageGroups(heights: readonly number[], unit = PAGE_UNIT_PX, maxUnits = MAX_UNITS_PER_GROUP): PageGroup[] {
  const limit = maxUnits * unit;
  const groupHeight = Math.max(unit, Math.floor(limit / unit) * unit);
  const groups: PageGroup[] = [];
  let s = 0;
  while (s < heights.length) {
    const h = heights[s]!;
    if (h > limit) {
      for (let top = 0; top < h; top += groupHeight) {
        groups.push({ start: s, end: s + 1, clip: { top, height: Math.min(groupHeight, h - top) } });
      }
      s += 1;
      continue;
    }
    let a = s + 1;
    let total = h;
    while (a < heights.length && heights[a]! <= limit && total + heights[a]! <= limit) total += heights[a++]!;
    const k = Math.floor(total / unit);
    if (a < heights.length && k >= 1) {
      // End on a whole number of pages so the next group starts on a fresh page.
      let prefixEnd = s;
      let prefix = 0;
      while (prefixEnd < a && prefix + heights[prefixEnd]! <= k * unit) prefix += heights[prefixEnd++]!;
      if (prefixEnd > s) a = prefixEnd;
    }
    groups.push({ start: s, end: a, clip: null });
    s = a;
  }
  return groups;
}
