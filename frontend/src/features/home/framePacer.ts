// Paces a drawing that is fed faster than it can draw (a layout streaming positions in): at most
// one frame at a time, and after each a pause as long as that frame took, so frames never queue
// and the page keeps at least half its time for input.

export interface FramePacer {
  /** New data is ready: draws it in the next frame the budget allows. */
  request(): void;
  /** Draws now, whatever the budget (the last positions of a stopped layout). */
  flush(): void;
  dispose(): void;
}

/**
 * Calls `done` in the first task after the next frame, once the page has handed it over (and so
 * waited for the GPU process to draw it, as it does on a software renderer).
 */
export function afterNextFrame(done: () => void): () => void {
  const channel = new MessageChannel();
  let live = true;
  channel.port1.onmessage = () => {
    channel.port1.close();
    if (live) done();
  };
  requestAnimationFrame(() => channel.port2.postMessage(null));
  return () => {
    live = false;
    channel.port1.close();
  };
}

/**
 * `draw` hands the data to the drawing (which draws it in the next animation frame); a frame's
 * cost is timed from that call to the first task after the frame, and the next may start no
 * sooner than `max(minGapMs, cost)` after it ended.
 */
export function pacedFrames(
  draw: () => void,
  minGapMs: number,
  whenDrawn: (done: () => void) => () => void = afterNextFrame,
): FramePacer {
  let timer: ReturnType<typeof setTimeout> | null = null;
  let stopMeasuring: (() => void) | null = null;
  let waiting = false;
  let nextAt = 0;
  let disposed = false;

  const run = () => {
    if (timer) clearTimeout(timer);
    timer = null;
    waiting = false;
    if (disposed) return;
    stopMeasuring?.();
    const start = performance.now();
    draw();
    stopMeasuring = whenDrawn(() => {
      stopMeasuring = null;
      const now = performance.now();
      nextAt = now + Math.max(minGapMs, now - start);
      if (waiting) {
        waiting = false;
        request();
      }
    });
  };
  const request = () => {
    if (timer || disposed) return;
    // Data that arrives while a frame is drawn waits for it to end.
    if (stopMeasuring) return void (waiting = true);
    timer = setTimeout(run, Math.max(0, nextAt - performance.now()));
  };
  return {
    request,
    flush: run,
    dispose: () => {
      disposed = true;
      if (timer) clearTimeout(timer);
      stopMeasuring?.();
    },
  };
}
