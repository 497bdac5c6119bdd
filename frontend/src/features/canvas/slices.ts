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

/**
 * Runs queued work in slices, one task each, sized like `inSlices`: what comes first goes first,
 * and `urgent` work before the rest. `flush` runs after each slice, so that a slice's cost includes
 * what it makes the page do (Svelte's `flushSync`).
 */
export class Drip {
  private urgent: (() => void)[] = [];
  private rest: (() => void)[] = [];
  private size: number;
  private pending = false;

  constructor(
    private readonly io: SliceIo,
    private readonly flush: () => void = () => {},
    first = MIN_SLICE,
    private readonly budgetMs = SLICE_BUDGET_MS,
  ) {
    this.size = first;
  }

  add(fn: () => void, urgent = false): void {
    (urgent ? this.urgent : this.rest).push(fn);
    if (!this.pending) {
      this.pending = true;
      this.io.later(() => this.step());
    }
  }

  /** Drops everything queued. */
  clear(): void {
    this.urgent = [];
    this.rest = [];
  }

  private step() {
    this.pending = false;
    const t = this.io.now();
    let n = 0;
    while (n < this.size && (this.urgent.length || this.rest.length)) {
      (this.urgent.shift() ?? this.rest.shift())!();
      n++;
    }
    if (n === 0) return;
    this.flush();
    this.size = nextSliceSize(this.size, this.io.now() - t, this.budgetMs);
    if (this.urgent.length || this.rest.length) {
      this.pending = true;
      this.io.later(() => this.step());
    }
  }
}
