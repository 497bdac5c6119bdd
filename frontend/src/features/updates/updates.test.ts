import { describe, expect, it } from 'vitest';
import { get } from 'svelte/store';
import { createUpdateStore, type UpdateRecord, type UpdaterPort } from './store';
import { mailtoLink, reportText } from './report';

const record = (version: string, rid = 1): UpdateRecord => ({ rid, currentVersion: '1.0.9', version, date: null, body: '', rawJson: {} });

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => ((resolve = res), (reject = rej)));
  return { promise, resolve, reject };
}

// A port whose answers the test hands out one by one.
function scriptedPort() {
  const checks: ReturnType<typeof deferred<UpdateRecord | null>>[] = [];
  const installs: { rid: number; d: ReturnType<typeof deferred<void>> }[] = [];
  let restarts = 0;
  const port: UpdaterPort = {
    check: () => {
      const d = deferred<UpdateRecord | null>();
      checks.push(d);
      return d.promise;
    },
    downloadAndInstall: (rid) => {
      const d = deferred<void>();
      installs.push({ rid, d });
      return d.promise;
    },
    restart: async () => void restarts++,
  };
  return { port, checks, installs, restarts: () => restarts };
}

describe('update store', () => {
  it('shares one check between concurrent callers', async () => {
    const s = scriptedPort();
    const store = createUpdateStore(s.port);
    const a = store.checkNow();
    const b = store.checkNow();
    expect(s.checks).toHaveLength(1);
    expect(get(store).phase).toBe('checking');
    s.checks[0]!.resolve(null);
    await Promise.all([a, b]);
    expect(get(store)).toEqual({ phase: 'uptodate', version: '', lastError: '' });
    // A later check is a new request.
    void store.checkNow();
    expect(s.checks).toHaveLength(2);
  });

  it('walks check, failures and install through their states', async () => {
    type Step = { act: (s: ReturnType<typeof scriptedPort>, store: ReturnType<typeof createUpdateStore>) => Promise<void>; state: object };
    const s = scriptedPort();
    const store = createUpdateStore(s.port);
    const steps: Step[] = [
      {
        act: async (s, store) => {
          const p = store.checkNow();
          s.checks.at(-1)!.resolve(record('1.1.0', 7));
          await p;
        },
        state: { phase: 'available', version: '1.1.0', lastError: '' },
      },
      // A failed check while an update was shown hides the banner and keeps the error.
      {
        act: async (s, store) => {
          const p = store.checkNow();
          expect(get(store)).toEqual({ phase: 'checking', version: '1.1.0', lastError: '' });
          s.checks.at(-1)!.reject('Could not reach the update server');
          await p;
        },
        state: { phase: 'idle', version: '', lastError: 'Could not reach the update server' },
      },
      // Without an update nothing installs.
      { act: async (_s, store) => store.install(), state: { phase: 'idle', version: '', lastError: 'Could not reach the update server' } },
      {
        act: async (s, store) => {
          const p = store.checkNow();
          s.checks.at(-1)!.resolve(record('1.2.0', 8));
          await p;
        },
        state: { phase: 'available', version: '1.2.0', lastError: '' },
      },
      // A failed install goes back to "available" with the error.
      {
        act: async (s, store) => {
          const p = store.install();
          expect(get(store).phase).toBe('downloading');
          expect(s.installs.at(-1)!.rid).toBe(8);
          s.installs.at(-1)!.d.reject(new Error("The update's signature does not match its contents."));
          await p;
        },
        state: { phase: 'available', version: '1.2.0', lastError: "The update's signature does not match its contents." },
      },
      { act: async (_s, store) => store.dismiss(), state: { phase: 'idle', version: '1.2.0', lastError: "The update's signature does not match its contents." } },
      {
        act: async (s, store) => {
          const p = store.install();
          expect(get(store).lastError).toBe('');
          s.installs.at(-1)!.d.resolve();
          await p;
        },
        state: { phase: 'ready', version: '1.2.0', lastError: '' },
      },
    ];
    for (const step of steps) {
      await step.act(s, store);
      expect(get(store)).toEqual(step.state);
    }
    expect(s.restarts()).toBe(0);
    await store.restart();
    expect(s.restarts()).toBe(1);
  });
});

describe('problem report texts', () => {
  it('encodes subject and body as URI components', () => {
    const cases = [
      {
        message: '  It broke & then? \n',
        diagnostics: 'app_version: 1.0.9\nos: linux x86_64',
        link: 'mailto:support@vellumly.app?subject=Vellumly%20problem%20report&body=It%20broke%20%26%20then%3F%0A%0Aapp_version%3A%201.0.9%0Aos%3A%20linux%20x86_64',
      },
      { message: 'ünï #1', diagnostics: '', link: 'mailto:support@vellumly.app?subject=Vellumly%20problem%20report&body=%C3%BCn%C3%AF%20%231%0A%0A' },
    ];
    for (const c of cases) expect(mailtoLink(c.message, c.diagnostics)).toBe(c.link);
    expect(reportText('  hi  ', 'd')).toBe('hi\n\nd');
  });
});
