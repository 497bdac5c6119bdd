// Finding where an edit block's SEARCH text sits in a note, and applying the located edits.
import type { EditBlock } from './editBlocks';

export type Confidence = 'exact' | 'tolerant';

export interface Hunk {
  id: string;
  search: string;
  replace: string;
  /** Character offsets in the note; -1 when the text could not be located. */
  start: number;
  end: number;
  originalText: string;
  matched: boolean;
  accepted: boolean;
  ambiguous: boolean;
  confidence: Confidence;
  overlaps: boolean;
}

interface Range {
  start: number;
  end: number;
  ambiguous: boolean;
}

const EMPHASIS = ['*', '`', '~', '_'] as const;
const isWordChar = (c: string | undefined): boolean => c !== undefined && /[\p{L}\p{N}]/u.test(c);
const isSpace = (c: string | undefined): boolean => c !== undefined && /\s/.test(c);

/** Markup the tolerant match looks past; an underscore inside a word (snake_case) is text. */
function isMarkup(text: string, i: number): boolean {
  const c = text[i];
  if (c === '*' || c === '`' || c === '~') return true;
  if (c !== '_') return false;
  return !(isWordChar(text[i - 1]) && isWordChar(text[i + 1]));
}

function exactRange(note: string, search: string): Range | null {
  if (search === '') return null;
  const start = note.indexOf(search);
  if (start < 0) return null;
  return { start, end: start + search.length, ambiguous: note.indexOf(search, start + 1) >= 0 };
}

/** Aligns `search` (from `from`) against the note at `at`; the note offset where it ends, or -1. */
function align(note: string, at: number, search: string, from: number): number {
  let n = at;
  let s = from;
  while (s < search.length) {
    if (isMarkup(search, s)) {
      s++;
      continue;
    }
    while (n < note.length && isMarkup(note, n)) n++;
    if (isSpace(search[s])) {
      if (!isSpace(note[n])) return -1;
      while (s < search.length && isSpace(search[s])) s++;
      while (n < note.length && isSpace(note[n])) n++;
      continue;
    }
    if (note[n] !== search[s]) return -1;
    n++;
    s++;
  }
  return n;
}

function tolerantRange(note: string, rawSearch: string): Range | null {
  const search = rawSearch.trim();
  let from = 0;
  while (from < search.length && (isSpace(search[from]) || isMarkup(search, from))) from++;
  let to = from;
  while (to < search.length && !isSpace(search[to]) && !isMarkup(search, to)) to++;
  const anchor = search.slice(from, to);
  if (anchor === '') return null;
  let found: Range | null = null;
  for (let at = note.indexOf(anchor); at >= 0; at = note.indexOf(anchor, at + 1)) {
    const end = align(note, at, search, from);
    if (end < 0) continue;
    if (found) {
      found.ambiguous = true;
      break;
    }
    found = { start: at, end, ambiguous: false };
  }
  return found;
}

function countRuns(note: string, start: number, end: number, ch: string): number {
  let runs = 0;
  for (let i = start; i < end; i++) {
    if (note[i] === ch && isMarkup(note, i) && (i === start || note[i - 1] !== ch)) runs++;
  }
  return runs;
}

/** Widens a match so it never holds half of a bold, code, strike or underscore pair. */
export function balanceEmphasis(note: string, range: { start: number; end: number }): { start: number; end: number } {
  let { start, end } = range;
  for (const ch of EMPHASIS) {
    if (countRuns(note, start, end, ch) % 2 === 0) continue;
    if (start > 0 && note[start - 1] === ch) {
      while (start > 0 && note[start - 1] === ch) start--;
    } else if (note[end] === ch) {
      while (end < note.length && note[end] === ch) end++;
    }
  }
  return { start, end };
}

function locateOne(note: string, search: string): { range: Range; confidence: Confidence } | null {
  const exact = exactRange(note, search) ?? exactRange(note, search.trim());
  if (exact) return { range: { ...exact, ...balanceEmphasis(note, exact) }, confidence: 'exact' };
  const loose = tolerantRange(note, search);
  if (loose) return { range: { ...loose, ...balanceEmphasis(note, loose) }, confidence: 'tolerant' };
  return null;
}

/** Marks every matched hunk whose range intersects another matched hunk's range. */
export function markOverlaps(hunks: Hunk[]): Hunk[] {
  for (const h of hunks) {
    h.overlaps =
      h.matched &&
      hunks.some((o) => o !== h && o.matched && h.start < o.end && o.start < h.end);
  }
  return hunks;
}

export function matchEditBlocks(note: string, blocks: EditBlock[]): Hunk[] {
  const hunks = blocks.map((b, i): Hunk => {
    const found = locateOne(note, b.search);
    const base = { id: `hunk-${i}`, search: b.search, replace: b.replace, overlaps: false };
    if (!found) {
      return { ...base, start: -1, end: -1, originalText: '', matched: false, accepted: false, ambiguous: false, confidence: 'exact' };
    }
    const { start, end, ambiguous } = found.range;
    return {
      ...base,
      start,
      end,
      originalText: note.slice(start, end),
      matched: true,
      accepted: true,
      ambiguous,
      confidence: found.confidence,
    };
  });
  return markOverlaps(hunks);
}

/** Applies the accepted edits from the last to the first; of two that overlap only the later one lands. */
export function applyHunks(note: string, hunks: Hunk[]): string {
  const chosen = hunks.filter((h) => h.accepted && h.matched && h.start >= 0).sort((a, b) => b.start - a.start);
  let text = note;
  let previousStart = Infinity;
  for (const h of chosen) {
    if (h.end > previousStart) continue;
    text = text.slice(0, h.start) + h.replace + text.slice(h.end);
    previousStart = h.start;
  }
  return text;
}

export type DiffLine = { type: 'ctx' | 'del' | 'add'; text: string };

/** Line diff for showing a change: common lines as context, the rest removed or added. */
export function lineDiff(oldText: string, newText: string): DiffLine[] {
  const a = oldText.split('\n');
  const b = newText.split('\n');
  const width = b.length + 1;
  // Flat table: the common-subsequence length of a[i..] and b[j..] at i * width + j.
  const table = new Int32Array((a.length + 1) * width);
  const at = (i: number, j: number): number => table[i * width + j]!;
  for (let i = a.length - 1; i >= 0; i--) {
    for (let j = b.length - 1; j >= 0; j--) {
      table[i * width + j] = a[i] === b[j] ? at(i + 1, j + 1) + 1 : Math.max(at(i + 1, j), at(i, j + 1));
    }
  }
  const out: DiffLine[] = [];
  let i = 0;
  let j = 0;
  while (i < a.length && j < b.length) {
    if (a[i] === b[j]) {
      out.push({ type: 'ctx', text: a[i]! });
      i++;
      j++;
    } else if (at(i + 1, j) >= at(i, j + 1)) {
      out.push({ type: 'del', text: a[i++]! });
    } else {
      out.push({ type: 'add', text: b[j++]! });
    }
  }
  while (i < a.length) out.push({ type: 'del', text: a[i++]! });
  while (j < b.length) out.push({ type: 'add', text: b[j++]! });
  return out;
}

export const REMATCH_MESSAGES = {
  allLost:
    'The note has changed since these edits were proposed, so they no longer match and nothing was applied. Ask for the edit again.',
  oneLost: 'The note has changed since these edits were proposed: one change no longer matches and was skipped.',
  someLost: (n: number) => `The note has changed since these edits were proposed: ${n} changes no longer match and were skipped.`,
} as const;

/**
 * Applies reviewed edits to the note as it is now, which may differ from the text they were shown
 * against: every accepted edit is located again, and the ones that vanished are reported, never
 * patched in at stale offsets.
 */
export function applyReviewed(note: string, reviewed: Hunk[]): { text: string | null; message: string | null } {
  const wanted = reviewed.filter((h) => h.accepted && h.matched);
  const again = matchEditBlocks(note, wanted);
  const lost = again.filter((h) => !h.matched).length;
  if (wanted.length > 0 && lost === wanted.length) return { text: null, message: REMATCH_MESSAGES.allLost };
  const message = lost === 0 ? null : lost === 1 ? REMATCH_MESSAGES.oneLost : REMATCH_MESSAGES.someLost(lost);
  return { text: applyHunks(note, again), message };
}
