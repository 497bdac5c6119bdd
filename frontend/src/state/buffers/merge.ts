// Line-based three-way merge for note buffers: what changed on each side since a common base,
// which of the incoming changes the user can take one by one, and which clash with their own.
// Pure functions over strings; lines are split on "\n" only so that joining gives the text back.

/** A run of differing lines: base[baseStart, baseEnd) became other[otherStart, otherEnd). */
export interface Region {
  baseStart: number;
  baseEnd: number;
  otherStart: number;
  otherEnd: number;
}

/** One incoming change offered for review. */
export interface ReviewHunk {
  id: string;
  baseStart: number;
  baseEnd: number;
  baseLines: string[];
  mineLines: string[];
  theirsLines: string[];
  collision: boolean;
}

export interface HunkSet {
  hunks: ReviewHunk[];
  collisions: number;
}

/** A group of overlapping regions of either side, resolved to its three versions. */
interface Component {
  baseStart: number;
  baseEnd: number;
  baseLines: string[];
  mineLines: string[];
  theirsLines: string[];
  emit: boolean;
  collision: boolean;
}

export function splitLines(text: string): string[] {
  return text.split('\n');
}

/**
 * Past this many table cells (about 64 MB) the diff stops looking for common lines inside the
 * changed middle of two texts and reports it as one region: coarser, but still exact text, where
 * the full table would stall or exhaust the page.
 */
export const DIFF_CELL_LIMIT = 16_000_000;

/** One step of a line diff: a line in both texts, only in the base, or only in the other. */
export type LineOp = 'ctx' | 'del' | 'add';

/**
 * The steps that turn `base` into `other`, from a longest-common-subsequence walk over lines:
 * equal lines are kept, and at a difference the base line goes first unless keeping it loses
 * a common line. Past the cell limit the changed middle is one run of removals and additions.
 */
export function diffOps(base: string[], other: string[], cellLimit = DIFF_CELL_LIMIT): LineOp[] {
  // Equal leading lines never take part in a change; skipping them keeps the table small
  // for the usual case of one edit in a long note, and the walk stays the same.
  let prefix = 0;
  while (prefix < base.length && prefix < other.length && base[prefix] === other[prefix]) prefix++;
  const ops: LineOp[] = new Array<LineOp>(prefix).fill('ctx');

  let n = base.length - prefix;
  let m = other.length - prefix;
  if ((n + 1) * (m + 1) > cellLimit) {
    // Only for texts too large for the table: equal trailing lines are set aside as well.
    let suffix = 0;
    while (n > 0 && m > 0 && base[prefix + n - 1] === other[prefix + m - 1]) {
      n--;
      m--;
      suffix++;
    }
    if ((n + 1) * (m + 1) > cellLimit) {
      for (let k = 0; k < n; k++) ops.push('del');
      for (let k = 0; k < m; k++) ops.push('add');
      for (let k = 0; k < suffix; k++) ops.push('ctx');
      return ops;
    }
    return ops.concat(walk(base, other, prefix, n, m), new Array<LineOp>(suffix).fill('ctx'));
  }
  return ops.concat(walk(base, other, prefix, n, m));
}

function walk(base: string[], other: string[], prefix: number, n: number, m: number): LineOp[] {
  const width = m + 1;
  // table[i * width + j] = length of the common subsequence of base[prefix+i..] and other[prefix+j..]
  const table = new Uint32Array((n + 1) * width);
  for (let i = n - 1; i >= 0; i--) {
    const line = base[prefix + i];
    for (let j = m - 1; j >= 0; j--) {
      table[i * width + j] =
        line === other[prefix + j]
          ? table[(i + 1) * width + j + 1]! + 1
          : Math.max(table[(i + 1) * width + j]!, table[i * width + j + 1]!);
    }
  }
  const ops: LineOp[] = [];
  let a = 0;
  let l = 0;
  while (a < n && l < m) {
    if (base[prefix + a] === other[prefix + l]) {
      ops.push('ctx');
      a++;
      l++;
    } else if (table[(a + 1) * width + l]! >= table[a * width + l + 1]!) {
      ops.push('del');
      a++;
    } else {
      ops.push('add');
      l++;
    }
  }
  for (; a < n; a++) ops.push('del');
  for (; l < m; l++) ops.push('add');
  return ops;
}

/**
 * The regions where `other` differs from `base`: each maximal run of changed lines of the walk,
 * so each region is surrounded by equal lines.
 */
export function diffLines(base: string[], other: string[], cellLimit = DIFF_CELL_LIMIT): Region[] {
  const regions: Region[] = [];
  let a = 0;
  let l = 0;
  let open: Region | null = null;
  for (const op of diffOps(base, other, cellLimit)) {
    if (op === 'ctx') {
      open = null;
      a++;
      l++;
      continue;
    }
    if (!open) {
      open = { baseStart: a, baseEnd: a, otherStart: l, otherEnd: l };
      regions.push(open);
    }
    if (op === 'del') open.baseEnd = ++a;
    else open.otherEnd = ++l;
  }
  return regions;
}

/**
 * Whether two regions touch the same base lines. A pure insertion overlaps another insertion at
 * the same place, or a replaced range that it falls strictly inside.
 */
export function overlaps(x: Region, y: Region): boolean {
  const xInsert = x.baseStart === x.baseEnd;
  const yInsert = y.baseStart === y.baseEnd;
  if (xInsert && yInsert) return x.baseStart === y.baseStart;
  if (xInsert) return y.baseStart < x.baseStart && x.baseStart < y.baseEnd;
  if (yInsert) return x.baseStart < y.baseStart && y.baseStart < x.baseEnd;
  return x.baseStart < y.baseEnd && y.baseStart < x.baseEnd;
}

interface SidedRegion extends Region {
  side: 'mine' | 'theirs';
}

// The base range [start, end) with one side's regions in it replaced by that side's lines.
function applySide(base: string[], other: string[], start: number, end: number, regions: SidedRegion[]): string[] {
  const sorted = [...regions].sort((p, q) => p.baseStart - q.baseStart || p.otherStart - q.otherStart);
  const out: string[] = [];
  let cursor = start;
  for (const r of sorted) {
    for (let i = cursor; i < r.baseStart; i++) out.push(base[i]!);
    for (let i = r.otherStart; i < r.otherEnd; i++) out.push(other[i]!);
    cursor = Math.max(cursor, r.baseEnd);
  }
  for (let i = cursor; i < end; i++) out.push(base[i]!);
  return out;
}

function sameLines(x: string[], y: string[]): boolean {
  return x.length === y.length && x.every((line, i) => line === y[i]);
}

function components(base: string[], mine: string[], theirs: string[]): Component[] {
  const regions: SidedRegion[] = [
    ...diffLines(base, mine).map((r) => ({ ...r, side: 'mine' as const })),
    ...diffLines(base, theirs).map((r) => ({ ...r, side: 'theirs' as const })),
  ];

  const parent = regions.map((_, i) => i);
  const find = (i: number): number => {
    while (parent[i] !== i) {
      parent[i] = parent[parent[i]!]!;
      i = parent[i]!;
    }
    return i;
  };
  for (let i = 0; i < regions.length; i++) {
    for (let j = i + 1; j < regions.length; j++) {
      if (overlaps(regions[i]!, regions[j]!)) {
        const ri = find(i);
        const rj = find(j);
        if (ri !== rj) parent[rj] = ri;
      }
    }
  }

  const groups = new Map<number, SidedRegion[]>();
  regions.forEach((r, i) => {
    const root = find(i);
    const group = groups.get(root);
    if (group) group.push(r);
    else groups.set(root, [r]);
  });

  const result: Component[] = [];
  for (const group of groups.values()) {
    const baseStart = Math.min(...group.map((r) => r.baseStart));
    const baseEnd = Math.max(...group.map((r) => r.baseEnd));
    const baseLines = base.slice(baseStart, baseEnd);
    const mineLines = applySide(base, mine, baseStart, baseEnd, group.filter((r) => r.side === 'mine'));
    const theirsLines = applySide(base, theirs, baseStart, baseEnd, group.filter((r) => r.side === 'theirs'));
    const theirsChanged = !sameLines(theirsLines, baseLines);
    result.push({
      baseStart,
      baseEnd,
      baseLines,
      mineLines,
      theirsLines,
      emit: theirsChanged && !sameLines(mineLines, theirsLines),
      collision: theirsChanged && !sameLines(mineLines, baseLines),
    });
  }
  return result.sort((p, q) => p.baseStart - q.baseStart || p.baseEnd - q.baseEnd);
}

// Components with the ids of the emitted ones, numbered in order of appearance.
function numbered(base: string, mine: string, theirs: string): { component: Component; id: string | null }[] {
  let next = 0;
  return components(splitLines(base), splitLines(mine), splitLines(theirs)).map((component) => ({
    component,
    id: component.emit ? `h${next++}` : null,
  }));
}

/** The incoming changes that differ from the user's text, and how many of them clash with it. */
export function hunks(base: string, mine: string, theirs: string): HunkSet {
  const list: ReviewHunk[] = [];
  let collisions = 0;
  for (const { component, id } of numbered(base, mine, theirs)) {
    if (id === null) continue;
    if (component.collision) collisions++;
    list.push({
      id,
      baseStart: component.baseStart,
      baseEnd: component.baseEnd,
      baseLines: component.baseLines,
      mineLines: component.mineLines,
      theirsLines: component.theirsLines,
      collision: component.collision,
    });
  }
  return { hunks: list, collisions };
}

/**
 * The user's text with the selected incoming hunks taken from `theirs`. Changes only the user
 * made are always kept; unselected hunks keep the user's lines.
 */
export function merge(base: string, mine: string, theirs: string, selectedIds: Iterable<string>): string {
  const selected = new Set(selectedIds);
  const baseLines = splitLines(base);
  const out: string[] = [];
  let cursor = 0;
  for (const { component, id } of numbered(base, mine, theirs)) {
    for (let i = cursor; i < component.baseStart; i++) out.push(baseLines[i]!);
    for (const line of id !== null && selected.has(id) ? component.theirsLines : component.mineLines) out.push(line);
    cursor = Math.max(cursor, component.baseEnd);
  }
  for (let i = cursor; i < baseLines.length; i++) out.push(baseLines[i]!);
  return out.join('\n');
}

/**
 * An outside change that arrives while an editor still holds an edit back: both are kept — the
 * outside change merged into the edit, the edit's lines winning where both touched the same lines.
 */
export function keepBoth(base: string, mine: string, theirs: string): string {
  const set = hunks(base, mine, theirs);
  return merge(base, mine, theirs, set.hunks.filter((h) => !h.collision).map((h) => h.id));
}
