import { INDEX_UPDATED_EVENT } from '../../base/model';

/** Index writes come in bursts (a save, a rename, a scan); listeners refresh once after the last. */
export const INDEX_UPDATED_DEBOUNCE_MS = 500;

let timer: ReturnType<typeof setTimeout> | null = null;

/** Schedules "vellumly-index-updated"; every request restarts the wait. */
export function scheduleIndexUpdated(delayMs: number = INDEX_UPDATED_DEBOUNCE_MS): void {
  if (timer !== null) clearTimeout(timer);
  timer = setTimeout(() => {
    timer = null;
    window.dispatchEvent(new CustomEvent(INDEX_UPDATED_EVENT));
  }, delayMs);
}

/** Drops a scheduled event (for a page, or a test, that is going away). */
export function cancelIndexUpdated(): void {
  if (timer !== null) clearTimeout(timer);
  timer = null;
}
