// How fast each local model writes on this machine, measured on ordinary chats.
import { fileName } from '../../base/model';
import { readKey, writeKey } from '../../state/settings/store';

export const PACE_KEY = 'vellumly-generation-pace-v2';
export const LEGACY_PACE_KEY = 'vellumly-generation-pace-v1';
/** A longer pause between two deliveries means the user or the machine stalled: no sample. */
export const MAX_DELIVERY_GAP_MS = 30000;
const MIN_WORDS = 10;
const MIN_ELAPSED_MS = 100;
const MIN_RATE = 0.05;
const MAX_RATE = 60;
const OLD_WEIGHT = 0.6;
const NEW_WEIGHT = 0.4;

export type PaceRecord = Record<string, { wps: number; model: string }>;

export function readPace(): PaceRecord {
  writeKey(LEGACY_PACE_KEY, null);
  const raw = readKey(PACE_KEY);
  if (!raw) return {};
  try {
    const parsed = JSON.parse(raw) as unknown;
    if (!parsed || typeof parsed !== 'object' || Array.isArray(parsed)) return {};
    const out: PaceRecord = {};
    for (const [tier, v] of Object.entries(parsed as Record<string, unknown>)) {
      const entry = v as { wps?: unknown; model?: unknown } | null;
      if (entry && typeof entry.wps === 'number' && Number.isFinite(entry.wps) && typeof entry.model === 'string') {
        out[tier] = { wps: entry.wps, model: entry.model };
      }
    }
    return out;
  } catch {
    return {};
  }
}

export function countWords(text: string): number {
  return text.split(/\s+/).filter((w) => /[\p{L}\p{N}]/u.test(w)).length;
}

/** Elapsed writing time from delivery times: the gaps after the first, 0 when one is too long. */
export function elapsedFromDeliveries(times: number[]): number {
  let total = 0;
  for (let i = 1; i < times.length; i++) {
    const gap = (times[i] ?? 0) - (times[i - 1] ?? 0);
    if (gap > MAX_DELIVERY_GAP_MS) return 0;
    total += gap;
  }
  return total;
}

/** Words per second of one answer, or null when the sample does not count. */
export function sampleRate(answer: string, deliveryTimes: number[]): number | null {
  const words = countWords(answer);
  const elapsed = elapsedFromDeliveries(deliveryTimes);
  if (words < MIN_WORDS || elapsed < MIN_ELAPSED_MS) return null;
  const rate = (words * 1000) / elapsed;
  return rate >= MIN_RATE && rate <= MAX_RATE ? rate : null;
}

export function mergePace(record: PaceRecord, tierId: string, modelPath: string, rate: number): PaceRecord {
  const model = fileName(modelPath);
  const old = record[tierId];
  const wps = old && old.model === model ? OLD_WEIGHT * old.wps + NEW_WEIGHT * rate : rate;
  return { ...record, [tierId]: { wps, model } };
}

export function recordPace(tierId: string, modelPath: string, answer: string, deliveryTimes: number[]): void {
  const rate = sampleRate(answer, deliveryTimes);
  if (rate === null) return;
  writeKey(PACE_KEY, JSON.stringify(mergePace(readPace(), tierId, modelPath, rate)));
}

export function measuredRate(tierId: string): number | null {
  const wps = readPace()[tierId]?.wps;
  return typeof wps === 'number' && wps > 0 ? wps : null;
}

export function paceLabel(wps: number | null | undefined): string {
  if (typeof wps !== 'number' || !Number.isFinite(wps) || wps <= 0) return 'Speed is measured the first time you use this model';
  if (wps < 0.1) return 'Less than 0.1 words per second on this computer';
  const r = wps >= 1 ? Math.round(wps) : Math.round(wps * 10) / 10;
  return `About ${r} ${r === 1 ? 'word' : 'words'} per second on this computer`;
}
