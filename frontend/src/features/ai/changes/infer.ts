// When a model rewrites a passage instead of writing SEARCH/REPLACE blocks, find the passage it
// rewrote in the note and turn the rewrite into an edit.
import type { EditBlock } from './editBlocks';

const FENCE_LINE = /^\s*(`{3,}|~{3,})/;
const ELLIPSIS_LINE = /^(\.\.\.|…)(\s|$)/;
const PURE_ELLIPSIS = /^(\.\.\.|…)$/;
const STRUCTURE_LINE = /^(#{1,6} |\d+[.)] |[-*+] )/;
const NUMBERED = /^(\d+)[.)]\s/;
/** How many more note lines than candidate lines a located region may span. */
export const INFER_REGION_SLACK = 3;

function fencedContents(lines: string[]): string[][] {
  const blocks: string[][] = [];
  for (let i = 0; i < lines.length; i++) {
    const open = FENCE_LINE.exec(lines[i]!);
    if (!open) continue;
    const ch = open[1]![0];
    let j = i + 1;
    while (j < lines.length) {
      const close = FENCE_LINE.exec(lines[j]!);
      if (close && close[1]![0] === ch) break;
      j++;
    }
    if (j >= lines.length) break;
    blocks.push(lines.slice(i + 1, j));
    i = j;
  }
  return blocks;
}

function unfencedCandidate(lines: string[], noteSet: Set<string>): string[] | null {
  const first = lines.findIndex((l) => noteSet.has(l.trim()));
  if (first < 0) return null;
  const candidate = lines.slice(first);
  let last = -1;
  candidate.forEach((l, i) => {
    if (noteSet.has(l.trim())) last = i;
  });
  const rest = candidate.slice(last + 1);
  const nextText = rest.find((l) => l.trim() !== '');
  // What follows the last note line is the model's commentary, unless it goes on like the passage.
  if (nextText === undefined || STRUCTURE_LINE.test(nextText.trimStart())) return candidate;
  return candidate.slice(0, last + 1);
}

function dropEllipses(lines: string[], noteSet: Set<string>): string[] {
  return lines.filter((l) => {
    const t = l.trimStart();
    if (!ELLIPSIS_LINE.test(t)) return true;
    return !PURE_ELLIPSIS.test(t.trim()) && noteSet.has(l.trim());
  });
}

function locateRegion(candidate: string[], note: string[]): [number, number] | null {
  const trimmedNote = note.map((l) => l.trim());
  const wanted = candidate.map((l) => l.trim()).filter((l) => l !== '');
  if (wanted.length === 0) return null;
  if (wanted.length === 1) {
    const m = NUMBERED.exec(wanted[0]!);
    if (!m) return null;
    const starts = trimmedNote.flatMap((l, i) => (NUMBERED.exec(l)?.[1] === m[1] ? [i] : []));
    const only = starts[0];
    return starts.length === 1 && only !== undefined ? [only, only + 1] : null;
  }
  const hits: number[] = [];
  const hitIndex: number[] = [];
  let from = 0;
  wanted.forEach((w, k) => {
    const at = trimmedNote.indexOf(w, from);
    if (at < 0) return;
    hits.push(at);
    hitIndex.push(k);
    from = at + 1;
  });
  if (hits.length < 2 || hits.length * 2 < wanted.length) return null;
  let start = hits[0]!;
  let end = hits[hits.length - 1]! + 1;
  for (let lead = hitIndex[0]!; lead > 0 && start > 0 && trimmedNote[start - 1] !== ''; lead--) start--;
  for (let tail = wanted.length - 1 - hitIndex[hitIndex.length - 1]!; tail > 0 && end < note.length && trimmedNote[end] !== ''; tail--) end++;
  if (end - start > candidate.length + INFER_REGION_SLACK) return null;
  return [start, end];
}

export function inferEditsFromRewrite(answer: string, note: string): EditBlock[] {
  const lines = answer.split('\n');
  const noteLines = note.split('\n');
  const noteSet = new Set(noteLines.map((l) => l.trim()).filter((l) => l !== ''));
  const fenced = fencedContents(lines);
  const candidates = fenced.length > 0 ? fenced : [unfencedCandidate(lines, noteSet)].filter((c): c is string[] => c !== null);
  const edits: EditBlock[] = [];
  for (const raw of candidates) {
    const candidate = dropEllipses(raw, noteSet);
    while (candidate.length > 0 && candidate[candidate.length - 1]!.trim() === '') candidate.pop();
    const region = locateRegion(candidate, noteLines);
    if (!region) continue;
    const search = noteLines.slice(region[0], region[1]).join('\n');
    const replace = candidate.join('\n').trimEnd();
    if (search !== replace) edits.push({ search, replace });
  }
  return edits;
}

export function looksLikeRewrite(answer: string, note: string): boolean {
  const lines = answer.split('\n');
  if (lines.some((l) => FENCE_LINE.test(l))) return true;
  const noteSet = new Set(note.split('\n').map((l) => l.trim()).filter((l) => l !== ''));
  return lines.filter((l) => l.trim() !== '' && noteSet.has(l.trim())).length >= 2;
}
