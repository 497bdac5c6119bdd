// Work that comes in bits (each card's Markdown as it comes into detail) run in slices, one task
// each, sized from how long the slice before took, like the first drawing's slices.
import { MIN_SLICE, nextSliceSize, SLICE_BUDGET_MS, type SliceIo } from '../../state/frame/slices';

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
