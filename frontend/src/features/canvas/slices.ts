// Hands a long list to the page in slices, one task each, so that drawing a large canvas never
// freezes the window: each slice is sized from how long the one before took.

/** The time one slice may take before the page gets a turn. */
export const SLICE_BUDGET_MS = 100;
export const FIRST_SLICE = 200;
export const MIN_SLICE = 10;
export const MAX_SLICE = 2000;

/** The next slice's size: scaled so that it takes about `budgetMs`, within the bounds, changing at most fourfold. */
export function nextSliceSize(size: number, elapsedMs: number, budgetMs = SLICE_BUDGET_MS): number {
  const scale = elapsedMs <= 0 ? 4 : Math.min(4, Math.max(0.25, budgetMs / elapsedMs));
  return Math.round(Math.min(MAX_SLICE, Math.max(MIN_SLICE, size * scale)));
}

export interface SliceIo {
  now(): number;
  /** Runs `fn` in a later task. */
  later(fn: () => void): void;
}

/**
 * Calls `take(from, to)` for consecutive ranges covering `0..total`, the first at once, the rest in
 * later tasks; `done` follows the last. The returned function stops it (no further calls, no `done`).
 */
export function inSlices(total: number, take: (from: number, to: number) => void, io: SliceIo, done: () => void = () => {}, first = FIRST_SLICE): () => void {
  let stopped = false;
  if (total <= 0) {
    done();
    return () => {};
  }
  let at = 0;
  let size = first;
  const step = () => {
    if (stopped) return;
    const to = Math.min(total, at + size);
    const t = io.now();
    take(at, to);
    at = to;
    if (at >= total) {
      done();
      return;
    }
    size = nextSliceSize(size, io.now() - t);
    io.later(step);
  };
  step();
  return () => {
    stopped = true;
  };
}
