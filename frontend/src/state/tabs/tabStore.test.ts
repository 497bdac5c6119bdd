// Storing the tab list: written once changes settle, large texts kept aside and written only when
// they changed, a refusing storage reported once, and a text that cannot be read back never
// standing in for the user's text.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { makeTab, type Tab } from './tabs';
import { LARGE_TAB_TEXT_BYTES, TabStore, keyName, type TextKey, type TextStore } from './tabStore';

class MemoryTexts implements TextStore {
  readonly map = new Map<string, string>();
  puts: string[] = [];
  failPut = false;
  async put(entries: [TextKey, string][]) {
    if (this.failPut) throw new Error('QuotaExceededError');
    for (const [key, text] of entries) {
      this.map.set(keyName(key), text);
      this.puts.push(keyName(key));
    }
  }
  async get(keys: TextKey[]) {
    const out = new Map<string, string>();
    for (const key of keys) {
      const text = this.map.get(keyName(key));
      if (text !== undefined) out.set(keyName(key), text);
    }
    return out;
  }
  async delete(keys: TextKey[]) {
    for (const key of keys) this.map.delete(keyName(key));
  }
}

class MemoryStorage {
  readonly data = new Map<string, string>();
  writes = 0;
  full = false;
  getItem(k: string) {
    return this.data.get(k) ?? null;
  }
  setItem(k: string, v: string) {
    if (this.full) throw new DOMException('full', 'QuotaExceededError');
    this.writes++;
    this.data.set(k, v);
  }
}

const KEY = 'vellumly-tabs-state';
const big = (c: string) => c.repeat(LARGE_TAB_TEXT_BYTES + 1);

function setup() {
  const texts = new MemoryTexts();
  const storage = new MemoryStorage();
  const failures: number[] = [];
  const store = new TabStore({ key: KEY, texts, storage: storage as unknown as Storage, quietMs: 50, maxWaitMs: 200, onFailure: () => failures.push(1) });
  return { texts, storage, failures, store };
}

function note(id: string, content: string, savedContent: string): Tab {
  const tab = makeTab('note', `${id}.md`, { path: `/n/${id}.md`, content });
  return { ...tab, id, savedContent, isUnsaved: content !== savedContent };
}

const snap = (tabs: Tab[]) => () => ({ tabs, activeTabId: tabs[0]?.id ?? null, editorStates: new Map() });

describe('the tab store', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('writes once after changes settle, and no later than the longest wait while they go on', async () => {
    const { storage, store } = setup();
    const tabs = [note('a', 'x', 'x')];
    store.schedule(snap(tabs));
    await vi.advanceTimersByTimeAsync(30);
    store.schedule(snap(tabs));
    await vi.advanceTimersByTimeAsync(30);
    expect(storage.writes).toBe(0);
    await vi.advanceTimersByTimeAsync(30);
    expect(storage.writes).toBe(1);
    // Steady typing every 40 ms: still written within the longest wait.
    for (let t = 0; t < 240; t += 40) {
      store.schedule(snap(tabs));
      await vi.advanceTimersByTimeAsync(40);
    }
    expect(storage.writes).toBe(2);
  });

  it('keeps large texts aside, writes them again only when they change, and reads them back', async () => {
    const { texts, storage, store } = setup();
    const a = note('a', big('m') + 'typed', big('m'));
    const small = note('b', 'short', 'short');
    store.schedule(snap([a, small]));
    await store.flush();
    const record = storage.getItem(KEY) as string;
    expect(record.length).toBeLessThan(1000);
    expect(JSON.parse(record).tabs[0].content).toEqual({ store: 'tab-texts', key: ['a', 'content'] });
    expect(texts.puts.sort()).toEqual([keyName(['a', 'content']), keyName(['a', 'savedContent'])]);

    texts.puts = [];
    a.content += '!';
    store.schedule(snap([a, small]));
    await store.flush();
    expect(texts.puts).toEqual([keyName(['a', 'content'])]);

    const loaded = await setupWith(texts, storage).load();
    expect(loaded?.tabs.map((t) => [t.id, t.content.length, t.savedContent.length, t.isUnsaved])).toEqual([
      ['a', a.content.length, a.savedContent.length, true],
      ['b', 5, 5, false],
    ]);
    expect(loaded?.savedUnknown.size).toBe(0);

    // Saved and closed: the texts kept aside are dropped.
    store.schedule(snap([small]));
    await store.flush();
    expect(texts.map.size).toBe(0);
  });

  it.each([
    ['local storage is full', (s: ReturnType<typeof setup>) => (s.storage.full = true)],
    ['IndexedDB refuses the text', (s: ReturnType<typeof setup>) => (s.texts.failPut = true)],
  ])('%s: reported once, and the last good list stays', async (_name, breakIt) => {
    const s = setup();
    const tabs = [note('a', big('x'), 'old')];
    s.store.schedule(snap([note('a', 'first', 'old')]));
    await s.store.flush();
    const good = s.storage.getItem(KEY);
    breakIt(s);
    for (let i = 0; i < 3; i++) {
      tabs[0]!.content += String(i);
      s.store.schedule(snap(tabs));
      await s.store.flush();
    }
    expect(s.failures).toEqual([1]);
    expect(s.storage.getItem(KEY)).toBe(good);
  });

  it('leaving the page: texts IndexedDB has not taken yet go into the list, and an older write never lands over it', async () => {
    const { texts, storage, store } = setup();
    const a = note('a', big('m'), big('m'));
    store.schedule(snap([a]));
    await store.flush();
    // IndexedDB stops answering: a normal write waits on it, the page is then left.
    const held: (() => void)[] = [];
    texts.put = (entries) =>
      new Promise<void>((r) =>
        held.push(() => {
          for (const [key, text] of entries) texts.map.set(keyName(key), text);
          r();
        }),
      );
    a.content += ' typed';
    a.isUnsaved = true;
    store.schedule(snap([a]));
    const waiting = store.flush();
    a.content += ' and more';
    store.schedule(snap([a]));
    // Written at once, while the earlier write still waits.
    void store.flush(true);
    await vi.advanceTimersByTimeAsync(0);
    for (const release of held) release();
    await waiting;
    const loaded = await setupWith(new MemoryTexts(), storage).load();
    expect(loaded?.tabs[0]?.content.endsWith(' typed and more')).toBe(true);
    expect(loaded?.tabs[0]?.isUnsaved).toBe(true);
  });

  it('a large text that cannot be read back leaves the tab showing its file, not an empty text', async () => {
    const { texts, storage, store } = setup();
    store.schedule(snap([note('a', big('u'), big('s'))]));
    await store.flush();
    texts.map.clear();
    const loaded = await setupWith(texts, storage).load();
    const tab = loaded?.tabs[0];
    expect([tab?.content, tab?.isUnsaved]).toEqual(['', false]);
    expect(loaded?.savedUnknown.has('a')).toBe(true);
  });
});

function setupWith(texts: TextStore, storage: MemoryStorage) {
  return new TabStore({ key: KEY, texts, storage: storage as unknown as Storage, onFailure: () => {} });
}
