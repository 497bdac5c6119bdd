// Small popovers (pickers, grids) anchored at a point: kept whole inside the window, placed
// again when the window changes size, and closed with Escape.
import { placeMenu, type Point } from './menu';

export interface PopoverOptions {
  at: Point;
  onclose: () => void;
}

export function keepInWindow(node: HTMLElement, options: PopoverOptions) {
  let current = options;
  function place() {
    const rect = node.getBoundingClientRect();
    const spot = placeMenu(current.at, { w: rect.width, h: rect.height }, { w: window.innerWidth, h: window.innerHeight });
    node.style.left = `${spot.x}px`;
    node.style.top = `${spot.y}px`;
  }
  function onKey(e: KeyboardEvent) {
    if (e.key !== 'Escape') return;
    e.preventDefault();
    e.stopPropagation();
    current.onclose();
  }
  // Contents (an emoji list, a grid) may settle a frame later: place again when they do.
  const observer = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(() => place());
  observer?.observe(node);
  window.addEventListener('resize', place);
  window.addEventListener('keydown', onKey, true);
  place();
  return {
    update(next: PopoverOptions) {
      current = next;
      place();
    },
    destroy() {
      observer?.disconnect();
      window.removeEventListener('resize', place);
      window.removeEventListener('keydown', onKey, true);
    },
  };
}
