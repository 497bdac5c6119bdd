// The one background reading of a long note: it survives switching chats, gives the engine to
// every foreground chat between parts, keeps its time estimate up to date, stops itself when
// the engine stalls, and leaves its answer for the chat that asked.
import { announce } from '../../base/dialogs/service';
import { timing } from '../../state/frame/timings';
import type { DeviceClass } from './budget';
import { cancelChat } from './stream';
import {
  etaText,
  mapReduceSummary,
  partCacheFor,
  readSummary,
  readSummaryPace,
  recordSummaryPace,
  splitIntoParts,
  storeSummary,
  type ReadChat,
  type ReadingPhase,
  type ReadingProgress,
} from './reading';

/** Engine silence after which a reading counts as stalled. */
export const SUMMARY_WATCHDOG_MS = 15 * 60 * 1000;
export const PENDING_KEY = 'vellumly-summary-pending-v1';
export const PENDING_MAX = 8;
const ERROR_MAX_CHARS = 360;
const CHARS_PER_TOKEN = 3.2;
const SLOW_TOKENS_PER_S = 28;
const SLOW_OVERHEAD_MS = 25000;
const FAST_TOKENS_PER_S = 500;
const FAST_OVERHEAD_MS = 4000;
const ESTIMATE_OLD_WEIGHT = 0.6;
const ESTIMATE_NEW_WEIGHT = 0.4;

export const STALLED_MESSAGE =
  'The summary stalled and was stopped. The parts already read are saved. Ask for the summary again to pick up where it left off.';
export const UNREADABLE_MESSAGE = 'The note could not be read for a summary. Please try again.';
export const NO_SUMMARY_MESSAGE = 'The model did not produce a summary. Please try again.';
export const FAILED_MESSAGE = 'The summary failed. Please try again.';

export type ReadingStatusKind = 'idle' | 'running' | 'done' | 'failed' | 'stopped';

export interface PendingResult {
  sessionId: string;
  docPath: string;
  userRequest: string;
  answer: string;
  parts: number;
  skipped: number;
  at: number;
}

class ReadingState {
  status = $state<ReadingStatusKind>('idle');
  sessionId = $state('');
  docPath = $state('');
  title = $state('');
  phase = $state<ReadingPhase>('map');
  part = $state(0);
  parts = $state(0);
  cachedHits = $state(0);
  waitingForForeground = $state(false);
  etaText = $state('');
  streamingAnswer = $state('');
  error = $state('');

  reset(): void {
    this.status = 'idle';
    this.sessionId = this.docPath = this.title = this.etaText = this.streamingAnswer = this.error = '';
    this.phase = 'map';
    this.part = this.parts = this.cachedHits = 0;
    this.waitingForForeground = false;
  }
}

/** What the assistant shows about the reading. */
export const reading = new ReadingState();

// ---- Foreground holds ----------------------------------------------------------------------

let holds = 0;
let released: Promise<void> = Promise.resolve();
let release: (() => void) | null = null;

/** Taken for every foreground chat; the reading waits between parts while any is held. */
export function holdForeground(): () => void {
  if (holds++ === 0) released = new Promise<void>((r) => (release = r));
  let done = false;
  return () => {
    if (done) return;
    done = true;
    if (--holds === 0) {
      release?.();
      release = null;
    }
  };
}

/** Set when the reading waited for a foreground chat: that wait is not reading speed. */
let waitedSinceStep = false;

async function waitForForeground(): Promise<void> {
  if (holds === 0) return;
  waitedSinceStep = true;
  reading.waitingForForeground = true;
  console.info('paused between parts: yielding the engine to a foreground send');
  while (holds > 0) await released;
  reading.waitingForForeground = false;
}

// ---- Pending results -----------------------------------------------------------------------

function storage(): Storage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

function readPending(): PendingResult[] {
  try {
    const v = JSON.parse(storage()?.getItem(PENDING_KEY) ?? '[]') as unknown;
    return Array.isArray(v) ? (v.filter((r) => r && typeof r === 'object' && typeof r.sessionId === 'string' && typeof r.answer === 'string') as PendingResult[]) : [];
  } catch {
    return [];
  }
}

function writePending(list: PendingResult[]): void {
  try {
    storage()?.setItem(PENDING_KEY, JSON.stringify(list.slice(-PENDING_MAX)));
  } catch {
    /* the answer stays in the final cache */
  }
}

/** The finished answers of a chat, removed from the list. */
export function takePendingResults(sessionId: string): PendingResult[] {
  const all = readPending();
  const mine = all.filter((r) => r.sessionId === sessionId);
  if (mine.length) writePending(all.filter((r) => r.sessionId !== sessionId));
  return mine;
}

// ---- The run -------------------------------------------------------------------------------

let abort: AbortController | null = null;
let watchdog: ReturnType<typeof setTimeout> | null = null;
let runId = 0;

function clearWatchdog(): void {
  if (watchdog !== null) clearTimeout(watchdog);
  watchdog = null;
}

function armWatchdog(id: number): void {
  if (id !== runId || reading.status !== 'running') return;
  clearWatchdog();
  watchdog = setTimeout(() => {
    if (id !== runId || reading.status !== 'running') return;
    if (holds > 0) return armWatchdog(id);
    reading.status = 'failed';
    reading.error = STALLED_MESSAGE;
    abort?.abort();
    void cancelChat();
    announce('The summary stalled and was stopped');
  }, timing('summaryWatchdogMs', SUMMARY_WATCHDOG_MS));
}

function errorMessage(e: unknown): string {
  const text = (e instanceof Error ? e.message : typeof e === 'string' ? e : '').trim();
  if (!text) return FAILED_MESSAGE;
  return text.length > ERROR_MAX_CHARS ? `${text.slice(0, ERROR_MAX_CHARS)}…` : text;
}

/** Milliseconds per part before anything was measured on this engine. */
export function partEstimate(paceMsPer1000: number | null, avgPartChars: number, compute: DeviceClass): number {
  if (paceMsPer1000 !== null) return Math.round((paceMsPer1000 * avgPartChars) / 1000);
  const tokens = avgPartChars / CHARS_PER_TOKEN;
  return compute === 'cpu-slow' ? (tokens / SLOW_TOKENS_PER_S) * 1000 + SLOW_OVERHEAD_MS : (tokens / FAST_TOKENS_PER_S) * 1000 + FAST_OVERHEAD_MS;
}

export interface StartSummary {
  sessionId: string;
  docPath: string;
  title: string;
  text: string;
  userRequest: string;
  budget: number;
  engineKey: string;
  compute: DeviceClass;
  chat: ReadChat;
}

export type StartResult =
  | { kind: 'refused'; runningTitle: string }
  | { kind: 'cached'; answer: string }
  | { kind: 'started'; parts: number; cachedParts: number; etaText: string };

export function startDocumentSummary(o: StartSummary): StartResult {
  if (reading.status === 'running') {
    console.info('A summary is already running:', reading.title);
    return { kind: 'refused', runningTitle: reading.title };
  }
  const cachedAnswer = readSummary('f', o.engineKey, o.text);
  if (cachedAnswer !== null && cachedAnswer.trim()) return { kind: 'cached', answer: cachedAnswer };

  const partCache = partCacheFor(o.engineKey);
  const parts = splitIntoParts(o.text, o.budget);
  const n = parts.length;
  const c = parts.filter((p) => partCache.get(p)?.trim()).length;
  const avg = n ? o.text.length / n : o.text.length;
  const perPart = partEstimate(readSummaryPace(o.engineKey), avg, o.compute);
  const eta = etaText((Math.max(1, n - c) + 1) * perPart);

  const id = ++runId;
  abort = new AbortController();
  const signal = abort.signal;
  reading.reset();
  Object.assign(reading, { status: 'running', sessionId: o.sessionId, docPath: o.docPath, title: o.title, phase: 'map', part: Math.min(c + 1, n), parts: n, cachedHits: c, etaText: eta });
  armWatchdog(id);

  let measured: number | null = null;
  let lastStep: number | null = null;
  const onProgress = (p: ReadingProgress) => {
    if (id !== runId) return;
    reading.phase = p.phase;
    if (p.phase === 'map') {
      reading.part = p.done;
      if (p.cached) return;
      const now = performance.now();
      if (lastStep !== null && !waitedSinceStep) {
        const sample = now - lastStep;
        measured = measured === null ? sample : Math.round(ESTIMATE_OLD_WEIGHT * measured + ESTIMATE_NEW_WEIGHT * sample);
        if (avg > 0) recordSummaryPace(o.engineKey, (sample / avg) * 1000);
      }
      lastStep = now;
      waitedSinceStep = false;
    }
    if (p.phase === 'reduce') return;
    const remaining = Math.max(1, p.total - p.done + 1) + (p.phase === 'map' ? 1 : 0);
    reading.etaText = etaText(remaining * (measured ?? perPart));
  };
  const chat: ReadChat = (co) => {
    armWatchdog(id);
    return o
      .chat({
        ...co,
        onToken: (whole) => {
          armWatchdog(id);
          co.onToken?.(whole);
        },
      })
      .finally(() => armWatchdog(id));
  };

  void (async () => {
    try {
      const result = await mapReduceSummary(o.text, o.title, o.userRequest, o.budget, chat, signal, {
        partCache,
        yieldBeforeUnit: waitForForeground,
        reduceThinking: true,
        onProgress,
        onReduceToken: (whole) => {
          if (id !== runId) return;
          reading.phase = 'reduce';
          reading.streamingAnswer = whole;
          reading.etaText = 'almost done';
        },
      });
      if (id !== runId || result.aborted || signal.aborted) return;
      clearWatchdog();
      if (result.answer.trim()) {
        storeSummary('f', o.engineKey, o.text, result.answer);
        writePending([
          ...readPending(),
          { sessionId: o.sessionId, docPath: o.docPath, userRequest: o.userRequest, answer: result.answer, parts: result.parts, skipped: result.skipped, at: Date.now() },
        ]);
        reading.streamingAnswer = '';
        reading.status = 'done';
        announce(`Summary of ${o.title} is ready`);
      } else {
        reading.status = 'failed';
        reading.error = result.skipped >= result.parts ? UNREADABLE_MESSAGE : NO_SUMMARY_MESSAGE;
        announce('Summary failed');
      }
    } catch (e) {
      if (id !== runId || signal.aborted) return;
      clearWatchdog();
      reading.status = 'failed';
      reading.error = errorMessage(e);
      announce('Summary failed');
    }
  })();
  return { kind: 'started', parts: n, cachedParts: c, etaText: eta };
}

export function stopDocumentSummary(): void {
  if (reading.status !== 'running') return;
  clearWatchdog();
  abort?.abort();
  void cancelChat();
  reading.status = 'stopped';
  reading.waitingForForeground = false;
  announce('Summary stopped');
}

/** Back to idle once the outcome was shown; a running reading stays. */
export function resetDocumentSummary(): void {
  if (reading.status !== 'running') reading.reset();
}

// ---- What the assistant says ---------------------------------------------------------------

export function startMessage(parts: number, cachedParts: number, eta: string, outline: string | null): string {
  let text = `This document is large, so I will read it in ${parts} parts — ${eta} on this computer.`;
  if (cachedParts > 0) text += ` I have already read ${cachedParts} of the ${parts} parts on an earlier run, so this will be quicker.`;
  text += ' I will keep working in the background and the summary will appear here when it is ready. You can keep using Vellumly meanwhile, and your questions will take priority.';
  return outline ? `Here is the document at a glance, from its own structure:\n\n${outline}\n\n${text}` : text;
}

export function summaryNote(parts: number, skipped: number): string {
  let text = `Summarized the whole note in ${parts} ${parts === 1 ? 'part' : 'parts'}.`;
  if (skipped > 0) text += ` ${skipped} ${skipped === 1 ? 'part' : 'parts'} could not be read and ${skipped === 1 ? 'was' : 'were'} skipped.`;
  return text;
}

/** The status line the open chat shows, or null when the reading is not running. */
export function statusLine(openSessionId: string | null): string | null {
  if (reading.status !== 'running') return null;
  if (reading.sessionId !== openSessionId) return `Reading “${reading.title}” in the background for another chat.`;
  if (reading.waitingForForeground) return `Summary paused at part ${reading.part} of ${reading.parts} while I answer you — reading resumes right after.`;
  if (reading.phase === 'fold') return 'Combining summaries…';
  if (reading.phase === 'reduce') return 'Writing the summary…';
  return `Reading part ${reading.part} of ${reading.parts} — ${reading.etaText} until the summary is ready…`;
}

export const REFUSED_MESSAGE = (title: string) => `I am already reading “${title}” in the background. Stop that summary first, or wait for it to finish.`;
export const FROM_CACHE_NOTE = 'From an earlier reading of this note.';

export function orientedNote(parts: readonly number[], total: number): string {
  return `Answered from ${parts.length === 1 ? 'part' : 'parts'} ${parts.join(', ')} of ${total} in this note.`;
}
