// The semantic index of the library: notes cut into chunks, embedded and kept up to date.
import { engine, files, semanticIndex } from '../../base/bridge/clients';
import type { RagHit, RagItem } from '../../base/model';

export const EMBEDDING_MODEL_ID = 'embeddinggemma-300M-Q8_0-p2';
export const CHUNK_FORMAT_VERSION = 1;
export const DOC_PREFIX = 'title: none | text: ';
export const QUERY_PREFIX = 'task: search result | query: ';
export const EMBED_BATCH = 16;
export const DEFAULT_K = 6;
export const DEFAULT_FLOOR = 1;
/** Character and token limits of one chunk. */
export const CHUNK = { maxChars: 2000, maxTokens: 1600, joinLimit: 1200, prefixTokens: 5, halfWindow: 0.5 };

export interface Chunk {
  ord: number;
  text: string;
  startOffset: number;
  endOffset: number;
}

export const noteHash = (contentSha: string): string => `${CHUNK_FORMAT_VERSION}:${EMBEDDING_MODEL_ID}:${contentSha}`;

const charCost = (code: number): number => (code < 128 ? 0.25 : 1);

export function estimateTokens(text: string): number {
  let n = 0;
  for (let i = 0; i < text.length; i++) n += charCost(text.charCodeAt(i));
  return Math.ceil(n);
}

const isSpace = (text: string, i: number): boolean => /\s/.test(text.charAt(i));

type Span = { text: string; start: number; end: number };

function trimmed(text: string, start: number, end: number): Span | null {
  let s = start;
  let e = end;
  while (s < e && isSpace(text, s)) s++;
  while (e > s && isSpace(text, e - 1)) e--;
  return s < e ? { text: text.slice(s, e), start: s, end: e } : null;
}

function paragraphs(text: string): Span[] {
  const out: Span[] = [];
  const gap = /\n\s*\n/g;
  let from = 0;
  for (let m = gap.exec(text); m; m = gap.exec(text)) {
    const p = trimmed(text, from, m.index);
    if (p) out.push(p);
    from = m.index + m[0].length;
  }
  const last = trimmed(text, from, text.length);
  if (last) out.push(last);
  return out;
}

function windowLength(text: string, from: number, end: number): number {
  let running = CHUNK.prefixTokens;
  let n = 0;
  while (from + n < end && n < CHUNK.maxChars) {
    running += charCost(text.charCodeAt(from + n));
    if (running > CHUNK.maxTokens) break;
    n++;
  }
  return Math.max(1, n);
}

function windows(text: string, p: Span): Span[] {
  const out: Span[] = [];
  let i = p.start;
  while (i < p.end) {
    const a = windowLength(text, i, p.end);
    let cut: number;
    if (p.end - i <= a) cut = p.end - i;
    else {
      const space = text.lastIndexOf(' ', i + a) - i;
      cut = space < a * CHUNK.halfWindow ? a : space;
    }
    const piece = trimmed(text, i, i + cut);
    if (piece) out.push(piece);
    i += cut;
    while (i < p.end && isSpace(text, i)) i++;
  }
  return out;
}

/** Cuts a note into chunks with the character offsets of each in the note. */
export function chunkNote(text: string): Chunk[] {
  const spans: Span[] = [];
  let open: Span | null = null;
  const close = () => {
    if (open) spans.push(open);
    open = null;
  };
  for (const p of paragraphs(text)) {
    if (p.text.length > CHUNK.maxChars || estimateTokens(p.text) + CHUNK.prefixTokens > CHUNK.maxTokens) {
      close();
      spans.push(...windows(text, p));
      continue;
    }
    const current: Span | null = open;
    if (current && current.text.length + p.text.length + 2 > CHUNK.joinLimit) close();
    if (open) {
      const o: Span = open;
      open = { text: `${o.text}\n\n${p.text}`, start: o.start, end: p.end };
    } else open = { ...p };
  }
  close();
  return spans.map((s, ord) => ({ ord, text: s.text, startOffset: s.start, endOffset: s.end }));
}

export interface IndexResult {
  chunks: number;
  docs: number;
  skipped: string[];
  alreadyRunning: boolean;
}

async function embedChunks(modelPath: string, chunks: Chunk[]): Promise<(number[] | null)[]> {
  const vectors: (number[] | null)[] = [];
  for (let i = 0; i < chunks.length; i += EMBED_BATCH) {
    const batch = chunks.slice(i, i + EMBED_BATCH);
    const answer = await engine.embed(
      modelPath,
      batch.map((c) => DOC_PREFIX + c.text),
    );
    batch.forEach((_, j) => {
      const v = answer?.[j];
      vectors.push(Array.isArray(v) && v.length > 0 ? v : null);
    });
  }
  return vectors;
}

/**
 * Brings the index up to date with the library: embeds the notes whose content changed since
 * they were stored and forgets notes that are gone or empty. A note is stored whole or not at
 * all; one that lost a vector is listed as skipped and tried again next run.
 */
export async function indexVault(
  roots: string[],
  modelPath: string,
  onProgress?: (done: number, total: number) => void,
  signal?: AbortSignal,
): Promise<IndexResult> {
  if (roots.length === 0) return { ...(await semanticIndex.status()), skipped: [], alreadyRunning: false };
  if (!(await semanticIndex.tryBeginIndex())) {
    console.info('indexVault: another index run is already in progress');
    return { ...(await semanticIndex.status()), skipped: [], alreadyRunning: true };
  }
  const skipped: string[] = [];
  try {
    const probe = await engine.embed(modelPath, ['x']);
    const dim = probe?.[0]?.length ?? 0;
    if (!dim) throw new Error('Embedding probe returned no vector; indexing aborted.');
    await semanticIndex.ensureIdentity(EMBEDDING_MODEL_ID, dim);

    const listed = new Map<string, string>();
    for (const root of roots) {
      const listing = await files.markdownListing(root);
      const unread = (listing as { skipped?: unknown }).skipped;
      if (Array.isArray(unread)) skipped.push(...unread.map(String));
      for (const e of listing.entries) if (!listed.has(e.path)) listed.set(e.path, e.content_sha);
    }
    const stored = new Map((await semanticIndex.listHashes()).map((h) => [h.path, h.hash]));
    const changed = [...listed].filter(([path, sha]) => stored.get(path) !== noteHash(sha));
    const removed = [...stored.keys()].filter((p) => !listed.has(p));
    if (removed.length) await semanticIndex.deletePaths(removed);

    // The next note is read while this one is embedded: reading runs on the command thread and
    // embedding on a worker, so the two overlap instead of taking turns.
    const read = (i: number) => {
      const entry = changed[i];
      if (!entry) return null;
      const text = files.readMarkdown(entry[0]).then((f) => f.content);
      text.catch(() => {}); // awaited below; a run that stops first must not leave it unhandled
      return text;
    };
    let next = read(0);
    let done = 0;
    for (let i = 0; i < changed.length; i++) {
      if (signal?.aborted) break;
      const [path, sha] = changed[i] as [string, string];
      const reading = next;
      next = read(i + 1);
      let text: string;
      try {
        text = (await reading) ?? '';
      } catch (e) {
        console.error(`indexVault: ${path} could not be read:`, e);
        skipped.push(path);
        onProgress?.(++done, changed.length);
        continue;
      }
      const chunks = chunkNote(text);
      if (chunks.length === 0) {
        // An emptied note must stop answering with the text it used to hold.
        if (stored.has(path)) await semanticIndex.deletePaths([path]);
      } else {
        const vectors = await embedChunks(modelPath, chunks);
        if (vectors.every((v) => v !== null)) {
          const items: RagItem[] = chunks.map((c, i) => ({ ...c, embedding: vectors[i] as number[] }));
          await semanticIndex.upsert(path, items, noteHash(sha));
        } else skipped.push(path);
      }
      onProgress?.(++done, changed.length);
    }
  } finally {
    await semanticIndex.rebuildNoteVectors().catch((e) => console.error('Note vectors rebuild failed:', e));
    await semanticIndex.endIndex().catch((e) => console.error('Releasing the index lock failed:', e));
  }
  return { ...(await semanticIndex.status()), skipped, alreadyRunning: false };
}

export type Passage = Pick<RagHit, 'path' | 'text' | 'startOffset' | 'endOffset' | 'distance'>;

/** The passages nearest to a question; at least the nearest one when anything is indexed. */
export async function retrieveNotePassages(question: string, modelPath: string, k = DEFAULT_K, floor = DEFAULT_FLOOR): Promise<Passage[]> {
  const vector = (await engine.embed(modelPath, [QUERY_PREFIX + question]))?.[0];
  if (!Array.isArray(vector) || vector.length === 0) return [];
  const rows = await semanticIndex.query(vector, k);
  const near = rows.filter((r) => r.distance !== null && r.distance <= floor);
  const kept = near.length ? near : rows.slice(0, 1);
  return kept.map((r) => ({ path: r.path, text: r.text, startOffset: r.startOffset, endOffset: r.endOffset, distance: r.distance }));
}

export const ragStatus = () => semanticIndex.status();
export const ragClear = () => semanticIndex.clear();
export const vectorsSimilar = (path: string, floor: number, limit: number) => semanticIndex.similar(path, floor, limit);
export const vectorsAllPairs = (floor: number) => semanticIndex.allPairs(floor);
export const vectorsTopChunkPair = (pathA: string, pathB: string) => semanticIndex.topChunkPair(pathA, pathB);
