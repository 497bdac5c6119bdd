// Toolbars that fold: the items that do not fit the bar's width are hidden and listed in a
// "More Tools" menu instead of wrapping onto a second row that pushes the note down.
import { splitToolbar } from '../../state/tabs/toolbarOverflow';

export interface FoldOptions {
  /** Told the ids of the items (not dividers) that left the bar, in bar order. */
  onfold: (ids: string[]) => void;
  /** Anything whose change adds or removes items; a new value re-measures. */
  key?: unknown;
}

const FOLDED_CLASS = 'folded';

/**
 * A Svelte action for the element that holds the foldable items: its direct children with a
 * `data-fold-id` (dividers also carry `data-fold-divider`). The element itself must not grow
 * with its items (flex: 1; min-width: 0), so hiding an item never changes the width it is
 * measured against.
 */
export function foldToolbar(node: HTMLElement, options: FoldOptions) {
  let current = options;
  // Widths are measured while an item shows and kept while it is folded away.
  const widths = new Map<string, number>();
  let reported = '';

  function layout() {
    const els = [...node.querySelectorAll<HTMLElement>(':scope > [data-fold-id]')];
    for (const el of els) {
      if (el.classList.contains(FOLDED_CLASS)) continue;
      const style = getComputedStyle(el);
      const width = el.getBoundingClientRect().width + (parseFloat(style.marginLeft) || 0) + (parseFloat(style.marginRight) || 0);
      if (width > 0) widths.set(el.dataset.foldId!, width);
    }
    const entries = els.map((el) => ({ id: el.dataset.foldId!, divider: el.hasAttribute('data-fold-divider') }));
    const available = node.clientWidth;
    // Not laid out yet (hidden pane): leave everything as it is until there is a width.
    if (available <= 0) return;
    const { visible, overflow } = splitToolbar(
      entries,
      entries.map((e) => widths.get(e.id) ?? 0),
      available,
    );
    const shown = new Set(visible.map((e) => e.id));
    for (const el of els) el.classList.toggle(FOLDED_CLASS, !shown.has(el.dataset.foldId!));
    const ids = overflow.filter((e) => !e.divider).map((e) => e.id);
    const text = ids.join('\n');
    if (text !== reported) {
      reported = text;
      current.onfold(ids);
    }
  }

  const observer = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(() => layout());
  // The observer's first report comes with the frame's own layout, before it paints; measuring
  // here instead would force a layout of the whole page inside the task that mounts the bar
  // (with a large note, the longest part of opening it).
  if (observer) observer.observe(node);
  else layout();

  return {
    update(next: FoldOptions) {
      const rekey = next.key !== current.key;
      current = next;
      if (rekey) layout();
    },
    destroy() {
      observer?.disconnect();
    },
  };
}

const MORE_MENU_WIDTH_PX = 200;

/** Where a toolbar's "More Tools" menu opens: under the button, right-aligned with it. */
export function moreMenuPoint(button: HTMLElement): { x: number; y: number } {
  const r = button.getBoundingClientRect();
  return { x: r.right - MORE_MENU_WIDTH_PX, y: r.bottom + 4 };
}
