// Numbers the renders of one view so that a slow answer for older text never replaces the
// answer for newer text.

/** Bodies from this length on are rendered in the worker. */
export const WORKER_THRESHOLD = 80_000;

export interface PreviewRenderer {
  sync(body: string): string;
  async(body: string): Promise<string>;
  cached(body: string): boolean;
}

export class PreviewRuns {
  private generation = 0;

  constructor(
    private readonly renderer: PreviewRenderer,
    private readonly threshold = WORKER_THRESHOLD,
  ) {}

  /**
   * Renders body and calls show with the HTML and the run's number, unless a newer run started
   * first. Returns true when the answer will come later (the view shows its progress line).
   */
  start(body: string, show: (html: string, run: number) => void): boolean {
    const run = ++this.generation;
    if (this.renderer.cached(body) || body.length < this.threshold) {
      show(this.renderer.sync(body), run);
      return false;
    }
    this.renderer.async(body).then(
      (html) => {
        if (run === this.generation) show(html, run);
      },
      (e) => console.error('Preview render failed:', e),
    );
    return true;
  }

  /** Drops whatever is still on its way (the view shows something else now). */
  invalidate(): void {
    this.generation++;
  }

  isCurrent(run: number): boolean {
    return run === this.generation;
  }
}
