import { statSync } from 'node:fs';
import { join } from 'node:path';
import { expect, openApp, test } from './backend';
import { invokeInPage, tryInPage } from './pages';

// Unit vectors of 4 floats; the query lies nearest to b.md's first chunk.
const items = {
  'notes/a.md': [
    { ord: 0, text: 'alpha one', embedding: [1, 0, 0, 0], startOffset: 0, endOffset: 9 },
    { ord: 1, text: 'alpha two', embedding: [0, 1, 0, 0], startOffset: 11, endOffset: 20 },
  ],
  'notes/b.md': [{ ord: 0, text: 'beta', embedding: [0.6, 0.8, 0, 0] }],
};

test('an indexing run from the page fills the semantic index, and queries and diagnostics see it', async ({ page, backend }) => {
  await openApp(page, backend.url);
  const call = <T>(name: string, args: Record<string, unknown> = {}) => invokeInPage<T>(page, name, args);

  // The run as the page makes it: lock, identity, hashes, one upsert per changed note, rebuild, unlock.
  expect(await call('rag_try_begin_index')).toBe(true);
  expect(await call('rag_try_begin_index')).toBe(false);
  await call('rag_ensure_identity', { modelId: 'test-model', dim: 4 });
  expect(await call('rag_list_hashes')).toEqual([]);
  for (const [path, chunks] of Object.entries(items)) {
    await call('rag_upsert', { path, items: chunks, hash: `1:test-model:${path}` });
  }
  expect(await call('note_vectors_rebuild')).toBe(2);
  await call('rag_end_index');
  expect(await call('rag_try_begin_index')).toBe(true);
  await call('rag_end_index');

  const hashes = await call<{ path: string; hash: string }[]>('rag_list_hashes');
  expect(hashes.map((h) => h.hash).sort()).toEqual(['1:test-model:notes/a.md', '1:test-model:notes/b.md']);
  expect(await call('rag_status')).toEqual({ chunks: 3, docs: 2 });

  const hits = await call<Record<string, unknown>[]>('rag_query', { embedding: [0.6, 0.8, 0, 0], k: 6 });
  expect(hits.map((h) => h.text)).toEqual(['beta', 'alpha two', 'alpha one']);
  expect(hits[0]).toEqual({ path: 'notes/b.md', ord: 0, text: 'beta', distance: 0, startOffset: null, endOffset: null });
  expect(Object.keys(hits[1])).toEqual(['path', 'ord', 'text', 'distance', 'startOffset', 'endOffset']);
  expect(hits[1]).toMatchObject({ path: 'notes/a.md', ord: 1, startOffset: 11, endOffset: 20 });
  expect(await call('rag_query', { embedding: [1, 0, 0], k: 6 })).toEqual([]);

  // a.md's note vector is the unit mean of [1,0,0,0] and [0,1,0,0].
  const similar = await call<{ path: string; score: number }[]>('vectors_similar', { path: 'notes/b.md', floor: 0.5, limit: 5 });
  expect(similar.map((s) => s.path)).toEqual(['notes/a.md']);
  expect(similar[0].score).toBeCloseTo(0.98995, 4);
  expect(await call('vectors_all_pairs', { floor: 0.99 })).toEqual([]);
  const pair = await call<{ textA: string; textB: string; score: number }>('vectors_top_chunk_pair', {
    pathA: 'notes/a.md',
    pathB: 'notes/b.md',
  });
  expect([pair.textA, pair.textB]).toEqual(['alpha two', 'beta']);
  expect(pair.score).toBeCloseTo(0.8, 5);

  const report = await call<string>('collect_diagnostics');
  expect(report).toContain('index_counts: notes=2 chunks=3\n');
  expect(statSync(join(backend.dataDir, 'vectors.db')).mode & 0o777).toBe(0o600);

  // The page sees the back end's own sentences.
  expect(await tryInPage(page, 'rag_ensure_identity', { modelId: 'test-model', dim: 0 })).toEqual({
    error: 'refusing to set index identity with dim 0',
  });
  const mismatch = await tryInPage(page, 'rag_upsert', {
    path: 'notes/a.md',
    items: [{ ord: 0, text: 'x', embedding: [1, 0] }],
    hash: 'other',
  });
  expect(String(mismatch.error)).toMatch(/^embedding dimension mismatch: /);
  expect(await call('rag_status')).toEqual({ chunks: 3, docs: 2 });
  await call('rag_clear');
  expect(await call('rag_status')).toEqual({ chunks: 0, docs: 0 });
});
