import { describe, expect, it } from 'vitest';
import { Drip, FIRST_SLICE, MAX_SLICE, MIN_SLICE, SLICE_BUDGET_MS, inSlices, nextSliceSize } from './slices';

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

describe('Drip', () => {
  // Work that costs `ms` of the fake clock each; the flush after a slice is counted in it.
  function dripped(ms: number, flushMs = 0) {
    let clock = 0;
    const queue: (() => void)[] = [];
    const io = { now: () => clock, later: (fn: () => void) => void queue.push(fn) };
    const slices: string[][] = [];
    let current: string[] = [];
    const drip = new Drip(io, () => {
      clock += flushMs;
      slices.push(current);
      current = [];
    }, 2, 20);
    const job = (name: string) => () => {
      clock += ms;
      current.push(name);
    };
    const run = () => {
      while (queue.length) queue.shift()!();
    };
    return { drip, job, run, slices, queue };
  }

  it('runs nothing at once, then the urgent work first, each in the order given', () => {
    const d = dripped(1);
    for (const n of ['a', 'b', 'c']) d.drip.add(d.job(n));
    d.drip.add(d.job('U1'), true);
    d.drip.add(d.job('U2'), true);
    expect(d.slices).toEqual([]);
    d.run();
    expect(d.slices.flat()).toEqual(['U1', 'U2', 'a', 'b', 'c']);
  });

  it('sizes each slice from the one before, its flush included', () => {
    // Each job 1 ms and a 10 ms flush, against a 20 ms budget: the slices stay near ten jobs.
    const d = dripped(1, 10);
    for (let i = 0; i < 200; i++) d.drip.add(d.job(String(i)));
    d.run();
    expect(d.slices.flat()).toHaveLength(200);
    for (const s of d.slices.slice(2, -1)) expect(s.length).toBeLessThanOrEqual(15);
    expect(d.slices.length).toBeLessThan(60);
  });

  it('runs nothing once cleared, and takes new work after', () => {
    const d = dripped(1);
    d.drip.add(d.job('gone'));
    d.drip.clear();
    d.run();
    expect(d.slices).toEqual([]);
    d.drip.add(d.job('kept'));
    d.run();
    expect(d.slices).toEqual([['kept']]);
  });
});
