import { beforeEach, describe, expect, it, vi } from 'vitest';
import { indexVault, noteHash, retrieveNotePassages } from './semantic';

// A small semantic back end in memory: the notes of the library, the stored hashes and a log of
// the commands in the order they came.
let notes: Record<string, string>;
let stored: Record<string, string>;
let calls: [string, Record<string, unknown>][];
let lockFree: boolean;
let dropVectorFor: string | null;
let failUpsert = false;
let queryRows: { path: string; ord: number; text: string; distance: number | null; startOffset: number | null; endOffset: number | null }[];

const sha = (text: string) => `sha-${text.length}-${text.slice(0, 8)}`;

function command(name: string, args: Record<string, unknown>): unknown {
  calls.push([name, args]);
  switch (name) {
    case 'rag_try_begin_index':
      return lockFree;
    case 'rag_end_index':
    case 'note_vectors_rebuild':
    case 'rag_ensure_identity':
      return null;
    case 'rag_status':
      return { chunks: Object.keys(stored).length * 10, docs: Object.keys(stored).length };
    case 'embed_texts':
      return (args.texts as string[]).map((t) => (dropVectorFor && t.includes(dropVectorFor) ? [] : [t.length, 1, 0]));
    case 'list_markdown_listing':
      return { entries: Object.entries(notes).filter(([p]) => p.startsWith(args.root as string)).map(([path, text]) => ({ path, content_sha: sha(text), modified_ms: 0 })), skipped: 0 };
    case 'rag_list_hashes':
      return Object.entries(stored).map(([path, hash]) => ({ path, hash }));
    case 'rag_delete_paths':
      for (const p of args.paths as string[]) delete stored[p];
      return null;
    case 'read_markdown_file':
      return { content: notes[args.path as string] };
    case 'rag_upsert':
      if (failUpsert) throw new Error('disk full');
      stored[args.path as string] = args.hash as string;
      return null;
    case 'rag_query':
      return queryRows;
  }
  throw new Error(`unexpected ${name}`);
}

vi.mock('../../base/bridge', () => ({
  invoke: (name: string, args: Record<string, unknown>) => {
    try {
      return Promise.resolve(command(name, args));
    } catch (e) {
      return Promise.reject(e);
    }
  },
  errorText: String,
  Channel: class {},
  listenEvent: () => Promise.resolve(() => {}),
}));

const names = () => calls.map(([n]) => n);

beforeEach(() => {
  notes = {};
  stored = {};
  calls = [];
  lockFree = true;
  dropVectorFor = null;
  queryRows = [];
});

describe('indexVault', () => {
  it('embeds only changed notes, forgets removed ones, and keeps the order of its commands', async () => {
    notes = { '/lib/a.md': 'alpha', '/lib/b.md': 'beta', '/two/a.md': 'not again', '/two/c.md': 'gamma' };
    stored = { '/lib/a.md': noteHash(sha('alpha')), '/lib/gone.md': 'x' };
    const progress: [number, number][] = [];
    const result = await indexVault(['/lib', '/two', '/lib'], '/m/embed.gguf', (d, t) => progress.push([d, t]));
    expect(result).toMatchObject({ skipped: [], alreadyRunning: false, docs: 4 });
    expect(names()).toEqual([
      'rag_try_begin_index',
      'embed_texts',
      'rag_ensure_identity',
      'list_markdown_listing',
      'list_markdown_listing',
      'list_markdown_listing',
      'rag_list_hashes',
      'rag_delete_paths',
      // Each note after the first is read while the one before it is embedded.
      'read_markdown_file',
      'read_markdown_file',
      'embed_texts',
      'rag_upsert',
      'read_markdown_file',
      'embed_texts',
      'rag_upsert',
      'embed_texts',
      'rag_upsert',
      'note_vectors_rebuild',
      'rag_end_index',
      'rag_status',
    ]);
    expect(calls[2]?.[1]).toEqual({ modelId: 'embeddinggemma-300M-Q8_0-p2', dim: 3 });
    expect(calls[7]?.[1]).toEqual({ paths: ['/lib/gone.md'] });
    expect(calls[8]?.[1]).toEqual({ path: '/lib/b.md' });
    expect(calls[10]?.[1].texts).toEqual(['title: none | text: beta']);
    expect(calls[11]?.[1]).toMatchObject({ path: '/lib/b.md', hash: `1:embeddinggemma-300M-Q8_0-p2:${sha('beta')}` });
    expect(progress).toEqual([
      [1, 3],
      [2, 3],
      [3, 3],
    ]);
  });

  it('stores nothing of a note that lost a vector, lists it as skipped and retries it next run', async () => {
    notes = { '/lib/big.md': ['one', 'two', 'three', 'four'].map((w) => `${w} ${'z'.repeat(900)}`).join('\n\n') };
    dropVectorFor = 'three';
    const first = await indexVault(['/lib'], '/m/e.gguf');
    expect(first.skipped).toEqual(['/lib/big.md']);
    expect(names()).not.toContain('rag_upsert');
    expect(calls.filter(([n]) => n === 'embed_texts').at(-1)?.[1].texts).toHaveLength(4);
    dropVectorFor = null;
    calls = [];
    expect((await indexVault(['/lib'], '/m/e.gguf')).skipped).toEqual([]);
    expect(names()).toContain('rag_upsert');
  });

  it('removes a note that was emptied, so its old text no longer answers', async () => {
    notes = { '/lib/a.md': '  \n\n ' };
    stored = { '/lib/a.md': noteHash('old') };
    await indexVault(['/lib'], '/m/e.gguf');
    expect(calls.filter(([n]) => n === 'rag_delete_paths').map(([, a]) => a)).toEqual([{ paths: ['/lib/a.md'] }]);
    expect(stored).toEqual({});
  });

  it('embeds in batches of 16 chunks', async () => {
    notes = { '/lib/long.md': Array.from({ length: 20 }, (_, i) => `${i} ${'w'.repeat(1100)}`).join('\n\n') };
    await indexVault(['/lib'], '/m/e.gguf');
    expect(calls.filter(([n]) => n === 'embed_texts').map(([, a]) => (a.texts as string[]).length)).toEqual([1, 16, 4]);
  });

  it('skips a note it cannot read and indexes the rest', async () => {
    notes = { '/lib/a.md': 'alpha', '/lib/b.md': 'beta', '/lib/c.md': 'gamma' };
    notes = new Proxy(notes, {
      get: (t, p) => {
        if (p === '/lib/b.md' && calls.at(-1)?.[0] === 'read_markdown_file') throw new Error('read failed');
        return Reflect.get(t, p);
      },
    });
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const progress: number[] = [];
    const result = await indexVault(['/lib'], '/m/e.gguf', (d) => progress.push(d));
    error.mockRestore();
    expect(result.skipped).toEqual(['/lib/b.md']);
    expect(Object.keys(stored).sort()).toEqual(['/lib/a.md', '/lib/c.md']);
    expect(progress).toEqual([1, 2, 3]);
  });

  it('releases the lock after a failure, and stops at once when another run holds it', async () => {
    notes = { '/lib/a.md': 'alpha' };
    failUpsert = true;
    await expect(indexVault(['/lib'], '/m/e.gguf')).rejects.toThrow('disk full');
    failUpsert = false;
    expect(names().slice(-2)).toEqual(['note_vectors_rebuild', 'rag_end_index']);
    calls = [];
    lockFree = false;
    const info = vi.spyOn(console, 'info').mockImplementation(() => {});
    expect(await indexVault(['/lib'], '/m/e.gguf')).toMatchObject({ alreadyRunning: true });
    expect(info).toHaveBeenCalledWith('indexVault: another index run is already in progress');
    expect(names()).toEqual(['rag_try_begin_index', 'rag_status']);
    calls = [];
    expect(await indexVault([], '/m/e.gguf')).toMatchObject({ alreadyRunning: false, skipped: [] });
    expect(names()).toEqual(['rag_status']);
  });

  it('stops between notes once aborted and keeps what it stored', async () => {
    notes = { '/lib/a.md': 'alpha', '/lib/b.md': 'beta' };
    const abort = new AbortController();
    await indexVault(['/lib'], '/m/e.gguf', () => abort.abort(), abort.signal);
    expect(Object.keys(stored)).toEqual(['/lib/a.md']);
    expect(names().at(-2)).toBe('rag_end_index');
  });
});

describe('retrieveNotePassages', () => {
  const row = (path: string, distance: number | null) => ({ path, ord: 0, text: path, distance, startOffset: 0, endOffset: 4 });
  it.each([
    ['keeps hits within the floor', [row('a', 0.2), row('b', 1), row('c', 1.3)], ['a', 'b']],
    ['keeps the nearest alone when all are far', [row('a', 1.2), row('b', 1.5)], ['a']],
    ['answers nothing for an empty index', [], []],
  ])('%s', async (_case, rows, paths) => {
    queryRows = rows;
    const hits = await retrieveNotePassages('why?', '/m/e.gguf');
    expect(hits.map((h) => h.path)).toEqual(paths);
    expect(calls[0]?.[1]).toEqual({ modelPath: '/m/e.gguf', texts: ['task: search result | query: why?'] });
    expect(calls[1]?.[1]).toMatchObject({ k: 6 });
  });
});
