// Scoring the library: the six signals, clusters of near-identical notes, suggested collections
// and the contradiction check over similar passages.

import { noteQueries, savedViews, semanticIndex } from '../../base/bridge/clients';
import type { BrokenLink, NoteEntry, NotePair, NoteTag, SavedView } from '../../base/model';
import { parseViewDefinition } from '../views/definition';
import { readHealthPrefs, type HealthPrefs } from './prefs';

const DAY_MS = 86_400_000;
/** Notes not opened for this long count as unopened, whatever the thresholds say. */
export const UNOPENED_DAYS = 90;
export const COLLECTION_SIZE = { min: 4, max: 40 } as const;

export type SignalKey = 'brokenLinks' | 'orphans' | 'duplicates' | 'stale' | 'stubs' | 'unopened';

export const SIGNALS: ReadonlyArray<{ key: SignalKey; label: string; meaning: string }> = [
  { key: 'brokenLinks', label: 'Broken Links', meaning: 'Links pointing to notes that no longer exist.' },
  { key: 'orphans', label: 'Orphan Notes', meaning: 'Notes nothing else links to.' },
  { key: 'duplicates', label: 'Duplicates', meaning: 'Notes that say nearly the same thing.' },
  { key: 'stale', label: 'Stale Notes', meaning: 'Notes that have not been touched in a while.' },
  { key: 'stubs', label: 'Stub Notes', meaning: 'Notes that are too thin to be useful.' },
  { key: 'unopened', label: 'Unopened Notes', meaning: 'Notes you have not opened in months.' },
];

export interface SignalRow {
  path: string;
  title: string;
  detail?: string;
  key: string;
}

export interface CollectionSuggestion {
  hash: string;
  name: string;
  paths: string[];
}

export interface HealthReport {
  totalNotes: number;
  signals: Record<SignalKey, SignalRow[]>;
  affectedNotes: number;
  scorePercent: number;
  pairs: NotePair[];
  suggestions: CollectionSuggestion[];
  modelAbsent: boolean;
}

export interface HealthServices {
  noteCount(): Promise<number>;
  brokenLinks(): Promise<BrokenLink[]>;
  orphans(): Promise<NoteEntry[]>;
  stale(beforeMtime: number): Promise<NoteEntry[]>;
  stubs(maxWords: number): Promise<NoteEntry[]>;
  unopened(beforeTs: number): Promise<NoteEntry[]>;
  embeddingModelState(): Promise<string>;
  dismissedClusters(): Promise<string[]>;
  views(): Promise<SavedView[]>;
  allTags(): Promise<NoteTag[]>;
  allPairs(floor: number): Promise<NotePair[]>;
  titleFor(path: string): string;
}

const scoreOf = (p: NotePair) => p.score ?? -Infinity;

/** Groups of notes joined by pairs at or above `threshold`, largest first. */
export function clusterPairs(pairs: readonly NotePair[], threshold: number): string[][] {
  const parent = new Map<string, string>();
  const find = (x: string): string => {
    let root = x;
    while (parent.get(root) !== root) root = parent.get(root)!;
    for (let n = x; n !== root; ) {
      const next = parent.get(n)!;
      parent.set(n, root);
      n = next;
    }
    return root;
  };
  for (const p of pairs) {
    if (scoreOf(p) < threshold) continue;
    for (const x of [p.pathA, p.pathB]) if (!parent.has(x)) parent.set(x, x);
    const a = find(p.pathA);
    const b = find(p.pathB);
    if (a !== b) parent.set(a, b);
  }
  const groups = new Map<string, string[]>();
  for (const x of parent.keys()) {
    const r = find(x);
    const group = groups.get(r);
    if (group) group.push(x);
    else groups.set(r, [x]);
  }
  const byCodeUnit = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0);
  return [...groups.values()]
    .filter((g) => g.length > 1)
    .map((g) => g.sort(byCodeUnit))
    .sort((a, b) => b.length - a.length || byCodeUnit(a[0]!, b[0]!));
}

/** 32-bit FNV-1a over the sorted, line-joined paths, as eight hex digits. */
export function pathSetHash(paths: readonly string[]): string {
  const text = [...paths].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0)).join('\n');
  let h = 0x811c9dc5;
  for (let i = 0; i < text.length; i++) {
    h ^= text.charCodeAt(i);
    h = Math.imul(h, 16777619) >>> 0;
  }
  return h.toString(16).padStart(8, '0');
}

const NAME_STOP_WORDS = new Set(
  'the and for with notes note spec guide exam study practice overview part plan map faq test draft page file doc docs week daily'.split(' '),
);

const titleCase = (words: string[]) => words.map((w) => w.charAt(0).toUpperCase() + w.slice(1).toLowerCase()).join(' ');

/** The most frequent entries first; ties in code-unit order. */
function byFrequency(items: readonly string[]): string[] {
  const counts = new Map<string, number>();
  for (const i of items) counts.set(i, (counts.get(i) ?? 0) + 1);
  return [...counts.entries()].sort(([a, x], [b, y]) => y - x || (a < b ? -1 : a > b ? 1 : 0)).map(([k]) => k);
}

export function collectionName(paths: readonly string[], tagsByPath: ReadonlyMap<string, readonly string[]>): string {
  const tags = paths.flatMap((p) => tagsByPath.get(p) ?? []);
  if (tags.length > 0) {
    const top = byFrequency(tags)[0]!;
    return titleCase(top.split(/[^A-Za-z0-9]+/).filter((w) => w !== ''));
  }
  const words = paths.flatMap((p) => {
    const file = p.slice(Math.max(p.lastIndexOf('/'), p.lastIndexOf('\\')) + 1);
    const dot = file.lastIndexOf('.');
    const stem = dot > 0 ? file.slice(0, dot) : file;
    return (stem.match(/[A-Za-z0-9]+/g) ?? []).map((w) => w.toLowerCase()).filter((w) => w.length >= 4 && !NAME_STOP_WORDS.has(w));
  });
  if (words.length > 0) return titleCase(byFrequency(words).slice(0, 2));
  return 'Collection';
}

export function suggestCollections(o: {
  pairs: readonly NotePair[];
  floor: number;
  tagsByPath: ReadonlyMap<string, readonly string[]>;
  dismissedHashes: ReadonlySet<string>;
  existingViewPathSets: readonly (readonly string[])[];
}): CollectionSuggestion[] {
  const existing = new Set(o.existingViewPathSets.map(pathSetHash));
  const out: CollectionSuggestion[] = [];
  for (const paths of clusterPairs(o.pairs, o.floor)) {
    if (paths.length < COLLECTION_SIZE.min || paths.length > COLLECTION_SIZE.max) continue;
    const hash = pathSetHash(paths);
    if (o.dismissedHashes.has(hash) || existing.has(hash)) continue;
    out.push({ hash, name: collectionName(paths, o.tagsByPath), paths });
  }
  return out;
}

/** The definition a suggested collection is saved as. */
export function collectionViewDefinition(s: CollectionSuggestion) {
  return {
    version: 1,
    name: s.name,
    type: 'table',
    filters: [{ kind: 'noteList', paths: s.paths }],
    match: 'all',
    sort: { key: 'title', direction: 'asc' },
    columns: [],
  };
}

export function contradictionCandidates(pairs: readonly NotePair[], floor: number, ceiling: number): NotePair[] {
  return pairs.filter((p) => scoreOf(p) >= floor && scoreOf(p) < ceiling).sort((a, b) => scoreOf(b) - scoreOf(a));
}

const SIGNAL_KEYS = SIGNALS.map((sig) => sig.key);

interface BrokenLinkRows {
  rows: SignalRow[];
  /** Every source path once. */
  sources: Iterable<string>;
}

const brokenLinkRow = (source: string, title: string, target: string): SignalRow => ({
  path: source,
  title,
  detail: `links to "${target}"`,
  key: `${source}|${target}`,
});

/**
 * One row per distinct source and target, in the order given. A library can hold tens of
 * thousands of broken links, so each source's title is taken once and no key is joined to find
 * repeats. The index answers sorted by source, then target, where repeats sit side by side and
 * one comparison finds them; any other order is handled by the general walk.
 */
function brokenLinkRows(links: readonly BrokenLink[], titleFor: (path: string) => string): BrokenLinkRows {
  return sortedBrokenLinkRows(links, titleFor) ?? anyOrderBrokenLinkRows(links, titleFor);
}

/** None as soon as the links turn out not to be in ascending order. */
function sortedBrokenLinkRows(links: readonly BrokenLink[], titleFor: (path: string) => string): BrokenLinkRows | null {
  const rows: SignalRow[] = [];
  const sources: string[] = [];
  let source: string | undefined;
  let title = '';
  let previous = '';
  for (const b of links) {
    if (b.sourcePath !== source) {
      if (source !== undefined && !(b.sourcePath > source)) return null;
      source = b.sourcePath;
      title = titleFor(source);
      sources.push(source);
    } else if (b.target === previous) {
      continue;
    } else if (!(b.target > previous)) {
      return null;
    }
    previous = b.target;
    rows.push(brokenLinkRow(source, title, b.target));
  }
  return { rows, sources };
}

function anyOrderBrokenLinkRows(links: readonly BrokenLink[], titleFor: (path: string) => string): BrokenLinkRows {
  const bySource = new Map<string, { title: string; targets: Set<string> }>();
  const rows: SignalRow[] = [];
  for (const b of links) {
    let seen = bySource.get(b.sourcePath);
    if (!seen) {
      seen = { title: titleFor(b.sourcePath), targets: new Set() };
      bySource.set(b.sourcePath, seen);
    }
    if (seen.targets.has(b.target)) continue;
    seen.targets.add(b.target);
    rows.push(brokenLinkRow(b.sourcePath, seen.title, b.target));
  }
  return { rows, sources: bySource.keys() };
}

function noteListPathSets(views: readonly SavedView[]): string[][] {
  const sets: string[][] = [];
  for (const v of views) {
    try {
      for (const f of parseViewDefinition(v.definitionJson).filters) if (f.kind === 'noteList') sets.push(f.paths);
    } catch {
      // A view that does not open cannot hide a suggestion.
    }
  }
  return sets;
}

export async function scanHealth(s: HealthServices, now: number, prefs: HealthPrefs = readHealthPrefs()): Promise<HealthReport> {
  const [totalNotes, brokenLinks, orphans, stale, stubs, unopened, modelState] = await Promise.all([
    s.noteCount(),
    s.brokenLinks(),
    s.orphans(),
    s.stale(now - prefs.staleDays * DAY_MS),
    s.stubs(prefs.stubWords),
    s.unopened(now - UNOPENED_DAYS * DAY_MS),
    s.embeddingModelState(),
  ]);
  const modelAbsent = modelState !== 'installed';
  let pairs: NotePair[] = [];
  let clusters: string[][] = [];
  let suggestions: CollectionSuggestion[] = [];
  if (!modelAbsent) {
    const [dismissed, views, tags] = await Promise.all([s.dismissedClusters(), s.views(), s.allTags()]);
    pairs = await s.allPairs(Math.min(prefs.dupCosine, prefs.collectionCosine, prefs.contradictionFloor));
    clusters = clusterPairs(pairs, prefs.dupCosine);
    const tagsByPath = new Map<string, string[]>();
    for (const t of tags) {
      const list = tagsByPath.get(t.path);
      if (list) list.push(t.tag);
      else tagsByPath.set(t.path, [t.tag]);
    }
    suggestions = suggestCollections({
      pairs,
      floor: prefs.collectionCosine,
      tagsByPath,
      dismissedHashes: new Set(dismissed),
      existingViewPathSets: noteListPathSets(views),
    });
  }
  const broken = brokenLinkRows(brokenLinks, s.titleFor);
  const plain = (rows: NoteEntry[]): SignalRow[] => rows.map((r) => ({ path: r.path, title: r.name, key: r.path }));
  const signals: Record<SignalKey, SignalRow[]> = {
    brokenLinks: broken.rows,
    orphans: plain(orphans),
    duplicates: clusters.flatMap((c) => c.map((path) => ({ path, title: s.titleFor(path), detail: `cluster of ${c.length}`, key: path }))),
    stale: plain(stale),
    stubs: plain(stubs),
    unopened: plain(unopened),
  };
  // Broken links are most of the rows in a large library; their sources are already distinct.
  const affectedPaths = new Set(broken.sources);
  for (const key of SIGNAL_KEYS) if (key !== 'brokenLinks') for (const r of signals[key]) affectedPaths.add(r.path);
  const affected = affectedPaths.size;
  return {
    totalNotes,
    signals,
    affectedNotes: affected,
    scorePercent: totalNotes === 0 ? 100 : Math.round((100 * (totalNotes - affected)) / totalNotes),
    pairs,
    suggestions,
    modelAbsent,
  };
}

// ---- Contradictions ---------------------------------------------------------------------------

export const CONTRADICTION_SYSTEM_PROMPT =
  'You are checking two excerpts from different notes for a factual or decision contradiction. Answer from the excerpts only. If they do not contradict each other, output exactly NO CONTRADICTION and nothing else. If they do, output exactly three lines: line 1 a quote from Excerpt A, line 2 a quote from Excerpt B, line 3 one sentence naming the conflict. Default to NO CONTRADICTION when uncertain. If the excerpts do not address the same subject, that is NO CONTRADICTION.';
export const CONTRADICTION_MAX_TOKENS = 220;

export interface ContradictionFinding {
  pathA: string;
  pathB: string;
  quoteA: string;
  quoteB: string;
  summary: string;
}

/** One chat turn: the system prompt, the user text, an answer-token limit; resolves with the answer. */
export type ChatAsk = (system: string, user: string, maxTokens: number, signal: AbortSignal) => Promise<string>;

/** What the Knowledge Health tab needs of the AI clients: the embedding model's state and one chat turn. */
export interface HealthSemantics {
  /** "installed" when the embedding model can be used. */
  embeddingModelState(): Promise<string>;
  chatAvailable?(): Promise<boolean>;
  chat?: ChatAsk;
}

export function contradictionUserText(textA: string, textB: string): string {
  return `Excerpt A:\n${textA}\n\nExcerpt B:\n${textB}`;
}

export function readContradictionAnswer(answer: string): { quoteA: string; quoteB: string; summary: string } | null {
  const lines = answer
    .trim()
    .split('\n')
    .map((l) => l.trim())
    .filter((l) => l !== '');
  if (lines.length < 3) return null;
  return { quoteA: bareQuote(lines[0]!), quoteB: bareQuote(lines[1]!), summary: lines[2]! };
}

// Opening marks and the mark that closes each.
const QUOTE_MARKS: Readonly<Record<string, string>> = { '"': '"', '“': '”', '„': '“', '«': '»' };

/**
 * A model's quote without the one pair of marks it may have put around the whole line: the
 * screen shows every quote in its own marks, once. Marks inside stay; a line that only starts
 * and ends with a quote (`"A" or "B"`) is not one quoted text and stays as it is.
 */
export function bareQuote(line: string): string {
  const open = line[0];
  const close = open === undefined ? undefined : QUOTE_MARKS[open];
  if (close === undefined || line.length < 3 || line[line.length - 1] !== close) return line;
  const inner = line.slice(1, -1);
  if (open === close) return inner.includes(open) ? line : inner.trim();
  // Paired marks inside must close in order without closing the outer pair early.
  let depth = 0;
  for (const ch of inner) {
    if (ch === open) depth++;
    else if (ch === close && --depth < 0) return line;
  }
  return depth === 0 ? inner.trim() : line;
}

export async function checkContradictions(o: {
  pairs: readonly NotePair[];
  chat: ChatAsk;
  signal: AbortSignal;
  excerpts: (pathA: string, pathB: string) => Promise<{ textA: string; textB: string } | null>;
  onProgress?: (done: number, total: number) => void;
  maxTokens?: number;
}): Promise<ContradictionFinding[] | null> {
  const findings: ContradictionFinding[] = [];
  let done = 0;
  for (const p of o.pairs) {
    if (o.signal.aborted) return null;
    const ex = await o.excerpts(p.pathA, p.pathB);
    if (o.signal.aborted) return null;
    if (ex) {
      const answer = await o.chat(CONTRADICTION_SYSTEM_PROMPT, contradictionUserText(ex.textA, ex.textB), o.maxTokens ?? CONTRADICTION_MAX_TOKENS, o.signal);
      if (o.signal.aborted) return null;
      const read = readContradictionAnswer(answer);
      if (read) findings.push({ pathA: p.pathA, pathB: p.pathB, ...read });
    }
    o.onProgress?.(++done, o.pairs.length);
  }
  return findings;
}

/** The scan's questions put to the back end; the caller says how the search model is found. */
export function backendHealthServices(
  embeddingModelState: () => Promise<string>,
  titleFor: (path: string) => string,
): HealthServices {
  return {
    noteCount: noteQueries.noteCount,
    brokenLinks: noteQueries.brokenLinks,
    orphans: noteQueries.orphans,
    stale: noteQueries.stale,
    stubs: noteQueries.stubs,
    unopened: noteQueries.unopened,
    embeddingModelState,
    dismissedClusters: noteQueries.dismissedClusters,
    views: savedViews.list,
    allTags: noteQueries.allTags,
    allPairs: semanticIndex.allPairs,
    titleFor,
  };
}
