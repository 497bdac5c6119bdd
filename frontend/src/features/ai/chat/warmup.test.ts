import { describe, expect, it, vi } from 'vitest';
import { Warmup } from './warmup.svelte';

vi.spyOn(console, 'error').mockImplementation(() => {});

function deferred() {
  let resolve!: () => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<void>((res, rej) => ((resolve = res), (reject = rej)));
  return { promise, resolve, reject };
}

function setup(canWarm = true) {
  const loads: { system: string; done: ReturnType<typeof deferred> }[] = [];
  const warmup = new Warmup(
    {
      canWarm: () => canWarm,
      load: (system) => {
        const done = deferred();
        loads.push({ system, done });
        return done.promise;
      },
    },
    50,
  );
  return { warmup, loads };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

describe('the warm-up', () => {
  it('loads each prompt once, and again after it is forgotten', () => {
    const { warmup, loads } = setup();
    warmup.warm('A', '/w/a.md', false);
    warmup.warm('A', '/w/a.md', false);
    warmup.warm('B', '/w/b.md', false);
    warmup.forget();
    warmup.warm('B', '/w/b.md', false);
    expect(loads.map((l) => l.system)).toEqual(['A', 'B', 'B']);
    expect(warmup.lastDoc).toBe('/w/b.md');
  });

  it('loads nothing when there is no local model to warm', () => {
    const { warmup, loads } = setup(false);
    warmup.warm('A', null, true);
    expect(loads).toEqual([]);
    expect(warmup.warming).toBe(false);
  });

  it('forgets a prompt that failed to load, so the next chance tries again', async () => {
    const { warmup, loads } = setup();
    warmup.warm('A', null, false);
    loads[0]!.done.reject(new Error('engine busy'));
    await settle();
    expect(warmup.last).toBeNull();
    warmup.warm('A', null, false);
    expect(loads).toHaveLength(2);
  });

  it('keeps a newer prompt when an older one fails', async () => {
    const { warmup, loads } = setup();
    warmup.warm('A', null, false);
    warmup.warm('B', null, false);
    loads[0]!.done.reject(new Error('engine busy'));
    await settle();
    expect(warmup.last).toBe('B');
  });

  it('shows the overlay while a scope prompt loads, until it is done', async () => {
    const { warmup, loads } = setup();
    warmup.warm('A', null, true);
    expect([warmup.warming, warmup.overlayBusy]).toEqual([true, true]);
    loads[0]!.done.resolve();
    await settle();
    expect([warmup.warming, warmup.overlayBusy]).toEqual([false, false]);
  });

  it('lifts the overlay after its time even while the load goes on', async () => {
    const { warmup } = setup();
    warmup.warm('A', null, true);
    await vi.waitFor(() => expect(warmup.warming).toBe(false), { timeout: 2000, interval: 10 });
    expect(warmup.overlayBusy).toBe(true);
  });
});
