import { describe, expect, it } from 'vitest';
import { FIRST_SLICE, MAX_SLICE, MIN_SLICE, SLICE_BUDGET_MS, inSlices, nextSliceSize } from './slices';

/** A clock the slices advance themselves: each item taken costs `msPerItem`; later tasks wait in a queue. */
function fakeTasks(msPerItem: number) {
  let clock = 0;
  const queue: (() => void)[] = [];
  const ranges: [number, number][] = [];
  const io = { now: () => clock, later: (fn: () => void) => void queue.push(fn) };
  const take = (from: number, to: number) => {
    ranges.push([from, to]);
    clock += (to - from) * msPerItem;
  };
  const runAll = () => {
    let tasks = 0;
    while (queue.length) {
      queue.shift()!();
      tasks++;
    }
    return tasks;
  };
  return { io, take, ranges, runAll, queue };
}

describe('nextSliceSize', () => {
  it.each([
    ['keeps a slice that took the budget', 100, 50, 100],
    ['halves one that took twice as long', 100, 100, 50],
    ['grows a quick one at most fourfold', 100, 1, 400],
    ['shrinks a very slow one at most fourfold', 100, 10_000, 25],
    ['never goes below the smallest slice', MIN_SLICE, 10_000, MIN_SLICE],
    ['never goes above the largest slice', MAX_SLICE, 1, MAX_SLICE],
    ['treats a slice that took no time as quick', 100, 0, 400],
  ])('%s', (_, size, elapsed, want) => {
    expect(nextSliceSize(size, elapsed, 50)).toBe(want);
  });
});

describe('inSlices', () => {
  it('covers every item once, in order, the first slice at once and the rest in later tasks', () => {
    const t = fakeTasks(0.2);
    let done = 0;
    inSlices(5000, t.take, t.io, () => done++);
    expect(t.ranges).toEqual([[0, FIRST_SLICE]]);
    expect(done).toBe(0);
    const tasks = t.runAll();
    expect(tasks).toBeGreaterThan(1);
    expect(done).toBe(1);
    let at = 0;
    for (const [from, to] of t.ranges) {
      expect(from).toBe(at);
      expect(to).toBeGreaterThan(from);
      at = to;
    }
    expect(at).toBe(5000);
  });

  it('keeps each slice near the budget when items are slow', () => {
    const t = fakeTasks(2);
    inSlices(5000, t.take, t.io);
    t.runAll();
    // After the first slice has shown how slow items are, no slice takes more than the budget.
    for (const [from, to] of t.ranges.slice(1)) expect((to - from) * 2).toBeLessThanOrEqual(SLICE_BUDGET_MS);
  });

  it('a short list is taken whole at once and done', () => {
    const t = fakeTasks(1);
    let done = false;
    inSlices(30, t.take, t.io, () => (done = true));
    expect(t.ranges).toEqual([[0, 30]]);
    expect(done).toBe(true);
    expect(t.queue).toHaveLength(0);
  });

  it('an empty list takes nothing and is done', () => {
    const t = fakeTasks(1);
    let done = false;
    inSlices(0, t.take, t.io, () => (done = true));
    expect(done).toBe(true);
    expect(t.ranges).toEqual([]);
  });

  it('stops: no further slices and no done', () => {
    const t = fakeTasks(1);
    let done = false;
    const stop = inSlices(1000, t.take, t.io, () => (done = true));
    stop();
    t.runAll();
    expect(t.ranges).toEqual([[0, FIRST_SLICE]]);
    expect(done).toBe(false);
  });
});
