// When sync runs: at start and every few minutes, after files in synced folders change, and again
// after a failed or offline run with growing pauses. The back end keeps no timers of its own; this
// schedule also keeps the watch on the synced folders and the study files current, and holds the
// status the header shows.
import { rebuildStudy } from '../study/client';
import { listenEvent, type UnlistenFn } from '../../base/bridge';
import { timing } from '../../state/frame/timings';
import type { SyncOutcome, SyncStatus } from '../../base/model';
import { syncApi } from './api';

export const SYNC_STATUS_POLL_MS = 5_000;
export const SYNC_RUN_INTERVAL_MS = 180_000;
export const SYNC_WATCH_POLL_MS = 2_000;
export const SYNC_WATCH_POLLS = 90;
/** Pauses before the first, second and third retry of a failed or offline run. */
export const SYNC_RETRY_DELAYS_S = [15, 45, 90] as const;
export const SYNC_FS_CHANGED_EVENT = 'sync-fs-changed';

/** What the schedule needs from the back end; tests hand in a scripted one. */
export interface ScheduleDeps {
  status: () => Promise<SyncStatus>;
  runNow: () => Promise<unknown>;
  listRoots: () => Promise<{ localPath: string; removed: boolean }[]>;
  watchRoots: (paths: string[]) => Promise<unknown>;
  stopWatch: () => Promise<unknown>;
  studyRebuild: () => Promise<unknown>;
  listen: (event: string, handler: () => void) => Promise<UnlistenFn>;
  now: () => number;
}

export const backendScheduleDeps: ScheduleDeps = {
  status: syncApi.status,
  runNow: syncApi.runNow,
  listRoots: syncApi.listRoots,
  watchRoots: syncApi.watchRoots,
  stopWatch: syncApi.stopWatch,
  // Also tells open study screens to reload their decks.
  studyRebuild: rebuildStudy,
  listen: (event, handler) => listenEvent(event, () => handler()),
  now: () => Date.now(),
};

/** Seconds to wait before retrying after a run ended with this outcome; null: no retry. */
export function retryDelaySecs(outcome: SyncOutcome | null, attempt: number): number | null {
  const table = SYNC_RETRY_DELAYS_S[attempt] ?? null;
  switch (outcome?.kind) {
    case 'rate_limited':
      return outcome.retryAfterSecs !== null && outcome.retryAfterSecs !== undefined ? Math.max(1, outcome.retryAfterSecs) : table;
    case 'failed':
    case 'offline':
      return table;
    default:
      return null;
  }
}

export class SyncSchedule {
  /** The last status any poll read; null until the first one answers. */
  status = $state<SyncStatus | null>(null);
  /** When the last run was seen to end (ms since the epoch). */
  lastRunEnd = $state<number | null>(null);
  /** Local folders of the account's roots that are not removed; empty while signed out. */
  rootPaths = $state<string[]>([]);
  /** How many folders the signed-in account syncs; null until listed, or while signed out. */
  markedFolders = $state<number | null>(null);
  readonly signedIn = $derived(this.status?.stage === 'signed_in');

  private attempt = 0;
  private pollTimer: ReturnType<typeof setInterval> | null = null;
  private runTimer: ReturnType<typeof setInterval> | null = null;
  private retryTimer: ReturnType<typeof setTimeout> | null = null;
  private watchTimer: ReturnType<typeof setTimeout> | null = null;
  private watchGeneration = 0;
  private unlisten: UnlistenFn | null = null;
  private watchedKey: string | null = null;
  private mounted = false;

  constructor(private readonly deps: ScheduleDeps = backendScheduleDeps) {}

  mount(): void {
    if (this.mounted) return;
    this.mounted = true;
    void this.refreshRoots();
    this.deps.studyRebuild().catch((e) => console.error('Study rebuild failed:', e));
    void this.run();
    this.pollTimer = setInterval(() => void this.poll(), timing('syncStatusPollMs', SYNC_STATUS_POLL_MS));
    this.runTimer = setInterval(() => void this.run(), timing('syncRunIntervalMs', SYNC_RUN_INTERVAL_MS));
    this.deps
      .listen(SYNC_FS_CHANGED_EVENT, () => void this.onFilesChanged())
      .then((off) => (this.mounted ? (this.unlisten = off) : off()))
      .catch((e) => console.error(`${SYNC_FS_CHANGED_EVENT} listener failed:`, e));
  }

  unmount(): void {
    this.mounted = false;
    for (const t of [this.pollTimer, this.runTimer]) if (t) clearInterval(t);
    for (const t of [this.retryTimer, this.watchTimer]) if (t) clearTimeout(t);
    this.pollTimer = this.runTimer = this.retryTimer = this.watchTimer = null;
    this.watchGeneration++;
    this.unlisten?.();
    this.unlisten = null;
  }

  /** Reads the status and the synced folders again, and moves the folder watch to match. */
  async refreshRoots(): Promise<void> {
    const status = await this.read();
    if (!status) return;
    let paths: string[] = [];
    let listed = status.stage === 'signed_in';
    if (listed) {
      try {
        paths = (await this.deps.listRoots()).filter((r) => !r.removed).map((r) => r.localPath);
      } catch (e) {
        console.error('Listing the synced folders failed:', e);
        paths = this.rootPaths;
        listed = false;
      }
    }
    if (!this.mounted) return;
    if (listed) this.markedFolders = paths.length;
    else if (status.stage !== 'signed_in') this.markedFolders = null;
    if (paths.join('\n') !== this.rootPaths.join('\n')) this.rootPaths = paths;
    const signedIn = status.stage === 'signed_in';
    const key = `${signedIn}\n${paths.join('\n')}`;
    if (key === this.watchedKey) return;
    this.watchedKey = key;
    const change = signedIn && paths.length > 0 ? this.deps.watchRoots(paths) : this.deps.stopWatch();
    change.catch((e) => console.error('Watching the synced folders failed:', e));
  }

  /**
   * The header's button: one run now, then a fresh status. The run is watched to its end like a
   * scheduled one: a short run can be over before the status is read, and would never be seen.
   */
  async runFromHeader(): Promise<void> {
    const started = await this.deps.runNow().then(
      () => true,
      () => false,
    );
    if (started) this.watchCompletion();
    await this.poll();
  }

  /** Reads the status; a run seen before and gone now has just ended. */
  private async read(): Promise<SyncStatus | null> {
    let status: SyncStatus;
    try {
      status = await this.deps.status();
    } catch {
      return null;
    }
    if (!this.mounted) return null;
    const previous = this.status;
    // A run can start and end between two reads (one started from the Sync screen): a new
    // outcome is as sure a sign that a run ended as the running flag going down.
    const outcomeChanged = previous !== null && JSON.stringify(previous.lastOutcome) !== JSON.stringify(status.lastOutcome);
    if (!status.syncRunning && ((previous?.syncRunning ?? false) || (outcomeChanged && status.lastOutcome !== null))) this.lastRunEnd = this.deps.now();
    if (previous && (previous.stage === 'signed_in') !== (status.stage === 'signed_in')) {
      // Signing in or out elsewhere changes which folders are watched.
      queueMicrotask(() => void this.refreshRoots());
    }
    this.status = status;
    return status;
  }

  private async poll(): Promise<void> {
    await this.read();
  }

  private async run(): Promise<void> {
    const status = await this.read();
    if (!status || status.stage !== 'signed_in' || status.syncRunning || status.upgradeRequired) return;
    await this.deps.runNow().catch(() => {});
    this.watchCompletion();
    this.deps.studyRebuild().catch((e) => console.error('Study rebuild failed:', e));
  }

  private watchCompletion(): void {
    const generation = ++this.watchGeneration;
    if (this.watchTimer) clearTimeout(this.watchTimer);
    let polls = 0;
    const step = async () => {
      this.watchTimer = null;
      if (generation !== this.watchGeneration) return;
      polls++;
      const status = await this.read();
      if (generation !== this.watchGeneration || !status || status.stage !== 'signed_in') return;
      if (status.syncRunning) {
        if (polls < SYNC_WATCH_POLLS) this.watchTimer = setTimeout(step, timing('syncWatchPollMs', SYNC_WATCH_POLL_MS));
        return;
      }
      this.lastRunEnd = this.deps.now();
      this.settle(status.lastOutcome);
    };
    this.watchTimer = setTimeout(step, timing('syncWatchPollMs', SYNC_WATCH_POLL_MS));
  }

  private settle(outcome: SyncOutcome | null): void {
    if (outcome?.kind === 'success') {
      this.attempt = 0;
      this.deps.studyRebuild().catch((e) => console.error('Study rebuild failed:', e));
      return;
    }
    const delay = retryDelaySecs(outcome, this.attempt);
    if (delay === null) return;
    this.attempt++;
    if (this.retryTimer) clearTimeout(this.retryTimer);
    this.retryTimer = setTimeout(() => {
      this.retryTimer = null;
      void this.run();
    }, delay * 1000);
  }

  private async onFilesChanged(): Promise<void> {
    const status = await this.read();
    if (!status) return;
    // After a failure the retry timer decides when to try again.
    if (status.lastOutcome === null || status.lastOutcome.kind === 'success') await this.run();
  }
}
