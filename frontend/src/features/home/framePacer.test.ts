import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { pacedFrames } from './framePacer';

const MIN_GAP = 50;

// A drawing whose frames end when the test says so, after as long as the test lets time run.
function rig() {
  const drawnAt: number[] = [];
  let finish: (() => void) | null = null;
  const pacer = pacedFrames(
    () => drawnAt.push(performance.now()),
    MIN_GAP,
    (done) => {
      finish = done;
      return () => void (finish = null);
    },
  );
  const endFrame = (costMs: number) => {
    vi.advanceTimersByTime(costMs);
    const f = finish;
    finish = null;
    f?.();
  };
  return { pacer, drawnAt, endFrame, drawing: () => finish !== null };
}

beforeEach(() => vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'performance'] }));
afterEach(() => vi.useRealTimers());

describe('paced layout frames', () => {
  it('draws the first request at once and merges what arrives during a frame into one frame after it', () => {
    const { pacer, drawnAt, endFrame } = rig();
    const t0 = performance.now();
    pacer.request();
    vi.advanceTimersByTime(0);
    expect(drawnAt).toEqual([t0]);
    // Ten layout steps while the frame is drawn: one frame follows, not ten.
    for (let i = 0; i < 10; i++) pacer.request();
    endFrame(300);
    vi.advanceTimersByTime(1000);
    expect(drawnAt).toHaveLength(2);
  });

  it.each([
    ['a slow frame waits as long as it took', 300, 300],
    ['a cheap frame still waits the least gap', 5, MIN_GAP],
  ])('%s', (_name, cost, gap) => {
    const { pacer, drawnAt, endFrame } = rig();
    pacer.request();
    vi.advanceTimersByTime(0);
    endFrame(cost);
    const ended = performance.now();
    pacer.request();
    vi.advanceTimersByTime(gap - 1);
    expect(drawnAt).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(drawnAt).toHaveLength(2);
    expect(drawnAt[1]! - ended).toBe(gap);
  });

  it('flush draws at once whatever the budget, and nothing is drawn after dispose', () => {
    const { pacer, drawnAt, endFrame, drawing } = rig();
    pacer.request();
    vi.advanceTimersByTime(0);
    endFrame(400);
    pacer.request();
    pacer.flush();
    expect(drawnAt).toHaveLength(2);
    // The request the flush served draws nothing more.
    endFrame(10);
    vi.advanceTimersByTime(1000);
    expect(drawnAt).toHaveLength(2);
    pacer.request();
    pacer.dispose();
    vi.advanceTimersByTime(1000);
    expect(drawnAt).toHaveLength(2);
    expect(drawing()).toBe(false);
  });
});
