// The progress overlay of long exports (PDF, audio): one at a time, owned by whoever opened it.
import { writable } from 'svelte/store';

export const DEFAULT_PROGRESS_TITLE = 'Generating Audio';
export const DEFAULT_PROGRESS_UNIT = 'sentence';

export interface ProgressView {
  title: string;
  unit: string;
  done: number;
  total: number;
  /** Absent when the work cannot be cancelled: the overlay then shows no Cancel button. */
  onCancel: (() => void) | null;
  cancelRequested: boolean;
}

export interface ProgressOptions {
  title?: string;
  unit?: string;
  done?: number;
  total?: number;
  onCancel?: () => void;
}

export interface ProgressHandle {
  update(done: number, total: number): void;
  close(): void;
}

export const progressStore = writable<ProgressView | null>(null);

export function progressPercent(done: number, total: number): number {
  if (!(total > 0)) return 0;
  return Math.round((done / total) * 100);
}

export function progressLine(view: Pick<ProgressView, 'unit' | 'done' | 'total'>): string {
  return `${progressPercent(view.done, view.total)}% , ${view.unit} ${view.done} of ${view.total}`;
}

let current = 0;

/** Shows the overlay; the handle's calls do nothing once a newer overlay replaced this one. */
export function openProgress(options: ProgressOptions = {}): ProgressHandle {
  const token = ++current;
  progressStore.set({
    title: options.title ?? DEFAULT_PROGRESS_TITLE,
    unit: options.unit ?? DEFAULT_PROGRESS_UNIT,
    done: options.done ?? 0,
    total: options.total ?? 0,
    onCancel: options.onCancel ?? null,
    cancelRequested: false,
  });
  return {
    update(done, total) {
      if (token === current) progressStore.update((v) => (v ? { ...v, done, total } : v));
    },
    close() {
      if (token !== current) return;
      current++;
      progressStore.set(null);
    },
  };
}

/** The overlay's Cancel: asks once; the owner closes the overlay when its work has stopped. */
export function requestProgressCancel(): void {
  progressStore.update((v) => {
    if (!v?.onCancel || v.cancelRequested) return v;
    v.onCancel();
    return { ...v, cancelRequested: true };
  });
}
