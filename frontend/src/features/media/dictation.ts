// Voice typing: which tier records, who holds the microphone, and one recording's road from
// start to the inserted text, shared by the note editors and the assistant's message box.
import { get, writable } from 'svelte/store';
import type { SttEngineStatus, SttTier } from '../../base/bridge/commands';

export type DictationState = 'idle' | 'recording' | 'transcribing' | 'error';
export type DictationEvent = 'start' | 'stop' | 'cancel' | 'resolved' | 'failed' | 'reset';
export type DictationSurface = 'editor' | 'chat';

const TRANSITIONS: Record<DictationState, Partial<Record<DictationEvent, DictationState>>> = {
  idle: { start: 'recording' },
  recording: { stop: 'transcribing', cancel: 'idle' },
  transcribing: { resolved: 'idle', failed: 'error' },
  error: { reset: 'idle', start: 'recording' },
};

/** The next state; an event the state does not take leaves it unchanged. */
export function nextDictationState(state: DictationState, event: DictationEvent): DictationState {
  return TRANSITIONS[state][event] ?? state;
}

/** Which surface records now; only one may at a time. */
export const dictationLock = writable<DictationSurface | null>(null);

export function acquireDictationLock(surface: DictationSurface): boolean {
  const holder = get(dictationLock);
  if (holder !== null && holder !== surface) return false;
  dictationLock.set(surface);
  return true;
}

export function releaseDictationLock(surface: DictationSurface): void {
  if (get(dictationLock) === surface) dictationLock.set(null);
}

/** The tier to record with: the stored one, else "multilingual", else the first installed offline tier. */
export function chooseSttTier(tiers: readonly SttTier[], stored: string | null): string | null {
  const installed = tiers.filter((t) => t.mode === 'offline' && t.installed).map((t) => t.tier_id);
  if (installed.length === 0) return null;
  if (stored && installed.includes(stored)) return stored;
  if (installed.includes('multilingual')) return 'multilingual';
  return installed[0] ?? null;
}

export type TierFit = 'insufficient' | 'tight' | 'good';
export const TIER_FIT_TEXT: Record<TierFit, string> = {
  insufficient: 'Needs a faster device',
  tight: 'May run slowly on this device',
  good: 'Works on your device',
};

export function tierFit(tier: Pick<SttTier, 'min_ram_gb' | 'recommended_ram_gb'>, ramGb: number): TierFit {
  if (ramGb < tier.min_ram_gb) return 'insufficient';
  if (ramGb < tier.recommended_ram_gb) return 'tight';
  return 'good';
}

export interface DictationReadiness {
  ready: boolean;
  tierId: string | null;
}

/** Ready when the model answers installed, or an offline tier and the engine library are. */
export function dictationReadiness(modelInstalled: boolean, tiers: readonly SttTier[], engineInstalled: boolean, stored: string | null): DictationReadiness {
  const tierId = chooseSttTier(tiers, stored);
  return { ready: modelInstalled || (tierId !== null && engineInstalled), tierId };
}

/**
 * The message box while dictating: the dictated text replaces the selection that was there at the
 * start. Finals are joined with single spaces, and a space goes in at a seam only when neither
 * side has whitespace there.
 */
export function spliceDictation(before: string, after: string, finals: readonly string[], partial: string): { text: string; caret: number } {
  const pieces = [...finals, partial].filter((p) => p !== '');
  let middle = '';
  for (const piece of pieces) middle = join(middle, piece);
  if (middle === '') return { text: before + after, caret: before.length };
  const head = join(before, middle);
  return { text: join(head, after), caret: head.length };
}

function join(left: string, right: string): string {
  if (left === '' || right === '') return left + right;
  return /\s$/.test(left) || /^\s/.test(right) ? left + right : `${left} ${right}`;
}

// ---- One recording ----------------------------------------------------------------------------

/** What a recording needs from the back end; the screens pass the real client, tests a fake. */
export interface DictationBackend {
  start: (tierId: string | null) => Promise<unknown>;
  stop: () => Promise<string>;
  cancel: () => Promise<unknown>;
  listen: (event: 'dictation-partial' | 'dictation-final', handler: (text: string) => void) => Promise<() => void>;
}

export interface DictationCallbacks {
  state: (state: DictationState) => void;
  /** The live text of the utterance being spoken ('' when cleared). */
  partial: (text: string) => void;
  /** One finished piece of text, trimmed and never empty. */
  final: (text: string) => void;
}

export const DICTATION_TIMING = {
  /** After a stop, how long late events may still arrive. */
  settleMs: 250,
  /** How long the message box waits for a stop before giving up. */
  stopWatchdogMs: 15_000,
  /** How long a hint stays. */
  hintMs: 4_500,
};

export const NOTHING_HEARD = 'We could not turn that into text. Try again, a little closer to the microphone.';
export const STOP_WATCHDOG_EXPIRED = 'stop_dictation watchdog expired';

export type StartOutcome = 'started' | 'busy' | 'failed' | 'ignored';

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

/**
 * One surface's recording: holds the lock from start to the end of stop or cancel, listens to
 * the live events only meanwhile, and ends every recording in idle or error.
 */
export class DictationSession {
  state: DictationState = 'idle';
  private offs: (() => void)[] = [];
  private live = '';
  private eventSeen = false;
  private inserted = 0;
  private run = 0;

  constructor(
    readonly surface: DictationSurface,
    private readonly backend: DictationBackend,
    private readonly on: DictationCallbacks,
    private readonly options: { watchdogMs: number | null } = { watchdogMs: null },
  ) {}

  private move(event: DictationEvent): void {
    const next = nextDictationState(this.state, event);
    if (next !== this.state) {
      this.state = next;
      this.on.state(next);
    }
  }

  private setLive(text: string): void {
    this.live = text;
    this.on.partial(text);
  }

  private emit(text: string): void {
    const t = text.trim();
    if (!t) return;
    this.inserted++;
    this.on.final(t);
  }

  private detach(): void {
    for (const off of this.offs.splice(0)) off();
    releaseDictationLock(this.surface);
  }

  async start(tierId: string | null): Promise<StartOutcome> {
    if (this.state === 'recording' || this.state === 'transcribing') return 'ignored';
    if (!acquireDictationLock(this.surface)) return 'busy';
    const run = ++this.run;
    this.eventSeen = false;
    this.inserted = 0;
    this.live = '';
    try {
      const partial = await this.backend.listen('dictation-partial', (text) => {
        if (run !== this.run) return;
        this.eventSeen = true;
        this.setLive(text);
      });
      this.offs.push(partial);
      const final = await this.backend.listen('dictation-final', (text) => {
        if (run !== this.run) return;
        this.eventSeen = true;
        this.emit(text);
        this.setLive('');
      });
      this.offs.push(final);
      await this.backend.start(tierId);
    } catch (e) {
      console.error('Dictation could not start:', e);
      this.detach();
      if (this.state === 'error') this.move('reset');
      return 'failed';
    }
    this.move('start');
    return 'started';
  }

  /** Ends the recording and delivers its text; answers whether it ended in error. */
  async stop(): Promise<'resolved' | 'failed'> {
    if (this.state !== 'recording') return 'resolved';
    this.move('stop');
    let failed = false;
    try {
      const answer = await this.stopWithWatchdog();
      if (this.eventSeen) {
        await sleep(DICTATION_TIMING.settleMs);
        if (this.live.trim()) this.emit(this.live);
        if (this.surface === 'editor' && this.inserted === 0) failed = true;
      } else if (answer.trim()) this.emit(answer);
      else failed = true;
    } catch (e) {
      console.error('Dictation could not finish:', e);
      failed = true;
    }
    if (failed && this.surface === 'chat') void this.backend.cancel().catch(() => {});
    this.setLive('');
    this.detach();
    this.move(failed ? 'failed' : 'resolved');
    return failed ? 'failed' : 'resolved';
  }

  private stopWithWatchdog(): Promise<string> {
    const stop = this.backend.stop().then((t) => (typeof t === 'string' ? t : ''));
    const ms = this.options.watchdogMs;
    if (ms === null) return stop;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const watchdog = new Promise<string>((_, reject) => {
      timer = setTimeout(() => reject(new Error(STOP_WATCHDOG_EXPIRED)), ms);
    });
    return Promise.race([stop, watchdog]).finally(() => clearTimeout(timer));
  }

  /** Escape: drops the recording. Answers true when it was still recording. */
  cancel(): boolean {
    if (this.state !== 'recording' && this.state !== 'transcribing') return false;
    const wasRecording = this.state === 'recording';
    this.run++;
    void this.backend.cancel().catch((e) => console.error('cancel_dictation failed:', e));
    this.setLive('');
    this.detach();
    if (wasRecording) this.move('cancel');
    return wasRecording;
  }

  /** The error state goes back to idle (a hint was shown). */
  reset(): void {
    this.move('reset');
  }
}

/** A download of a tier can be offered: the engine is there, or this build can fetch it (null: not read). */
export function dictationDownloadable(engine: SttEngineStatus | null): boolean {
  return engine === null || engine.installed || engine.downloadable === true;
}

/** Settings' line when this build has no speech engine and cannot fetch one. */
export const DICTATION_ENGINE_MISSING =
  "Dictation's speech engine is not available for Linux yet: place libparakeet.so in the stt/lib folder of Vellumly's data folder, then download a model here.";
