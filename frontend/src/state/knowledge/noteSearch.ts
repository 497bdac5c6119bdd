// Note search of the sidebar: "tag:" and "path:" terms narrow, the rest is searched as text
// (exact hits, then typo-tolerant ones) and, with the embedding model, by meaning.

/** Quiet time after the last keystroke before a search runs. */
export const SEARCH_DEBOUNCE_MS = 300;

export interface SearchQuery {
  tags: string[];
  paths: string[];
  text: string;
}

export type SearchKind = 'exact' | 'fuzzy' | 'related';

export interface SearchResult {
  path: string;
  name: string;
  kind: SearchKind;
  quote?: string;
  startOffset?: number;
  endOffset?: number;
}

export interface TextHit {
  path: string;
  name: string;
  fuzzy: boolean;
}

export interface SearchServices {
  textSearch(text: string): Promise<TextHit[]>;
  notesWithTag(tag: string): Promise<{ path: string; name: string }[]>;
  listNotes(): Promise<{ path: string; name: string }[]>;
  semanticSearch?: ((text: string) => Promise<Omit<SearchResult, 'kind'>[]>) | null;
}

/** The folders note search reads: the primary folder first, then the rest of the library in order. */
export function searchFolders(primary: string | null, library: readonly string[]): string[] {
  const rest = library.filter((f) => f !== primary);
  return primary ? [primary, ...rest] : rest;
}

/**
 * One search run over several folders, their answers joined in folder order. A folder that fails
 * (gone, unreadable) counts as empty unless every folder fails.
 */
export async function acrossFolders<T>(folders: readonly string[], run: (folder: string) => Promise<T[]>): Promise<T[]> {
  const answers = await Promise.allSettled(folders.map(run));
  const failed = answers.find((a): a is PromiseRejectedResult => a.status === 'rejected');
  if (failed && answers.every((a) => a.status === 'rejected')) throw failed.reason;
  return answers.flatMap((a) => (a.status === 'fulfilled' ? a.value : []));
}

// Shown under the results when the typo-tolerant part ran out of its comparison budget.
export const TYPO_STOPPED_EARLY =
  'Matches with typos stopped early: this library has more different words than one search compares. Exact matches are complete.';

const TERM = /\b(tag|path):(?:"([^"]*)"|(\S*))/gi;

export function parseSearchQuery(input: string): SearchQuery {
  const tags: string[] = [];
  const paths: string[] = [];
  const rest = input.replace(TERM, (_all, key: string, quoted: string | undefined, bare: string | undefined) => {
    const value = quoted ?? bare ?? '';
    if (value !== '') (key.toLowerCase() === 'tag' ? tags : paths).push(value);
    return ' ';
  });
  return { tags, paths, text: rest.replace(/\s+/g, ' ').trim() };
}

export async function searchNotes(q: SearchQuery, s: SearchServices): Promise<SearchResult[]> {
  if (q.text === '' && q.tags.length === 0 && q.paths.length === 0) return [];
  let allowed: { path: string; name: string }[] | null = null;
  if (q.tags.length > 0) {
    const lists = await Promise.all(q.tags.map((t) => s.notesWithTag(t)));
    const others = lists.slice(1).map((l) => new Set(l.map((n) => n.path)));
    allowed = lists[0]!.filter((n) => others.every((o) => o.has(n.path)));
  }
  const allowedPaths = allowed ? new Set(allowed.map((n) => n.path)) : null;
  const passes = (path: string) =>
    (allowedPaths === null || allowedPaths.has(path)) &&
    (q.paths.length === 0 || q.paths.some((p) => path.toLowerCase().includes(p.toLowerCase())));

  if (q.text === '') {
    const base = allowed ?? (await s.listNotes());
    return base.filter((n) => passes(n.path)).map((n) => ({ path: n.path, name: n.name, kind: 'exact' as const }));
  }
  const semantic = s.semanticSearch;
  const [hits, meaning] = await Promise.all([
    s.textSearch(q.text),
    semantic ? semantic(q.text).catch(() => []) : Promise.resolve([]),
  ]);
  const ordered: SearchResult[] = [
    ...hits.filter((h) => !h.fuzzy).map((h) => ({ path: h.path, name: h.name, kind: 'exact' as const })),
    ...hits.filter((h) => h.fuzzy).map((h) => ({ path: h.path, name: h.name, kind: 'fuzzy' as const })),
    ...meaning.map((m) => ({ ...m, kind: 'related' as const })),
  ];
  const seen = new Set<string>();
  return ordered.filter((r) => passes(r.path) && !seen.has(r.path) && (seen.add(r.path), true));
}
