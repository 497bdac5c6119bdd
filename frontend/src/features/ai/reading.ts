// Reading a note longer than the model's context: cut it into parts that fit, summarise each
// part, merge the summaries in rounds until they fit, and answer from them. Part summaries are
// cached per model, so a second reading resumes where the first stopped and ordinary questions
// can pick the relevant parts.
import { GROUNDING, LANGUAGE_RULE, PLAIN_MARKDOWN } from './promptRules';
import { chunkNote } from './semantic';
import { CloudConsentDeclinedError } from './consent';
import { fnv1a32 } from './fingerprint';
import { SUMMARY_PACE_KEY } from './budget';

export const PROSE_LANGUAGE_RULE =
  'The language of the PROSE is what matters: technical or foreign terms inside the text do not change its language, and the summary must never switch to a different language than the prose it summarizes.';

export const MAP_MAX_TOKENS = 512;
export const FOLD_MAX_TOKENS = 512;
export const REDUCE_MAX_TOKENS = 2048;
export const REDUCE_THINKING_MAX_TOKENS = 3072;
const UNIT_RETRIES = 1;
const PART_SEPARATOR = '\n\n';

// ---- Parts ---------------------------------------------------------------------------------

/** The note's chunks joined in order into parts of at most `budget` characters. */
export function splitIntoParts(text: string, budget: number): string[] {
  const parts: string[] = [];
  let current = '';
  const close = () => {
    if (current) parts.push(current);
    current = '';
  };
  for (const { text: chunk } of chunkNote(text)) {
    if (chunk.length > budget) {
      close();
      for (let i = 0; i < chunk.length; i += budget) parts.push(chunk.slice(i, i + budget));
    } else if (current && current.length + PART_SEPARATOR.length + chunk.length <= budget) {
      current += PART_SEPARATOR + chunk;
    } else {
      close();
      current = chunk;
    }
  }
  close();
  return parts;
}

/** Caches and speeds depend on the model: "cloud:<provider>" or "local:<model path>". */
export function engineKey(target: { cloudId: string | null; modelPath: string | null }): string {
  return target.cloudId !== null ? `cloud:${target.cloudId}` : `local:${target.modelPath ?? 'none'}`;
}

// ---- Prompts -------------------------------------------------------------------------------

const SHARED_RULES = [GROUNDING, PLAIN_MARKDOWN, LANGUAGE_RULE, PROSE_LANGUAGE_RULE];

export function mapPrompt(title: string, i: number, n: number): string {
  return [
    `Summarize this part of a larger document titled "${title}" (part ${i} of ${n}).`,
    'Capture the key points, facts, names, and figures in this part faithfully so it can later be combined with the other parts into one summary; omit filler and repetition.',
    ...SHARED_RULES,
  ].join(' ');
}

export function foldPrompt(title: string): string {
  return [
    `Combine these part-summaries of a document titled "${title}" into a single shorter summary that preserves every distinct key point, fact, name, and figure; merge overlap and drop repetition.`,
    ...SHARED_RULES,
  ].join(' ');
}

export function reducePrompt(title: string, request: string): string {
  return [
    `You are responding to a request about a long document titled "${title}", working only from summaries of its parts provided below (together the parts cover the whole document). The reader's request, in their own words: "${request}".`,
    'Produce a single coherent response that fulfils that request across the whole document, in well-structured GitHub-flavored Markdown.',
    GROUNDING,
    PLAIN_MARKDOWN,
    "Respond in the same language as the reader's request quoted above: an English request gets an entirely English response, even when the document is rich in terms from other languages (keep such terms as terms, with the prose around them in the reader's language). End with a complete sentence: if space runs short, cover fewer sections completely rather than cutting one off.",
  ].join(' ');
}

// ---- Running prompts one by one ------------------------------------------------------------

export interface ReadChatOptions {
  system: string;
  user: string;
  maxTokens: number;
  onToken?: (whole: string) => void;
  signal?: AbortSignal;
  thinking?: boolean;
}
/** A one-shot prompt that resolves with the final text (the text so far after an abort). */
export type ReadChat = (o: ReadChatOptions) => Promise<string>;

export interface Unit {
  system: string;
  user: string;
}

export interface UnitOptions {
  retries?: number;
  skipOnError?: boolean;
  /** Awaited before each unit: the background reading waits here for foreground chats. */
  yieldBeforeUnit?: () => Promise<void>;
  onUnitStart?: (index: number, total: number) => void;
  onUnitDone?: (index: number, text: string) => void;
  /** Units finished so far and the total. */
  onProgress?: (done: number, total: number) => void;
}

/**
 * Runs prompts one after another; null when aborted. A unit whose every try fails (a rejected
 * call counts as failed) fails the run, or gives null in its place with `skipOnError`.
 */
export async function runUnits(
  units: readonly Unit[],
  chat: ReadChat,
  maxTokens: number,
  signal: AbortSignal | undefined,
  o: UnitOptions = {},
): Promise<(string | null)[] | null> {
  const out: (string | null)[] = [];
  for (let i = 0; i < units.length; i++) {
    if (signal?.aborted) return null;
    await o.yieldBeforeUnit?.();
    if (signal?.aborted) return null;
    o.onUnitStart?.(i, units.length);
    const unit = units[i] as Unit;
    let result: string | null = null;
    let lastError: unknown = null;
    for (let attempt = 0; attempt <= (o.retries ?? 0); attempt++) {
      try {
        result = await chat({ system: unit.system, user: unit.user, maxTokens, ...(signal ? { signal } : {}) });
        lastError = null;
        break;
      } catch (e) {
        if (e instanceof CloudConsentDeclinedError) throw e;
        lastError = e;
        if (signal?.aborted) break;
      }
    }
    if (signal?.aborted) return null;
    if (lastError !== null) {
      if (!o.skipOnError) throw lastError;
      result = null;
    }
    if (result !== null && result.trim()) o.onUnitDone?.(i, result);
    out.push(result);
    o.onProgress?.(i + 1, units.length);
  }
  return out;
}

// ---- Map, fold, reduce ---------------------------------------------------------------------

export type ReadingPhase = 'map' | 'fold' | 'reduce';
/** `done` is the 1-based number of the part or group concerned. */
export interface ReadingProgress {
  phase: ReadingPhase;
  done: number;
  total: number;
  cached?: boolean;
}

export interface PartCache {
  get(text: string): string | null;
  set(text: string, summary: string): void;
}

export interface MapReduceOptions {
  onProgress?: (p: ReadingProgress) => void;
  onReduceToken?: (whole: string) => void;
  mapMaxTokens?: number;
  foldMaxTokens?: number;
  reduceMaxTokens?: number;
  partCache?: PartCache;
  yieldBeforeUnit?: () => Promise<void>;
  reduceThinking?: boolean;
}

export interface MapReduceResult {
  answer: string;
  parts: number;
  skipped: number;
  aborted: boolean;
}

/** Consecutive blocks grouped so that each group, joined, stays within the budget. */
export function foldGroups(blocks: readonly string[], budget: number): string[][] {
  const groups: string[][] = [];
  let group: string[] = [];
  let length = 0;
  for (const block of blocks) {
    if (group.length && length + PART_SEPARATOR.length + block.length <= budget) {
      group.push(block);
      length += PART_SEPARATOR.length + block.length;
    } else {
      if (group.length) groups.push(group);
      group = [block];
      length = block.length;
    }
  }
  if (group.length) groups.push(group);
  return groups;
}

export async function mapReduceSummary(
  text: string,
  title: string,
  userRequest: string,
  budget: number,
  chat: ReadChat,
  signal: AbortSignal | undefined,
  o: MapReduceOptions = {},
): Promise<MapReduceResult> {
  const parts = splitIntoParts(text, budget);
  const n = parts.length;
  const summaries: (string | null)[] = parts.map(() => null);
  const todo: number[] = [];
  parts.forEach((part, i) => {
    const cached = o.partCache?.get(part);
    if (cached && cached.trim()) {
      summaries[i] = cached;
      o.onProgress?.({ phase: 'map', done: i + 1, total: n, cached: true });
    } else todo.push(i);
  });
  const mapped = await runUnits(
    todo.map((i) => ({ system: mapPrompt(title, i + 1, n), user: parts[i] as string })),
    chat,
    o.mapMaxTokens ?? MAP_MAX_TOKENS,
    signal,
    {
      retries: UNIT_RETRIES,
      skipOnError: true,
      ...(o.yieldBeforeUnit ? { yieldBeforeUnit: o.yieldBeforeUnit } : {}),
      onUnitStart: (k) => o.onProgress?.({ phase: 'map', done: (todo[k] as number) + 1, total: n }),
      onUnitDone: (k, summary) => o.partCache?.set(parts[todo[k] as number] as string, summary.trim()),
    },
  );
  if (mapped === null) return { answer: '', parts: n, skipped: 0, aborted: true };
  todo.forEach((i, k) => (summaries[i] = mapped[k] ?? null));

  let blocks: string[] = [];
  let skipped = 0;
  summaries.forEach((s, i) => {
    if (s && s.trim()) blocks.push(`Part ${i + 1} of ${n}:\n\n${s.trim()}`);
    else skipped++;
  });
  if (!blocks.length) return { answer: '', parts: n, skipped, aborted: false };

  while (blocks.length > 1 && blocks.join(PART_SEPARATOR).length > budget) {
    const groups = foldGroups(blocks, budget);
    if (groups.length >= blocks.length) break;
    const folded = await runUnits(
      groups.map((g) => ({ system: foldPrompt(title), user: g.join(PART_SEPARATOR) })),
      chat,
      o.foldMaxTokens ?? FOLD_MAX_TOKENS,
      signal,
      {
        retries: UNIT_RETRIES,
        skipOnError: true,
        ...(o.yieldBeforeUnit ? { yieldBeforeUnit: o.yieldBeforeUnit } : {}),
        onUnitStart: (k, total) => o.onProgress?.({ phase: 'fold', done: k + 1, total }),
      },
    );
    if (folded === null) return { answer: '', parts: n, skipped, aborted: true };
    blocks = folded.filter((t): t is string => !!t && !!t.trim()).map((t) => t.trim());
    if (!blocks.length) return { answer: '', parts: n, skipped, aborted: false };
  }

  await o.yieldBeforeUnit?.();
  if (signal?.aborted) return { answer: '', parts: n, skipped, aborted: true };
  o.onProgress?.({ phase: 'reduce', done: 1, total: 1 });
  const thinking = o.reduceThinking ?? false;
  const answer = await chat({
    system: reducePrompt(title, userRequest),
    user: blocks.join(PART_SEPARATOR).slice(0, budget),
    maxTokens: o.reduceMaxTokens ?? (thinking ? REDUCE_THINKING_MAX_TOKENS : REDUCE_MAX_TOKENS),
    thinking,
    ...(o.onReduceToken ? { onToken: o.onReduceToken } : {}),
    ...(signal ? { signal } : {}),
  });
  if (signal?.aborted) return { answer: '', parts: n, skipped, aborted: true };
  return { answer: answer.trim(), parts: n, skipped, aborted: false };
}

// ---- Time left -----------------------------------------------------------------------------

const NUMBER_WORDS = ['', '', 'two', 'three', 'four', 'five', 'six', 'seven', 'eight', 'nine'];

export function etaText(ms: number): string {
  const m = Math.round(ms / 60000);
  if (m <= 1) return 'about a minute';
  if (m < 10) return `about ${NUMBER_WORDS[m]} minutes`;
  if (m < 56) return `about ${Math.round(m / 5) * 5} minutes`;
  const h = Math.floor((m + 5) / 60);
  const r = Math.round((m - 60 * h) / 10) * 10;
  const hours = h === 1 ? 'about an hour' : `about ${h} hours`;
  return r > 0 ? `${hours} and ${r} minutes` : hours;
}

// ---- Outline -------------------------------------------------------------------------------

const OUTLINE_MAX_SECTIONS = 12;
const OUTLINE_MIN_CHARS = 4000;
const SENTENCE_LIMIT = 140;
const LEAD_SENTENCE_LIMIT = 220;
const SENTENCE_CUT_SHARE = 0.6;

/** The first sentence, whitespace collapsed, cut at a word near `limit` with "…". */
export function firstSentence(text: string, limit = SENTENCE_LIMIT): string {
  const flat = text.replace(/\s+/g, ' ').trim();
  const m = /^.*?[.!?](?=\s|$)/.exec(flat);
  const sentence = m ? m[0] : flat;
  if (sentence.length <= limit) return sentence;
  const space = sentence.lastIndexOf(' ', limit);
  return `${sentence.slice(0, space > limit * SENTENCE_CUT_SHARE ? space : limit)}…`;
}

const FENCE = /^\s{0,3}(```|~~~)/;
const HEADING = /^#{1,6} /;

function headingTitle(text: string): string {
  return text
    .replace(/!?\[([^\]]*)\]\([^)]*\)/g, '$1')
    .replace(/[#*_`]/g, '')
    .trim();
}

function isBodyLine(line: string): boolean {
  const t = line.trim();
  if (!t) return false;
  if (/^(#|\||!\[|>|```|~~~)/.test(t)) return false;
  return !/^(-{3,}|\*{3,}|_{3,})$/.test(t.replace(/\s+/g, ''));
}

/** Something to read at once: the note's own headings with their first sentences. */
export function documentOutline(text: string): string | null {
  const sections: { title: string; body: string | null }[] = [];
  let inFence = false;
  let open: { title: string; body: string | null } | null = null;
  for (const line of text.split('\n')) {
    if (FENCE.test(line)) {
      inFence = !inFence;
      continue;
    }
    if (inFence) continue;
    if (HEADING.test(line)) {
      open = null;
      const m = /^(#{1,3}) (.*)$/.exec(line);
      if (!m) continue;
      const title = headingTitle(m[2] ?? '');
      if (!title) continue;
      open = { title, body: null };
      sections.push(open);
    } else if (open && open.body === null && isBodyLine(line)) {
      open.body = line;
    }
  }
  if (sections.length >= 2) {
    const lines = sections.slice(0, OUTLINE_MAX_SECTIONS).map((s) => (s.body ? `- **${s.title}** — ${firstSentence(s.body)}` : `- **${s.title}**`));
    const more = sections.length - OUTLINE_MAX_SECTIONS;
    if (more > 0) lines.push(`- …and ${more} more ${more === 1 ? 'section' : 'sections'}`);
    return lines.join('\n');
  }
  if (text.length < OUTLINE_MIN_CHARS) return null;
  return `> ${firstSentence(text, LEAD_SENTENCE_LIMIT)}`;
}

// ---- Answers from the relevant parts -------------------------------------------------------

const ORIENT_STOP_WORDS = new Set(
  'the and for that this with from what how does about are was were has have had can you your tell please note document chapter part say says'.split(' '),
);
const ORIENT_TOP_K = 3;

export function orientQueryWords(query: string): string[] {
  return [...new Set(query.toLowerCase().split(/[^a-z0-9]+/).filter((w) => w.length >= 3 && !ORIENT_STOP_WORDS.has(w)))];
}

export interface OrientedContext {
  context: string;
  /** 1-based part numbers, in document order. */
  usedParts: number[];
  totalParts: number;
}

/**
 * The parts of a long note that a question is about, chosen by the cached summaries of an
 * earlier reading; null when too little was read before or nothing matches.
 */
export function orientedContext(
  text: string,
  budget: number,
  query: string,
  partSummary: (part: string) => string | null,
  topK = ORIENT_TOP_K,
): OrientedContext | null {
  const parts = splitIntoParts(text, budget);
  const n = parts.length;
  if (n < 2) return null;
  const summaries = parts.map((p) => {
    const s = partSummary(p);
    return s && s.trim() ? s : null;
  });
  if (summaries.filter((s) => s !== null).length * 2 < n) return null;
  const words = orientQueryWords(query);
  if (!words.length) return null;
  const count = (hay: string) => {
    const lower = hay.toLowerCase();
    return words.filter((w) => lower.includes(w)).length;
  };
  const chosen = parts
    .map((part, i) => {
      const summary = summaries[i];
      return { i, score: summary === null || summary === undefined ? -1 : 2 * count(summary) + count(part) };
    })
    .filter((s) => s.score > 0)
    .sort((a, b) => b.score - a.score)
    .slice(0, topK)
    .sort((a, b) => a.i - b.i);
  if (!chosen.length) return null;
  const blocks: string[] = [];
  const used: number[] = [];
  let size = 0;
  for (const { i } of chosen) {
    const full = `## Part ${i + 1} of ${n}\n\n${parts[i]}`;
    const brief = `## Part ${i + 1} of ${n} (summary — the full text did not fit)\n\n${summaries[i]}`;
    const block = size + full.length <= budget ? full : size + brief.length <= budget ? brief : null;
    if (block === null) break;
    blocks.push(block);
    used.push(i + 1);
    size += block.length;
  }
  if (!blocks.length) return null;
  return { context: blocks.join('\n\n'), usedParts: used, totalParts: n };
}

// ---- The summary cache ---------------------------------------------------------------------

export const SUMMARY_CACHE_KEY = 'vellumly-summary-cache-v1';
export const SUMMARY_CACHE_VERSION = 2;
/** Local storage is shared with the unsaved text of open tabs: the cache keeps well below its quota. */
export const SUMMARY_CACHE_CAP_CHARS = 1_000_000;

interface CacheData {
  tick: number;
  entries: Record<string, { v: string; at: number }>;
}

export function fingerprint(text: string): string {
  return `${fnv1a32(text).toString(36)}-${text.length.toString(36)}`;
}

export function cacheKey(kind: 'p' | 'f', engine: string, text: string): string {
  return `${kind}:${SUMMARY_CACHE_VERSION}:${engine}:${fingerprint(text)}`;
}

function storage(): Storage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

function readCache(s: Storage | null): CacheData {
  try {
    const v = JSON.parse(s?.getItem(SUMMARY_CACHE_KEY) ?? '') as CacheData;
    if (v && typeof v.tick === 'number' && v.entries && typeof v.entries === 'object' && !Array.isArray(v.entries)) return v;
  } catch {
    /* empty cache */
  }
  return { tick: 0, entries: {} };
}

/** Drops the least recently used entries until the cache fits, then stores it; a failed write removes it. */
function writeCache(s: Storage | null, cache: CacheData, cap: number): void {
  let text = JSON.stringify(cache);
  while (text.length > cap) {
    let oldest: string | null = null;
    for (const [k, e] of Object.entries(cache.entries)) if (oldest === null || e.at < (cache.entries[oldest]?.at ?? Infinity)) oldest = k;
    if (oldest === null) break;
    delete cache.entries[oldest];
    text = JSON.stringify(cache);
  }
  try {
    s?.setItem(SUMMARY_CACHE_KEY, text);
  } catch {
    try {
      s?.removeItem(SUMMARY_CACHE_KEY);
    } catch {
      /* storage unusable: nothing is cached */
    }
  }
}

export function readSummary(kind: 'p' | 'f', engine: string, text: string, s: Storage | null = storage()): string | null {
  const cache = readCache(s);
  const entry = cache.entries[cacheKey(kind, engine, text)];
  if (!entry || typeof entry.v !== 'string') return null;
  cache.tick += 1;
  entry.at = cache.tick;
  writeCache(s, cache, SUMMARY_CACHE_CAP_CHARS);
  return entry.v;
}

export function storeSummary(kind: 'p' | 'f', engine: string, text: string, summary: string, s: Storage | null = storage(), cap = SUMMARY_CACHE_CAP_CHARS): void {
  if (!summary.trim()) return;
  const cache = readCache(s);
  cache.tick += 1;
  cache.entries[cacheKey(kind, engine, text)] = { v: summary, at: cache.tick };
  writeCache(s, cache, cap);
}

export function partCacheFor(engine: string): PartCache {
  return { get: (text) => readSummary('p', engine, text), set: (text, summary) => storeSummary('p', engine, text, summary) };
}

// ---- Measured pace -------------------------------------------------------------------------

const PACE_OLD_WEIGHT = 0.6;
const PACE_NEW_WEIGHT = 0.4;

export function readSummaryPace(engine: string, s: Storage | null = storage()): number | null {
  try {
    const v = (JSON.parse(s?.getItem(SUMMARY_PACE_KEY) ?? '{}') as Record<string, unknown>)[engine];
    return typeof v === 'number' && Number.isFinite(v) && v > 0 ? v : null;
  } catch {
    return null;
  }
}

/** Milliseconds per 1000 characters of part text, smoothed per engine. */
export function recordSummaryPace(engine: string, msPer1000: number, s: Storage | null = storage()): void {
  let all: Record<string, unknown> = {};
  try {
    const parsed = JSON.parse(s?.getItem(SUMMARY_PACE_KEY) ?? '{}') as unknown;
    if (parsed && typeof parsed === 'object' && !Array.isArray(parsed)) all = parsed as Record<string, unknown>;
  } catch {
    /* start afresh */
  }
  const old = all[engine];
  all[engine] = typeof old === 'number' && Number.isFinite(old) && old > 0 ? Math.round(PACE_OLD_WEIGHT * old + PACE_NEW_WEIGHT * msPer1000) : Math.round(msPer1000);
  try {
    s?.setItem(SUMMARY_PACE_KEY, JSON.stringify(all));
  } catch {
    /* the next reading measures again */
  }
}
