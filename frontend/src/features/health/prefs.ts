// The thresholds behind Knowledge Health, Worth Revisiting and the review queue.

export interface HealthPrefs {
  staleDays: number;
  dupCosine: number;
  stubWords: number;
  collectionCosine: number;
  contradictionFloor: number;
  resurfaceDays: number;
  reviewDays: number;
}

export type HealthPrefKey = keyof HealthPrefs;

import { STORAGE_KEYS } from '../../state/settings/keys';

export const HEALTH_PREFS_KEY = STORAGE_KEYS.healthPrefs;

export const HEALTH_PREF_RANGES: Readonly<Record<HealthPrefKey, { default: number; min: number; max: number }>> = {
  staleDays: { default: 180, min: 7, max: 3650 },
  dupCosine: { default: 0.9, min: 0.5, max: 0.99 },
  stubWords: { default: 50, min: 5, max: 500 },
  collectionCosine: { default: 0.78, min: 0.5, max: 0.99 },
  contradictionFloor: { default: 0.75, min: 0.5, max: 0.99 },
  resurfaceDays: { default: 90, min: 7, max: 3650 },
  reviewDays: { default: 14, min: 1, max: 365 },
};

// Used when local storage cannot be written (or read): this run keeps what the user chose.
let inMemory: Record<string, unknown> | null = null;

function clampPref(key: HealthPrefKey, v: unknown): number {
  const r = HEALTH_PREF_RANGES[key];
  if (typeof v !== 'number' || !Number.isFinite(v)) return r.default;
  return Math.min(r.max, Math.max(r.min, v));
}

function storedObject(): Record<string, unknown> {
  try {
    const raw = localStorage.getItem(HEALTH_PREFS_KEY);
    const parsed: unknown = raw === null ? {} : JSON.parse(raw);
    return typeof parsed === 'object' && parsed !== null && !Array.isArray(parsed) ? (parsed as Record<string, unknown>) : {};
  } catch (e) {
    if (e instanceof SyntaxError) return {};
    return inMemory ?? {};
  }
}

export function readHealthPrefs(): HealthPrefs {
  const stored = inMemory ?? storedObject();
  const out = {} as HealthPrefs;
  for (const key of Object.keys(HEALTH_PREF_RANGES) as HealthPrefKey[]) out[key] = clampPref(key, stored[key]);
  return out;
}

export function writeHealthPref(key: HealthPrefKey, value: number): void {
  const next = { ...(inMemory ?? storedObject()), [key]: clampPref(key, value) };
  try {
    localStorage.setItem(HEALTH_PREFS_KEY, JSON.stringify(next));
    inMemory = null;
  } catch {
    inMemory = next;
  }
}
