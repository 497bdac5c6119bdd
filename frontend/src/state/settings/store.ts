// The one structured preference store. Everything else in local storage is a single-value key
// (see keys.ts) that its own screen reads and writes.
import { writable, derived, type Readable } from 'svelte/store';

export const SETTINGS_KEY = 'vellumly-settings-v1';
export const SETTINGS_CORRUPT_KEY = 'vellumly-settings-v1-corrupt';

export type SettingsObject = Record<string, unknown>;

// Local storage can be missing or throw on access (privacy modes, quota); every caller goes
// through these so a broken storage only costs persistence, never the page.
export function safeStorage(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}

export function readKey(key: string, storage: Storage | null = safeStorage()): string | null {
  try {
    return storage?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function writeKey(key: string, value: string | null, storage: Storage | null = safeStorage()): void {
  try {
    if (value === null) storage?.removeItem(key);
    else storage?.setItem(key, value);
  } catch {
    // The value stays in memory for this session.
  }
}

function isPlainObject(v: unknown): v is SettingsObject {
  return typeof v === 'object' && v !== null && !Array.isArray(v) && Object.getPrototypeOf(v) === Object.prototype;
}

// A value that is not a JSON object is kept aside under the corrupt key (so a user can still
// recover it by hand) instead of being thrown away or crashing every reader.
export function loadSettings(storage: Storage | null): SettingsObject {
  let raw: string | null;
  try {
    raw = storage ? storage.getItem(SETTINGS_KEY) : null;
  } catch {
    return {};
  }
  if (raw === null) return {};
  let parsed: unknown;
  try {
    parsed = JSON.parse(raw);
  } catch {
    parsed = undefined;
  }
  if (isPlainObject(parsed)) return parsed;
  writeKey(SETTINGS_CORRUPT_KEY, raw, storage);
  writeKey(SETTINGS_KEY, null, storage);
  return {};
}

export interface SettingsStore extends Readable<SettingsObject> {
  get<T>(key: string, fallback: T): T;
  set(key: string, value: unknown): void;
  remove(key: string): void;
  observe<T>(key: string, fallback: T): Readable<T>;
}

export function createSettingsStore(storage: Storage | null): SettingsStore {
  let current = loadSettings(storage);
  const whole = writable<SettingsObject>(current);
  const persist = (next: SettingsObject) => {
    current = next;
    writeKey(SETTINGS_KEY, JSON.stringify(next), storage);
    whole.set(next);
  };
  return {
    subscribe: whole.subscribe,
    get<T>(key: string, fallback: T): T {
      return Object.prototype.hasOwnProperty.call(current, key) ? (current[key] as T) : fallback;
    },
    set(key: string, value: unknown) {
      const next = { ...current };
      if (value === undefined) delete next[key];
      else next[key] = value;
      persist(next);
    },
    remove(key: string) {
      const next = { ...current };
      delete next[key];
      persist(next);
    },
    observe<T>(key: string, fallback: T): Readable<T> {
      return derived(whole, (s) => (Object.prototype.hasOwnProperty.call(s, key) ? (s[key] as T) : fallback));
    },
  };
}

// The page's store, read once when the front end loads.
export const settings: SettingsStore = createSettingsStore(safeStorage());
