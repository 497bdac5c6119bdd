// The one focus session of the window: timer, ticking, parking, ending and the log.
import { alert, notify } from '../../base/dialogs/service';
import { timing } from '../../state/frame/timings';
import type { WorkspaceRoot } from '../../state/workspace/root.svelte';
import { rewriteNote } from '../../state/workspace/noteWrite';
import { FocusTimer, type FocusConfig, type FocusMeta, type FocusSnapshot } from './timer';
import { appendEntry, FOCUS_LOG_FILE, logEntry } from './log';

export const FOCUS_TICK_MS = 1000;

export class FocusSession {
  readonly timer = new FocusTimer();
  snap = $state<FocusSnapshot | null>(null);
  startOpen = $state(false);
  parkOpen = $state(false);
  recap = $state<FocusSnapshot | null>(null);
  parkDraft = $state('');
  private turnedZenOn = false;
  private ticker: ReturnType<typeof setInterval> | null = null;

  constructor(private readonly root: WorkspaceRoot) {}

  get active(): boolean {
    return this.snap?.active ?? false;
  }

  private refresh = () => {
    const now = Date.now();
    this.timer.sync(now);
    this.snap = this.timer.snapshot(now);
  };
  private onVisible = () => {
    if (document.visibilityState === 'visible') this.refresh();
  };

  startOrPark(): void {
    if (this.timer.active) this.parkOpen = true;
    else this.startOpen = true;
  }

  start(presetName: string, config: FocusConfig, meta: FocusMeta): void {
    this.timer.start(presetName, config, meta, Date.now());
    this.startOpen = false;
    this.recap = null;
    if (!this.root.zen) {
      this.root.zen = true;
      this.turnedZenOn = true;
    }
    this.refresh();
    this.ticker = setInterval(this.refresh, timing('focusTickMs', FOCUS_TICK_MS));
    document.addEventListener('visibilitychange', this.onVisible);
  }

  /** Adds a thought to the inbox with the scope note's name as its link, as the Home capture does. */
  async park(text: string): Promise<boolean> {
    const scope = this.timer.meta.scopePath;
    const link = scope ? (scope.split('/').pop() ?? '').replace(/\.md$/i, '') : null;
    if (!(await this.root.knowledge.parkThought(text, link))) return false;
    this.timer.parked.push(text);
    this.parkDraft = '';
    this.refresh();
    return true;
  }

  async end(): Promise<void> {
    if (!this.timer.active) {
      await alert('No focus session is running.', { title: 'Nothing to end' });
      return;
    }
    const now = Date.now();
    this.timer.sync(now);
    this.timer.end(now);
    if (this.ticker) clearInterval(this.ticker);
    this.ticker = null;
    document.removeEventListener('visibilitychange', this.onVisible);
    this.parkDraft = '';
    this.parkOpen = false;
    if (this.turnedZenOn) this.root.zen = false;
    this.turnedZenOn = false;
    const snap = this.timer.snapshot(now);
    this.snap = snap;
    await this.writeLog(snap, new Date(now));
    this.recap = snap;
  }

  private async writeLog(snap: FocusSnapshot, at: Date): Promise<void> {
    const home = this.root.homeRoot;
    if (!home || this.root.library.length === 0) return;
    const path = `${home}/${FOCUS_LOG_FILE}`;
    const entry = logEntry(snap, at);
    try {
      const change = (old: string | null) => appendEntry(old, entry);
      if ((await this.root.editOpenNote(path, change, true)) === null) await rewriteNote(path, change);
    } catch (e) {
      console.error('Writing the Focus Log failed:', e);
      notify('Could not update the Focus Log.', { kind: 'warning' });
    }
    void this.root.refreshWorkspace();
  }

  openInbox(): void {
    void this.root.openInbox();
  }

  openScope(): void {
    const scope = this.recap?.scopePath;
    if (scope) void this.root.openPath(scope);
  }
}

let session: FocusSession | null = null;
/** The window's session, made on first use. */
export function focusSessionFor(root: WorkspaceRoot): FocusSession {
  session ??= new FocusSession(root);
  return session;
}
