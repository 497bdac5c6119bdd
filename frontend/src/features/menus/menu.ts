// The shared context menu's pure parts: where it sits and where the arrow keys go.

export interface MenuItem {
  id: string;
  label?: string;
  icon?: string;
  hint?: string;
  danger?: boolean;
  disabled?: boolean;
  divider?: boolean;
}

export const MENU_MARGIN_PX = 8;
export const INITIAL_MENU_SIZE = { w: 220, h: 160 };

export interface Point {
  x: number;
  y: number;
}
export interface Size {
  w: number;
  h: number;
}

// Keeps the whole menu at least the margin inside the window; a menu larger than the window
// sticks to its top-left margin.
export function placeMenu(at: Point, size: Size, viewport: Size, margin = MENU_MARGIN_PX): Point {
  const x = Math.max(margin, Math.min(at.x, viewport.w - size.w - margin));
  const y = Math.max(margin, Math.min(at.y, viewport.h - size.h - margin));
  return { x, y };
}

export function selectable(item: MenuItem): boolean {
  return !item.divider && !item.disabled;
}

// Index of the item the key moves to, or null for keys that are not ours. `current` is -1 when
// the focus is outside the list.
export function menuTarget(items: readonly MenuItem[], current: number, key: string): number | null {
  const enabled = items.map((item, i) => (selectable(item) ? i : -1)).filter((i) => i >= 0);
  if (enabled.length === 0) return null;
  const first = enabled[0]!;
  const last = enabled[enabled.length - 1]!;
  const at = enabled.indexOf(current);
  switch (key) {
    case 'ArrowDown':
      return at < 0 ? first : enabled[(at + 1) % enabled.length]!;
    case 'ArrowUp':
      return at < 0 ? last : enabled[(at - 1 + enabled.length) % enabled.length]!;
    case 'Home':
      return first;
    case 'End':
      return last;
    default:
      return null;
  }
}
