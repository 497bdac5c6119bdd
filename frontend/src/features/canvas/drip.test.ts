import { describe, expect, it } from 'vitest';
import { Drip } from './drip';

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
