// Work a keystroke causes beyond the editor itself — the toolbar's state, handing the text to the
// note — waits until the frame showing the key has been drawn, or until typing pauses, so the key
// reaches the screen first. Several keys before that moment cost one run.

/** Longest wait when no frame comes (a page in the background draws none). */
export const AFTER_PAINT_MAX_WAIT_MS = 100;

export interface AfterPaintOptions {
  /** Wait instead for this long without a new schedule (a pause in typing). */
  quietMs?: number;
  /** With quietMs: the longest wait while scheduling goes on. */
  maxWaitMs?: number;
}

export class AfterPaint {
  private frame = 0;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private afterFrame: ReturnType<typeof setTimeout> | null = null;
  private fallback: ReturnType<typeof setTimeout> | null = null;
  private readonly quietMs: number;
  private readonly maxWaitMs: number;

  constructor(
    private readonly run: () => void,
    options: AfterPaintOptions = {},
  ) {
    this.quietMs = options.quietMs ?? 0;
    this.maxWaitMs = options.quietMs ? (options.maxWaitMs ?? options.quietMs) : AFTER_PAINT_MAX_WAIT_MS;
  }

  get pending(): boolean {
    return this.fallback !== null;
  }

  schedule(): void {
    if (this.quietMs > 0) {
      if (this.timer) clearTimeout(this.timer);
      this.timer = setTimeout(() => this.flush(), this.quietMs);
    }
    if (this.pending) return;
    if (this.quietMs > 0) {
      // Still typing when the longest wait is up: run just after a frame, in the gap before the next key.
      this.fallback = setTimeout(() => this.afterNextFrame(AFTER_PAINT_MAX_WAIT_MS), this.maxWaitMs);
      return;
    }
    this.fallback = setTimeout(() => this.flush(), this.maxWaitMs);
    this.afterNextFrame(null);
  }

  private afterNextFrame(orAfterMs: number | null): void {
    if (typeof requestAnimationFrame !== 'function') {
      if (orAfterMs !== null) this.flush();
      return;
    }
    if (orAfterMs !== null) this.fallback = setTimeout(() => this.flush(), orAfterMs);
    if (this.frame) return;
    this.frame = requestAnimationFrame(() => {
      this.frame = 0;
      // A task queued from a frame callback runs once that frame is on the screen.
      this.afterFrame = setTimeout(() => this.flush(), 0);
    });
  }

  /** Runs the waiting work now (before a save, a switch, a read of the text); nothing when none waits. */
  flush(): void {
    if (!this.pending) return;
    this.cancel();
    this.run();
  }

  cancel(): void {
    if (this.frame) cancelAnimationFrame(this.frame);
    if (this.timer) clearTimeout(this.timer);
    if (this.afterFrame) clearTimeout(this.afterFrame);
    if (this.fallback) clearTimeout(this.fallback);
    this.frame = 0;
    this.timer = null;
    this.afterFrame = null;
    this.fallback = null;
  }
}
