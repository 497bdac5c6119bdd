// The chosen read-aloud voice, its speed and how fast it synthesises on this machine, kept in
// local storage.
import { readKey, writeKey } from '../../state/settings/store';
import { STORAGE_KEYS } from '../../state/settings/keys';
import { writable } from 'svelte/store';
import { CHUNK_CAP_CHARS } from './speechText';

/** Counts speed changes made in Settings, so a reading in progress picks them up. */
export const externalSpeedChange = writable(0);

/** The voice built into the program (eSpeak NG); listed only while the fallback voice is absent. */
export const BUILTIN_VOICE_ID = 'espeak-ng';

/** A voice id of an older release that no longer exists; reading it removes it. */
export const RETIRED_VOICE = 'en_GB-southern_english_female-low';
export const MIN_SPEED = 0.5;
export const MAX_SPEED = 2.0;
/** Above this real-time factor a voice speaks sentence by sentence, so playback keeps up. */
export const FAST_VOICE_RTF = 0.9;
/** Weight of a new sample in the running real-time factor. */
export const RTF_SMOOTHING = 0.3;

export function clampSpeed(value: unknown): number {
  const n = typeof value === 'number' ? value : Number(value);
  if (!Number.isFinite(n)) return 1;
  return Math.min(MAX_SPEED, Math.max(MIN_SPEED, n));
}

/** The stored voice id, or null; the retired id is removed when met. */
export function readVoice(): string | null {
  const id = readKey(STORAGE_KEYS.ttsVoice);
  if (id === RETIRED_VOICE) {
    writeKey(STORAGE_KEYS.ttsVoice, null);
    return null;
  }
  return id && id.trim() ? id : null;
}

export function storeVoice(id: string | null): void {
  writeKey(STORAGE_KEYS.ttsVoice, id);
}

function readJsonObject(key: string): Record<string, unknown> {
  try {
    const value = JSON.parse(readKey(key) ?? '{}');
    return value && typeof value === 'object' && !Array.isArray(value) ? value : {};
  } catch {
    return {};
  }
}

export function defaultSpeed(): number {
  const raw = readKey(STORAGE_KEYS.ttsSpeed);
  return raw === null || raw.trim() === '' ? 1 : clampSpeed(Number(raw));
}

/** The voice's own speed when one is stored as a number, else the default speed. */
export function speedFor(voiceId: string | null): number {
  if (voiceId) {
    const own = readJsonObject(STORAGE_KEYS.ttsSpeedByVoice)[voiceId];
    if (typeof own === 'number') return clampSpeed(own);
  }
  return defaultSpeed();
}

/** A chosen speed becomes the default and the voice's own. */
export function storeSpeed(voiceId: string | null, speed: number): number {
  const s = clampSpeed(speed);
  writeKey(STORAGE_KEYS.ttsSpeed, String(s));
  if (voiceId) {
    const byVoice = readJsonObject(STORAGE_KEYS.ttsSpeedByVoice);
    byVoice[voiceId] = s;
    writeKey(STORAGE_KEYS.ttsSpeedByVoice, JSON.stringify(byVoice));
  }
  return s;
}

/** Playing time of a WAV file in milliseconds, or null when its header cannot be read. */
export function wavDurationMs(bytes: ArrayLike<number>): number | null {
  if (bytes.length < 44) return null;
  const b = (at: number) => bytes[at] ?? 0;
  const text = (at: number) => String.fromCharCode(b(at), b(at + 1), b(at + 2), b(at + 3));
  const u32 = (at: number) => (b(at) | (b(at + 1) << 8) | (b(at + 2) << 16)) + b(at + 3) * 0x1000000;
  if (text(0) !== 'RIFF' || text(8) !== 'WAVE') return null;
  let byteRate: number | null = null;
  let dataSize: number | null = null;
  for (let at = 12; at + 8 <= bytes.length; ) {
    const id = text(at);
    const size = u32(at + 4);
    if (id === 'fmt ' && at + 16 <= bytes.length) byteRate = u32(at + 16);
    if (id === 'data') {
      dataSize = size;
      break;
    }
    at += 8 + size + (size % 2);
  }
  if (byteRate === null || dataSize === null || byteRate === 0) return null;
  return (dataSize / byteRate) * 1000;
}

export interface RtfEntry {
  rtf: number;
  n: number;
  updatedAt: number;
}

export function readRtfProfile(): Record<string, RtfEntry> {
  const raw = readJsonObject(STORAGE_KEYS.ttsRtfProfile);
  const out: Record<string, RtfEntry> = {};
  for (const [id, entry] of Object.entries(raw)) {
    const e = entry as Partial<RtfEntry> | null;
    if (e && typeof e.rtf === 'number' && Number.isFinite(e.rtf)) out[id] = { rtf: e.rtf, n: Number(e.n) || 0, updatedAt: Number(e.updatedAt) || 0 };
  }
  return out;
}

/** Folds one synthesis (time taken, audio returned) into the voice's real-time factor. */
export function recordSynthesis(voiceId: string, elapsedMs: number, wav: ArrayLike<number>, now = Date.now()): RtfEntry | null {
  const duration = wavDurationMs(wav);
  if (duration === null || duration <= 0) return null;
  const sample = elapsedMs / duration;
  const profile = readRtfProfile();
  const old = profile[voiceId];
  const entry = old
    ? { rtf: old.rtf + RTF_SMOOTHING * (sample - old.rtf), n: old.n + 1, updatedAt: now }
    : { rtf: sample, n: 1, updatedAt: now };
  profile[voiceId] = entry;
  writeKey(STORAGE_KEYS.ttsRtfProfile, JSON.stringify(profile));
  return entry;
}

/** How many characters a chunk may hold for this voice: joined sentences only when it keeps up. */
export function chunkCapFor(voiceId: string | null): number {
  const entry = voiceId ? readRtfProfile()[voiceId] : undefined;
  return entry && entry.rtf <= FAST_VOICE_RTF ? CHUNK_CAP_CHARS : 0;
}

/** A speed as a menu shows it: one decimal when needed, then "x". */
export function speedLabel(speed: number): string {
  return `${Number.isInteger(speed) ? String(speed) : String(Math.round(speed * 10) / 10)}x`;
}
