/** Dispatched on the window after a view is saved; lists of views reload on it. */
export const VIEWS_UPDATED_EVENT = 'vellumly-views-updated';

export function viewsUpdated(): void {
  window.dispatchEvent(new Event(VIEWS_UPDATED_EVENT));
}
