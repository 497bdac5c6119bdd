// Loading a system prompt into the local model ahead of the question, so the first answer starts
// sooner. Each prompt is loaded once; a failed load is forgotten so the next chance tries again.

/** How long the warm-up overlay may cover the panel. */
export const WARM_OVERLAY_MS = 20000;

export interface WarmupIo {
  /** False when there is nothing to warm: a cloud model, or no local model or engine yet. */
  canWarm(): boolean;
  load(system: string): Promise<unknown>;
}

export class Warmup {
  /** True while a scope's prompt loads under the overlay. */
  warming = $state(false);
  /** The prompt loaded last, and the document it was for. */
  last: string | null = null;
  lastDoc: string | null = null;
  private overlayRunning = false;

  constructor(
    private readonly io: WarmupIo,
    private readonly overlayMs = WARM_OVERLAY_MS,
  ) {}

  get overlayBusy(): boolean {
    return this.overlayRunning;
  }

  /** Makes the next `warm` load its prompt even if it is the one loaded last. */
  forget(): void {
    this.last = null;
  }

  warm(system: string, doc: string | null, overlay: boolean): void {
    if (!this.io.canWarm()) return;
    if (system === this.last) return;
    this.last = system;
    this.lastDoc = doc;
    if (overlay) {
      this.warming = true;
      this.overlayRunning = true;
    }
    const timer = overlay ? setTimeout(() => (this.warming = false), this.overlayMs) : undefined;
    this.io
      .load(system)
      .catch((e) => {
        console.error('Warm-up failed:', e);
        if (this.last === system) this.last = null;
      })
      .finally(() => {
        if (overlay) {
          clearTimeout(timer);
          this.warming = false;
          this.overlayRunning = false;
        }
      });
  }
}
