// Interface zoom steps and the stored factor; the bridge applies it (the window's web view, or
// the page itself in a browser).
import { setZoom as applyZoom } from '../../base/bridge';
import { readKey, safeStorage, writeKey } from '../settings/store';
import { STORAGE_KEYS } from '../settings/keys';

export const ZOOM_STEPS: readonly number[] = [1, 1.25, 1.5, 2, 2.5, 3, 4];
export const MIN_ZOOM = 1;
export const MAX_ZOOM = 4;

// Rounded to one decimal, except that a step itself is kept: rounding 1.25 would turn the
// "125%" choice into 130%.
export function normaliseZoom(z: number): number {
  if (!Number.isFinite(z)) return 1;
  const clamped = Math.min(MAX_ZOOM, Math.max(MIN_ZOOM, z));
  if (ZOOM_STEPS.includes(clamped)) return clamped;
  return Math.round(clamped * 10) / 10;
}

// The nearest step to the normalised value (the lower one on a tie), then one step along.
export function stepZoom(z: number, direction: 1 | -1): number {
  const n = normaliseZoom(z);
  let nearest = 0;
  for (let i = 1; i < ZOOM_STEPS.length; i++) {
    if (Math.abs(ZOOM_STEPS[i]! - n) < Math.abs(ZOOM_STEPS[nearest]! - n)) nearest = i;
  }
  const next = Math.min(ZOOM_STEPS.length - 1, Math.max(0, nearest + direction));
  return ZOOM_STEPS[next]!;
}

export function storedZoom(storage = safeStorage()): number {
  const raw = readKey(STORAGE_KEYS.uiZoom, storage);
  if (raw === null || raw.trim() === '') return 1;
  return normaliseZoom(Number(raw));
}

export function zoomLabel(z: number): string {
  return `${Math.round(z * 100)}%`;
}

let currentZoom = 1;
export function getZoom(): number {
  return currentZoom;
}

export async function setZoom(z: number, storage = safeStorage()): Promise<number> {
  const value = normaliseZoom(z);
  currentZoom = value;
  writeKey(STORAGE_KEYS.uiZoom, String(value), storage);
  try {
    await applyZoom(value);
  } catch (e) {
    console.error('Interface zoom failed:', e);
  }
  return value;
}

export function resetZoom(): Promise<number> {
  return setZoom(1);
}

// Run once at start: drops the key of earlier versions and restores the stored factor.
export function restoreZoom(storage = safeStorage()): Promise<number> {
  writeKey(STORAGE_KEYS.legacyAppZoom, null, storage);
  return setZoom(storedZoom(storage), storage);
}
