import { headingSlug } from './headings';

/** How long a requested anchor waits for a render that contains it. */
export const ANCHOR_WAIT_MS = 3000;
/** Headings reached through a link land this far below the top of the view. */
export const SCROLL_MARGIN_PX = 8;
/** An Outline jump leaves room above the heading, the same in every mode, so it reads in context. */
export const OUTLINE_MARGIN_PX = 40;

function headings(root: ParentNode): HTMLElement[] {
  return Array.from(root.querySelectorAll<HTMLElement>('h1, h2, h3, h4, h5, h6'));
}

export function findHeadingByText(root: ParentNode, text: string): HTMLElement | null {
  return headings(root).find((h) => h.textContent === text) ?? null;
}

/** A heading whose text matches the anchor without case, else one whose id is the anchor's slug. */
export function findHeadingForAnchor(root: ParentNode, anchor: string): HTMLElement | null {
  const wanted = anchor.trim().toLowerCase();
  const all = headings(root);
  const byText = all.find((h) => (h.textContent ?? '').trim().toLowerCase() === wanted);
  if (byText) return byText;
  const slug = headingSlug(anchor);
  return all.find((h) => h.id === slug) ?? null;
}

export function prefersReducedMotion(): boolean {
  return typeof matchMedia === 'function' && matchMedia('(prefers-reduced-motion: reduce)').matches;
}

/** Scrolls container so that el sits a small margin below its top. */
export function scrollToElement(container: HTMLElement, el: Element, behavior: ScrollBehavior = 'smooth', margin = SCROLL_MARGIN_PX): void {
  const top = el.getBoundingClientRect().top - container.getBoundingClientRect().top + container.scrollTop - margin;
  if (typeof container.scrollTo === 'function') container.scrollTo({ top: Math.max(0, top), behavior });
  else container.scrollTop = Math.max(0, top);
}
