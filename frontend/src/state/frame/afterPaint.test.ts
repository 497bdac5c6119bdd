import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AFTER_PAINT_MAX_WAIT_MS, AfterPaint } from './afterPaint';

const FRAME_MS = 16;
beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
  vi.stubGlobal('requestAnimationFrame', (cb: FrameRequestCallback) => setTimeout(() => cb(0), FRAME_MS));
  vi.stubGlobal('cancelAnimationFrame', (id: ReturnType<typeof setTimeout>) => clearTimeout(id));
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

describe('work held back until a frame is drawn or typing pauses', () => {
  it('runs once for all schedules before the frame, after it; flush runs it at once, and only when waiting', () => {
    let runs = 0;
    const later = new AfterPaint(() => runs++);
    later.schedule();
    later.schedule();
    expect(runs).toBe(0);
    vi.advanceTimersByTime(FRAME_MS - 1);
    expect(runs).toBe(0); // the frame is drawn first
    vi.advanceTimersByTime(2);
    expect(runs).toBe(1);
    later.flush();
    expect(runs).toBe(1);
    later.schedule();
    later.flush();
    expect(runs).toBe(2);
    vi.advanceTimersByTime(AFTER_PAINT_MAX_WAIT_MS * 2);
    expect(runs).toBe(2);
  });

  it('with a quiet period: after the pause; during steady scheduling at most once per longest wait, just after a frame', () => {
    let runs = 0;
    const later = new AfterPaint(() => runs++, { quietMs: 150, maxWaitMs: 1000 });
    // A key every 30 ms for two and a half seconds.
    for (let t = 0; t < 2500; t += 30) {
      later.schedule();
      vi.advanceTimersByTime(30);
    }
    expect(runs).toBe(2);
    vi.advanceTimersByTime(150);
    expect(runs).toBe(3);
    expect(later.pending).toBe(false);
  });

  it('cancel drops the waiting work', () => {
    let runs = 0;
    const later = new AfterPaint(() => runs++, { quietMs: 150, maxWaitMs: 1000 });
    later.schedule();
    later.cancel();
    vi.advanceTimersByTime(2000);
    expect(runs).toBe(0);
  });
});
