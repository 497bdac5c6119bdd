import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { SyncSchedule, type ScheduleDeps } from './schedule.svelte';
import type { SyncOutcome, SyncStage, SyncStatus } from '../../base/model';

// A back end whose runs last one second (or runMs) and end with the outcomes scripted for them, in order.
function scripted(options: { stage?: SyncStage; upgradeRequired?: boolean; outcomes?: SyncOutcome[]; runMs?: number } = {}) {
  const outcomes = [...(options.outcomes ?? [])];
  let last: SyncOutcome | null = null;
  let runEnds: number | null = null;
  const runs: number[] = [];
  const rebuilds: number[] = [];
  const watched: string[][] = [];
  let roots = [{ localPath: '/home/u/Notes', removed: false }];
  let fsChanged: (() => void) | null = null;
  const deps: ScheduleDeps = {
    status: vi.fn(async (): Promise<SyncStatus> => {
      if (runEnds !== null && Date.now() >= runEnds) {
        runEnds = null;
        last = outcomes.shift() ?? last;
      }
      return status(runEnds !== null);
    }),
    runNow: vi.fn(async () => {
      runs.push(Date.now());
      runEnds = Date.now() + (options.runMs ?? 1000);
      return null;
    }),
    listRoots: vi.fn(async () => roots.map((r) => ({ ...r }))),
    watchRoots: vi.fn(async (paths: string[]) => void watched.push(paths)),
    stopWatch: vi.fn(async () => void watched.push([])),
    studyRebuild: vi.fn(async () => void rebuilds.push(Date.now())),
    listen: vi.fn(async (_event: string, handler: () => void) => {
      fsChanged = handler;
      return () => (fsChanged = null);
    }),
    now: () => Date.now(),
  };
  function status(runningNow: boolean): SyncStatus {
    return {
      stage: options.stage ?? 'signed_in',
      email: 'a@b.c',
      syncRunning: runningNow,
      lastOutcome: last,
      baseUrl: '',
      upgradeRequired: options.upgradeRequired ?? false,
      deviceNameDefault: 'host',
      holdsKeys: true,
    };
  }
  return {
    deps,
    runs,
    rebuilds,
    watched,
    setRoots: (r: typeof roots) => (roots = r),
    fireFsChanged: () => fsChanged?.(),
  };
}

const OFFLINE: SyncOutcome = { kind: 'offline' };
const SUCCESS: SyncOutcome = { kind: 'success', uploaded: 1, downloaded: 0, renamed: 0, deleted: 0, conflictCopies: 0, skippedTooLarge: 0 };
const seconds = (ms: number[], t0: number) => ms.map((t) => (t - t0) / 1000);

describe('the sync schedule', () => {
  let schedule: SyncSchedule | null = null;
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(0);
  });
  afterEach(() => {
    schedule?.unmount();
    schedule = null;
    vi.useRealTimers();
  });

  it('an offline run is retried after 15, 45 and 90 s, then only at the next 180 s tick', async () => {
    const backend = scripted({ outcomes: Array(8).fill(OFFLINE) });
    schedule = new SyncSchedule(backend.deps);
    schedule.mount();
    await vi.advanceTimersByTimeAsync(400_000);
    // Each run is watched for 2 s before its end is seen.
    expect(seconds(backend.runs, 0)).toEqual([0, 2 + 15, 17 + 2 + 45, 64 + 2 + 90, 180, 360]);
  });

  it('a rate limit waits the seconds the server gave, at least one, and the table without them', async () => {
    const backend = scripted({
      outcomes: [
        { kind: 'rate_limited', retryAfterSecs: 0 },
        { kind: 'rate_limited', retryAfterSecs: 30 },
        { kind: 'rate_limited', retryAfterSecs: null },
        SUCCESS,
      ],
    });
    schedule = new SyncSchedule(backend.deps);
    schedule.mount();
    await vi.advanceTimersByTimeAsync(150_000);
    // 0 s → 1 s; 30 s as given; without seconds the third entry of the table (90 s).
    expect(seconds(backend.runs, 0)).toEqual([0, 3, 35, 127]);
  });

  it('a success resets the retry count and rebuilds the study files', async () => {
    const backend = scripted({ outcomes: [OFFLINE, OFFLINE, SUCCESS, OFFLINE] });
    schedule = new SyncSchedule(backend.deps);
    schedule.mount();
    await vi.advanceTimersByTimeAsync(179_000);
    expect(seconds(backend.runs, 0)).toEqual([0, 17, 64]);
    // One rebuild at mount, one with each run started, one after the success.
    expect(seconds(backend.rebuilds, 0)).toEqual([0, 0, 17, 64, 66]);
    expect(schedule.lastRunEnd).toBe(66_000);
    await vi.advanceTimersByTimeAsync(20_000);
    // The offline run at 180 s starts again from the first pause.
    expect(seconds(backend.runs, 0)).toEqual([0, 17, 64, 180, 197]);
  });

  it('a run from the header is seen to end even when it is over before the status is read', async () => {
    const backend = scripted({ outcomes: [SUCCESS, SUCCESS], runMs: 0 });
    schedule = new SyncSchedule(backend.deps);
    schedule.mount();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(schedule.lastRunEnd).toBe(2_000);
    await schedule.runFromHeader();
    await vi.advanceTimersByTimeAsync(3_000);
    expect(seconds(backend.runs, 0)).toEqual([0, 10]);
    expect(schedule.lastRunEnd).toBe(12_000);
  });

  it.each([
    ['signed out', { stage: 'signed_out' as SyncStage }],
    ['locked', { stage: 'locked' as SyncStage }],
    ['upgrade required', { upgradeRequired: true }],
  ])('%s never starts a run', async (_name, options) => {
    const backend = scripted(options);
    schedule = new SyncSchedule(backend.deps);
    schedule.mount();
    backend.fireFsChanged();
    await vi.advanceTimersByTimeAsync(400_000);
    expect(backend.deps.runNow).not.toHaveBeenCalled();
    // The study files are still rebuilt once at start.
    expect(backend.rebuilds).toEqual([0]);
  });

  it('changes in synced folders run at once unless the last run failed', async () => {
    const backend = scripted({ outcomes: [SUCCESS, OFFLINE] });
    schedule = new SyncSchedule(backend.deps);
    schedule.mount();
    await vi.advanceTimersByTimeAsync(10_000);
    backend.fireFsChanged();
    await vi.advanceTimersByTimeAsync(5_000);
    backend.fireFsChanged();
    await vi.advanceTimersByTimeAsync(1_000);
    // The second change comes after the offline run: the retry at 12 + 2 + 15 s decides.
    expect(seconds(backend.runs, 0)).toEqual([0, 10]);
    await vi.advanceTimersByTimeAsync(20_000);
    expect(seconds(backend.runs, 0)).toEqual([0, 10, 27]);
  });

  it('the folder watch follows the signed-in roots and stops when there are none', async () => {
    const backend = scripted();
    schedule = new SyncSchedule(backend.deps);
    schedule.mount();
    await vi.advanceTimersByTimeAsync(0);
    expect(backend.watched).toEqual([['/home/u/Notes']]);
    expect(schedule.rootPaths).toEqual(['/home/u/Notes']);
    expect(schedule.markedFolders).toBe(1);
    await schedule.refreshRoots();
    expect(backend.watched).toHaveLength(1);
    backend.setRoots([{ localPath: '/home/u/Notes', removed: true }]);
    await schedule.refreshRoots();
    expect(backend.watched).toEqual([['/home/u/Notes'], []]);
    expect(schedule.rootPaths).toEqual([]);
    // The header counts the marked folders: none left says so instead of "Synced".
    expect(schedule.markedFolders).toBe(0);
  });

  it('every timer stops on unmount', async () => {
    const backend = scripted({ outcomes: [OFFLINE] });
    schedule = new SyncSchedule(backend.deps);
    schedule.mount();
    await vi.advanceTimersByTimeAsync(3_000);
    schedule.unmount();
    const polls = vi.mocked(backend.deps.status).mock.calls.length;
    await vi.advanceTimersByTimeAsync(600_000);
    expect(vi.mocked(backend.deps.status).mock.calls.length).toBe(polls);
    expect(vi.getTimerCount()).toBe(0);
  });
});
