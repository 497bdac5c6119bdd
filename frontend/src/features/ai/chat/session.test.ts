import { describe, expect, it } from 'vitest';
import { SessionChanges } from './session';

function deferred() {
  let resolve!: () => void;
  const promise = new Promise<void>((r) => (resolve = r));
  return { promise, resolve };
}

describe('session changes', () => {
  it('settle at once when nothing is changing', async () => {
    await expect(new SessionChanges().settled()).resolves.toBeUndefined();
  });

  it('wait for every change, including one begun while waiting', async () => {
    const changes = new SessionChanges();
    const first = deferred();
    const second = deferred();
    changes.track(first.promise);
    let settled = false;
    const waiting = changes.settled().then(() => (settled = true));
    changes.track(second.promise);
    first.resolve();
    await first.promise;
    await Promise.resolve();
    expect(settled).toBe(false);
    second.resolve();
    await waiting;
    expect(settled).toBe(true);
  });

  it('hand back the change itself', () => {
    const changes = new SessionChanges();
    const work = Promise.resolve();
    expect(changes.track(work)).toBe(work);
  });
});
