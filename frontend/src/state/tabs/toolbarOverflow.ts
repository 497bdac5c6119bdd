// Which toolbar items stay in the header and which move into "More Tools" when the header is
// too narrow. Pure, so the choice can be checked without a layout engine.

/** Added to every measured item (its width plus its horizontal margins). */
export const ITEM_GAP_PX = 6;
/** Kept free for the "More Tools" button once anything overflows. */
export const MORE_BUTTON_RESERVE_PX = 40;

export interface OverflowEntry {
  id: string;
  divider?: boolean;
}

/** No divider first, none twice in a row, none last. */
export function cleanDividers<T extends OverflowEntry>(items: readonly T[]): T[] {
  const out: T[] = [];
  for (const item of items) {
    if (item.divider && (out.length === 0 || out[out.length - 1]!.divider)) continue;
    out.push(item);
  }
  while (out.length > 0 && out[out.length - 1]!.divider) out.pop();
  return out;
}

/**
 * Splits the items by their measured widths (width plus margins, in order). An item that does not
 * fit is skipped and a later, smaller one may still be taken.
 */
export function splitToolbar<T extends OverflowEntry>(
  items: readonly T[],
  widths: readonly number[],
  toolbarWidth: number,
): { visible: T[]; overflow: T[] } {
  const sizes = items.map((_, i) => (widths[i] ?? 0) + ITEM_GAP_PX);
  const total = sizes.reduce((a, b) => a + b, 0);
  if (total <= toolbarWidth) return { visible: cleanDividers(items), overflow: [] };
  const budget = toolbarWidth - MORE_BUTTON_RESERVE_PX;
  const visible: T[] = [];
  const overflow: T[] = [];
  let used = 0;
  items.forEach((item, i) => {
    const size = sizes[i]!;
    if (used + size <= budget) {
      visible.push(item);
      used += size;
    } else overflow.push(item);
  });
  return { visible: cleanDividers(visible), overflow: cleanDividers(overflow) };
}
