// The machine's class and the context and character budgets derived from it.
import { engine, shell } from '../../base/bridge/clients';
import { readKey } from '../../state/settings/store';
import { STORAGE_KEYS } from '../../state/settings/keys';

export type DeviceClass = 'gpu' | 'cpu-fast' | 'cpu-slow';

export const CTX_CHOICES = [4096, 8192, 16384, 32768, 0] as const;
export const SLOW_CTX = 8192;
export const DEFAULT_CTX = 16384;
/** 0 in the context setting means the model's maximum; budgets count it as this. */
export const MAX_CTX_FOR_BUDGET = 32768;
export const MIN_CHAR_BUDGET = 8000;
export const CLOUD_CHAR_BUDGET = 128000;
const PROMPT_RESERVE_TOKENS = 1800;
const CHARS_PER_TOKEN = 3.2;
/** Milliseconds per 1000 characters of summarised text above which the machine counts as slow. */
export const SLOW_SUMMARY_PACE = 4000;
export const SUMMARY_PACE_KEY = 'vellumly-summary-pace-v1';
const FALLBACK_CLASS: DeviceClass = 'cpu-fast';

export function classify(gpuName: string | null | undefined, arch: string | null | undefined): DeviceClass {
  if (gpuName) return 'gpu';
  if (arch === 'aarch64' || arch === 'arm64') return 'cpu-fast';
  return 'cpu-slow';
}

let baseClass: DeviceClass | null = null;
let probe: Promise<DeviceClass> | null = null;

/** Asks once per page; later calls share the answer. A failed probe counts as "cpu-fast". */
export function probeDeviceClass(): Promise<DeviceClass> {
  probe ??= Promise.all([engine.gpuStatus(), shell.systemSpecs()])
    .then(([gpu, specs]) => classify(gpu?.name, specs?.arch))
    .catch((e) => {
      console.error('Device probe failed:', e);
      return FALLBACK_CLASS;
    })
    .then((c) => (baseClass = c));
  return probe;
}

/** For tests: forget the probe. */
export function resetDeviceClass(value: DeviceClass | null = null): void {
  baseClass = value;
  probe = null;
}

/** The smallest stored summary pace, or null when nothing was measured. */
export function fastestSummaryPace(raw: string | null = readKey(SUMMARY_PACE_KEY)): number | null {
  if (!raw) return null;
  try {
    const values = Object.values(JSON.parse(raw) as Record<string, unknown>).filter(
      (v): v is number => typeof v === 'number' && Number.isFinite(v) && v > 0,
    );
    return values.length ? Math.min(...values) : null;
  } catch {
    return null;
  }
}

export function effectiveClass(base: DeviceClass, pace: number | null): DeviceClass {
  if (pace === null) return base;
  if (pace > SLOW_SUMMARY_PACE) return 'cpu-slow';
  if (base === 'cpu-slow') return 'cpu-fast';
  return base;
}

export function deviceClass(): DeviceClass {
  return effectiveClass(baseClass ?? FALLBACK_CLASS, fastestSummaryPace());
}

export function defaultCtxFor(cls: DeviceClass): number {
  return cls === 'cpu-slow' ? SLOW_CTX : DEFAULT_CTX;
}

export function contextSizeFor(stored: string | null, cls: DeviceClass): number {
  const n = stored === null || stored.trim() === '' ? NaN : Number(stored);
  const chosen = (CTX_CHOICES as readonly number[]).includes(n) ? n : defaultCtxFor(cls);
  if (cls !== 'cpu-slow') return chosen;
  return chosen === 0 ? SLOW_CTX : Math.min(chosen, SLOW_CTX);
}

/** The context size of local chats on this machine. */
export function contextSize(): number {
  return contextSizeFor(readKey(STORAGE_KEYS.ctxSize), deviceClass());
}

export function charBudgetFor(ctx: number, cls: DeviceClass): number {
  if (cls === 'cpu-slow') return MIN_CHAR_BUDGET;
  const c = ctx === 0 ? MAX_CTX_FOR_BUDGET : ctx;
  return Math.max(MIN_CHAR_BUDGET, Math.floor((c - PROMPT_RESERVE_TOKENS) * CHARS_PER_TOKEN));
}

/** How many characters of note text go with a question to this target. */
export function noteCharBudget(cloud: boolean): number {
  return cloud ? CLOUD_CHAR_BUDGET : charBudgetFor(contextSize(), deviceClass());
}

const CTX_LABELS: Record<(typeof CTX_CHOICES)[number], [string, string]> = {
  4096: ['4096', ' (Fastest)'],
  8192: ['8192', ''],
  16384: ['16384', ' (Default)'],
  32768: ['32768', ' (Largest)'],
  0: ['Model Maximum', ''],
};

/** The choices of the context setting; the machine's default is marked when known. */
export function ctxSizeOptions(deviceDefault: number | null): { value: number; label: string }[] {
  return CTX_CHOICES.map((value) => {
    const [name, suffix] = CTX_LABELS[value];
    if (deviceDefault === null) return { value, label: name + suffix };
    if (value === deviceDefault) return { value, label: `${name} (Default for this computer)` };
    return { value, label: value === 16384 ? name : name + suffix };
  });
}
