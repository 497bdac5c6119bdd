// Keeping the tab list, and the unsaved text in it, across reloads without costing keystrokes.
// The list is written after a quiet moment (or at the latest after a longer wait while typing goes
// on), not on every change. Texts too big for local storage go to IndexedDB, and the list holds a
// reference to them; only texts that changed since the last write are written again. When storage
// refuses a write the user is told once, and the text stays in memory.
import { parseStored, readTabsState, storedTabsState, type LoadedTabs, type Tab } from './tabs';
import type { EditorState } from '../../base/model';
import { readKey, safeStorage } from '../settings/store';
import { exceedsUtf8Bytes } from './modes';

/** Quiet time after the last change before the tab list is written. */
export const TAB_STATE_QUIET_MS = 500;
/**
 * Longest a change waits while changes keep coming: typed text reaches the editors' note within
 * half a second, and storage within a second of the key, should the page end abruptly.
 */
export const TAB_STATE_MAX_WAIT_MS = 300;
/** Texts larger than this (in UTF-8 bytes) are kept in IndexedDB. */
export const LARGE_TAB_TEXT_BYTES = 64 * 1024;
export const TAB_TEXTS_DATABASE = 'vellumly';
export const TAB_TEXTS_STORE = 'tab-texts';
export const STORAGE_FAILED_TEXT = 'Vellumly could not keep your unsaved text in browser storage. Save your notes.';

export type TextField = 'content' | 'savedContent';
export type TextKey = [string, TextField];

/** What a stored tab holds in place of a large text. */
export interface TextRef {
  store: typeof TAB_TEXTS_STORE;
  key: TextKey;
}

/** Where large texts live; IndexedDB in the page, a map in tests. */
export interface TextStore {
  put(entries: [TextKey, string][]): Promise<void>;
  get(keys: TextKey[]): Promise<Map<string, string>>;
  delete(keys: TextKey[]): Promise<void>;
}

export const keyName = (key: TextKey) => `${key[0]}\u0000${key[1]}`;

function isTextRef(v: unknown): v is TextRef {
  if (typeof v !== 'object' || v === null) return false;
  const r = v as Partial<TextRef>;
  return r.store === TAB_TEXTS_STORE && Array.isArray(r.key) && typeof r.key[0] === 'string' && (r.key[1] === 'content' || r.key[1] === 'savedContent');
}

export interface Snapshot {
  tabs: readonly Tab[];
  activeTabId: string | null;
  editorStates: ReadonlyMap<string, EditorState>;
}

export interface TabStoreOptions {
  key: string;
  texts: TextStore | null;
  storage?: Storage | null;
  quietMs?: number;
  maxWaitMs?: number;
  /** Called once, the first time a write fails. */
  onFailure: () => void;
}

export class TabStore {
  private timer: ReturnType<typeof setTimeout> | null = null;
  private firstPending = 0;
  private snapshot: (() => Snapshot) | null = null;
  /** The large texts IndexedDB holds, by key, as last written there. */
  private readonly written = new Map<string, string>();
  private failed = false;
  /** Writes run one after the other so an older list never lands after a newer one. */
  private chain: Promise<void> = Promise.resolve();
  private inFlight = 0;
  /** Order of the lists handed out, and of the newest one written. */
  private seq = 0;
  private lastWritten = 0;

  constructor(private readonly options: TabStoreOptions) {}

  private get storage(): Storage | null {
    return this.options.storage === undefined ? safeStorage() : this.options.storage;
  }

  /** Asks for a write once changes settle. */
  schedule(snapshot: () => Snapshot): void {
    this.snapshot = snapshot;
    const now = Date.now();
    if (this.timer) clearTimeout(this.timer);
    else this.firstPending = now;
    const maxWait = this.options.maxWaitMs ?? TAB_STATE_MAX_WAIT_MS;
    const wait = Math.min(this.options.quietMs ?? TAB_STATE_QUIET_MS, Math.max(0, this.firstPending + maxWait - now));
    this.timer = setTimeout(() => {
      this.timer = null;
      void this.flush();
    }, wait);
  }

  get pending(): boolean {
    return this.timer !== null;
  }

  /**
   * Writes now; resolves when the list and its texts are stored (or failed). `leaving`: the page
   * is going away and may never run later work, so the list is written at once, after the texts
   * have been handed to IndexedDB rather than after they landed.
   */
  flush(leaving = false): Promise<void> {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    const take = this.snapshot;
    this.snapshot = null;
    if (!take) return this.chain;
    const { tabs, activeTabId, editorStates } = take();
    const state = storedTabsState(tabs, activeTabId, editorStates);
    const puts: [TextKey, string][] = [];
    const kept = new Set<string>();
    for (const tab of state.tabs) {
      if (tab.kind !== 'note' || !this.options.texts) continue;
      for (const field of ['content', 'savedContent'] as const) {
        const text = tab[field];
        if (typeof text !== 'string' || !exceedsUtf8Bytes(text, LARGE_TAB_TEXT_BYTES)) continue;
        const key: TextKey = [tab.id, field];
        const name = keyName(key);
        kept.add(name);
        if (this.written.get(name) !== text) puts.push([key, text]);
        const ref: TextRef = { store: TAB_TEXTS_STORE, key };
        (tab as unknown as Record<TextField, unknown>)[field] = ref;
      }
    }
    const record = JSON.stringify(state);
    const stale = [...this.written.keys()].filter((k) => !kept.has(k));
    const seq = ++this.seq;
    if (leaving) {
      // IndexedDB may not finish once the page is gone: texts not yet there also go into the
      // list itself when local storage has room for them.
      if (puts.length > 0 && this.options.texts) {
        this.options.texts.put(puts).then(
          () => puts.forEach(([key, text]) => this.written.set(keyName(key), text)),
          (e) => this.fail(e),
        );
        const changed = new Map(puts.map(([key, text]) => [keyName(key), text]));
        const inline = JSON.stringify(state, (name, value) =>
          value && typeof value === 'object' && isTextRef(value) ? (changed.get(keyName(value.key)) ?? value) : value,
        );
        if (this.writeRecord(inline, stale, seq, false)) return this.chain;
      }
      this.writeRecord(record, stale, seq);
      return this.chain;
    }
    // With nothing for IndexedDB and nothing in flight the list is written at once.
    if (puts.length === 0 && this.inFlight === 0) {
      this.writeRecord(record, stale, seq);
      return this.chain;
    }
    this.inFlight++;
    this.chain = this.chain.then(() => this.write(record, puts, stale, seq)).finally(() => this.inFlight--);
    return this.chain;
  }

  private async write(record: string, puts: [TextKey, string][], stale: string[], seq: number): Promise<void> {
    const texts = this.options.texts;
    if (texts && puts.length > 0) {
      try {
        await texts.put(puts);
        for (const [key, text] of puts) this.written.set(keyName(key), text);
      } catch (e) {
        // The old list stays: it still points at texts that are there.
        this.fail(e);
        return;
      }
    }
    this.writeRecord(record, stale, seq);
  }

  /** Writes the list unless a newer one was written already; false when storage refused it. */
  private writeRecord(record: string, stale: string[], seq: number, report = true): boolean {
    if (seq < this.lastWritten) return true;
    const storage = this.storage;
    try {
      if (!storage) throw new Error('no local storage');
      storage.setItem(this.options.key, record);
    } catch (e) {
      if (report) this.fail(e);
      return false;
    }
    this.lastWritten = seq;
    const texts = this.options.texts;
    if (texts && stale.length > 0) {
      const keys = stale.map((name) => name.split('\u0000') as TextKey);
      for (const name of stale) this.written.delete(name);
      texts.delete(keys).catch(() => {});
    }
    return true;
  }

  private fail(e: unknown): void {
    console.error('Storing the tabs failed:', e);
    if (this.failed) return;
    this.failed = true;
    this.options.onFailure();
  }

  /** Reads the stored tabs, with their large texts fetched back. */
  async load(): Promise<LoadedTabs | null> {
    const parsed = parseStored(readKey(this.options.key, this.storage));
    if (parsed === null) return null;
    const entries = typeof parsed === 'object' && parsed !== null && Array.isArray((parsed as { tabs?: unknown }).tabs)
      ? ((parsed as { tabs: unknown[] }).tabs.filter((t) => typeof t === 'object' && t !== null) as Record<string, unknown>[])
      : [];
    const refs = entries.flatMap((t) => [t.content, t.savedContent].filter(isTextRef));
    let found = new Map<string, string>();
    if (refs.length > 0 && this.options.texts) {
      try {
        found = await this.options.texts.get(refs.map((r) => r.key));
      } catch (e) {
        console.error('Reading the stored tab texts failed:', e);
      }
    }
    for (const [name, text] of found) this.written.set(name, text);
    for (const tab of entries) {
      const content = isTextRef(tab.content) ? found.get(keyName(tab.content.key)) : tab.content;
      const saved = isTextRef(tab.savedContent) ? found.get(keyName(tab.savedContent.key)) : tab.savedContent;
      // A text that could not be read back must not stand in as the user's text: the tab then
      // shows its file as it is on disk.
      if (content === undefined) {
        tab.content = '';
        tab.isUnsaved = false;
      } else tab.content = content;
      tab.savedContent = saved ?? '';
      if (saved === undefined) tab.savedUnknown = true;
    }
    return readTabsState(parsed);
  }
}

/** The large-text store in IndexedDB: database "vellumly", store "tab-texts", keyed by [tab id, field]. */
export function indexedDbTexts(factory: IDBFactory | undefined = globalThis.indexedDB): TextStore | null {
  if (!factory) return null;
  let opening: Promise<IDBDatabase> | null = null;
  const open = () =>
    (opening ??= new Promise<IDBDatabase>((resolve, reject) => {
      const request = factory.open(TAB_TEXTS_DATABASE, 1);
      request.onupgradeneeded = () => {
        if (!request.result.objectStoreNames.contains(TAB_TEXTS_STORE)) request.result.createObjectStore(TAB_TEXTS_STORE);
      };
      request.onsuccess = () => resolve(request.result);
      request.onerror = () => {
        opening = null;
        reject(request.error ?? new Error('IndexedDB could not be opened'));
      };
    }));
  const run = async (mode: IDBTransactionMode, work: (store: IDBObjectStore) => void): Promise<void> => {
    const db = await open();
    await new Promise<void>((resolve, reject) => {
      const tx = db.transaction(TAB_TEXTS_STORE, mode);
      work(tx.objectStore(TAB_TEXTS_STORE));
      tx.oncomplete = () => resolve();
      tx.onerror = () => reject(tx.error ?? new Error('IndexedDB write failed'));
      tx.onabort = () => reject(tx.error ?? new Error('IndexedDB write aborted'));
    });
  };
  return {
    put: (entries) => run('readwrite', (store) => entries.forEach(([key, text]) => store.put(text, key))),
    delete: (keys) => run('readwrite', (store) => keys.forEach((key) => store.delete(key))),
    async get(keys) {
      const out = new Map<string, string>();
      await run('readonly', (store) => {
        for (const key of keys) {
          const request = store.get(key);
          request.onsuccess = () => {
            if (typeof request.result === 'string') out.set(keyName(key), request.result);
          };
        }
      });
      return out;
    },
  };
}
