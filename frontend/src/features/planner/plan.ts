// The day's plan: checkbox lines "- [ ] 09:00-10:30 Title" under "## Plan" in the daily note.

export const MINUTES_PER_DAY = 1440;
export const SNAP_MINUTES = 5;
export const MIN_BLOCK_MINUTES = 15;
export const DROP_BLOCK_MINUTES = 30;
export const PLACE_FROM_MINUTE = 7 * 60;
export const PLAN_HEADING = '## Plan';

export interface PlanBlock {
  start: string;
  end: string;
  title: string;
  done: boolean;
  links: string[];
  /** Zero-based line in the note; -1 for a block not yet written. */
  line: number;
  raw: string;
}

const PLAN_LINE = /^([ \t]*)- (?:\[([ xX])\] )?(\d{2}):(\d{2})-(\d{2}):(\d{2}) (.*)$/;
const WIKILINK = /\[\[([^\]]+)\]\]/g;

export const toMinutes = (hhmm: string): number => Number(hhmm.slice(0, 2)) * 60 + Number(hhmm.slice(3, 5));
export const toHHMM = (minutes: number): string => `${String(Math.floor(minutes / 60)).padStart(2, '0')}:${String(minutes % 60).padStart(2, '0')}`;

export function linksOf(title: string): string[] {
  return [...title.matchAll(WIKILINK)].map((m) => m[1]!.split('|')[0]!.trim());
}

export function parsePlanLine(raw: string, line: number): PlanBlock | null {
  const text = raw.replace(/\r$/, '');
  const m = PLAN_LINE.exec(text);
  if (!m) return null;
  const [sh, sm, eh, em] = [m[3], m[4], m[5], m[6]].map(Number) as [number, number, number, number];
  if (sh > 23 || sm > 59 || em > 59) return null;
  if (eh > 23 && !(eh === 24 && em === 0)) return null;
  const start = sh * 60 + sm;
  const end = eh * 60 + em;
  const title = m[7]!.trim();
  if (end <= start || title === '') return null;
  return { start: toHHMM(start), end: toHHMM(end), title, done: m[2] === 'x' || m[2] === 'X', links: linksOf(title), line, raw };
}

export const formatBlock = (b: Pick<PlanBlock, 'start' | 'end' | 'title' | 'done'>) => `- [${b.done ? 'x' : ' '}] ${b.start}-${b.end} ${b.title.trim()}`;

interface Section {
  headingLine: number;
  /** The first line after the section (the next level-1 or level-2 heading, or the line count). */
  endLine: number;
  bodyFrom: number;
  bodyTo: number;
}

function splitLines(text: string): { text: string; start: number; end: number }[] {
  const out: { text: string; start: number; end: number }[] = [];
  let start = 0;
  for (;;) {
    const nl = text.indexOf('\n', start);
    if (nl < 0) {
      out.push({ text: text.slice(start), start, end: text.length });
      return out;
    }
    out.push({ text: text.slice(start, nl), start, end: nl + 1 });
    start = nl + 1;
  }
}

export function planSection(text: string): Section | null {
  const lines = splitLines(text);
  const heading = lines.findIndex((l) => l.text.replace(/\r$/, '').trim() === PLAN_HEADING);
  if (heading < 0) return null;
  let end = heading + 1;
  while (end < lines.length && !/^#{1,2}\s/.test(lines[end]!.text.trim() + ' ')) end++;
  // A bare "#" or "##" with nothing after it still counts as a heading line.
  return { headingLine: heading, endLine: end, bodyFrom: lines[heading]!.end, bodyTo: end < lines.length ? lines[end]!.start : text.length };
}

export function sectionBody(text: string): string {
  const s = planSection(text);
  return s ? text.slice(s.bodyFrom, s.bodyTo) : '';
}

export function readPlan(text: string): PlanBlock[] {
  const s = planSection(text);
  if (!s) return [];
  const lines = splitLines(text);
  const out: PlanBlock[] = [];
  for (let i = s.headingLine + 1; i < s.endLine; i++) {
    const b = parsePlanLine(lines[i]!.text, i);
    if (b) out.push(b);
  }
  return out;
}

const nlOf = (text: string) => {
  let crlf = 0;
  let lf = 0;
  for (let i = text.indexOf('\n'); i >= 0; i = text.indexOf('\n', i + 1)) {
    if (text[i - 1] === '\r') crlf++;
    else lf++;
  }
  return crlf > lf ? '\r\n' : '\n';
};

/** Replaces the plan's body when it still holds `expected`; null when it changed elsewhere. */
export function replace_plan_section(text: string, expected: string, next: string): string | null {
  const s = planSection(text);
  const nl = nlOf(text);
  if (!s) {
    if (expected !== '') return null;
    if (text === '') return `${PLAN_HEADING}${nl}${next}`;
    const sep = /(\r?\n){2}$/.test(text) ? '' : text.endsWith('\n') ? nl : nl + nl;
    return `${text}${sep}${PLAN_HEADING}${nl}${next}`;
  }
  if (text.slice(s.bodyFrom, s.bodyTo) !== expected) return null;
  // A heading on the last line without a break gets one before the body.
  const lead = s.bodyFrom === text.length && !text.endsWith('\n') && next !== '' ? nl : '';
  return text.slice(0, s.bodyFrom) + lead + next + text.slice(s.bodyTo);
}

/**
 * The note after the plan became `blocks`: removed blocks lose their lines, changed ones are
 * rewritten in place, new ones go in start order.
 */
export function applyBlocks(text: string, blocks: readonly PlanBlock[]): string {
  const nl = nlOf(text);
  let working = text;
  if (!planSection(working)) {
    if (blocks.every((b) => b.line >= 0)) return text;
    const sep = working === '' ? '' : /(\r?\n){2}$/.test(working) ? '' : working.endsWith('\n') ? nl : nl + nl;
    working = `${working}${sep}${PLAN_HEADING}${nl}`;
  }
  const section = planSection(working)!;
  const lines = splitLines(working).map((l) => l.text);
  const old = readPlan(working);
  const keep = new Map(blocks.filter((b) => b.line >= 0).map((b) => [b.line, b]));
  // Rewrite or drop the existing blocks, keeping indentation and line endings.
  const out: (string | null)[] = [...lines];
  for (const o of old) {
    const b = keep.get(o.line);
    if (!b) {
      out[o.line] = null;
      continue;
    }
    const indent = /^[ \t]*/.exec(o.raw)![0];
    const cr = o.raw.endsWith('\r') ? '\r' : '';
    const line = indent + formatBlock(b) + cr;
    if (formatBlock(o) === formatBlock(b)) continue;
    out[o.line] = line;
  }
  const cr = nl === '\r\n' ? '\r' : '';
  const inserts = new Map<number, string[]>();
  const added = blocks.filter((b) => b.line < 0).sort((a, b) => toMinutes(a.start) - toMinutes(b.start));
  const remaining = old.filter((o) => keep.has(o.line));
  for (const b of added) {
    let at: number;
    if (remaining.length === 0) at = section.headingLine + 1;
    else {
      const later = remaining.find((o) => toMinutes(keep.get(o.line)!.start) > toMinutes(b.start));
      at = later ? later.line : remaining[remaining.length - 1]!.line + 1;
    }
    const list = inserts.get(at) ?? [];
    list.push(formatBlock(b) + cr);
    inserts.set(at, list);
  }
  const result: string[] = [];
  for (let i = 0; i <= out.length; i++) {
    const here = inserts.get(i) ?? [];
    // Lines added after a last line without a break give that line the note's break.
    if (i === out.length && here.length && cr && result.length && !result[result.length - 1]!.endsWith('\r')) result[result.length - 1] += '\r';
    result.push(...here);
    if (i < out.length && out[i] !== null) result.push(out[i]!);
  }
  return result.join('\n');
}

export interface Layout {
  column: number;
  columns: number;
}

/** Overlapping blocks share the width of their cluster. */
export function clusterLayout(blocks: readonly { start: string; end: string; line: number }[]): Map<number, Layout> {
  const order = blocks.map((b, i) => ({ i, s: toMinutes(b.start), e: toMinutes(b.end), line: b.line })).sort((a, b) => a.s - b.s || a.line - b.line);
  const out = new Map<number, Layout>();
  let cluster: { i: number; column: number }[] = [];
  let colEnds: number[] = [];
  let clusterEnd = -1;
  const flush = () => {
    for (const c of cluster) out.set(c.i, { column: c.column, columns: colEnds.length });
    cluster = [];
    colEnds = [];
  };
  for (const b of order) {
    if (cluster.length && b.s >= clusterEnd) flush();
    let column = colEnds.findIndex((end) => end <= b.s);
    if (column < 0) {
      column = colEnds.length;
      colEnds.push(b.e);
    } else colEnds[column] = b.e;
    cluster.push({ i: b.i, column });
    clusterEnd = Math.max(cluster.length === 1 ? b.e : clusterEnd, b.e);
  }
  flush();
  return out;
}

export const snap = (minute: number) => Math.round(minute / SNAP_MINUTES) * SNAP_MINUTES;
const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

export function createRange(press: number, pointer: number): { start: number; end: number } {
  const p = clamp(snap(press), 0, MINUTES_PER_DAY);
  const m = clamp(snap(pointer), 0, MINUTES_PER_DAY);
  if (m >= p) {
    const end = Math.min(Math.max(m, p + MIN_BLOCK_MINUTES), MINUTES_PER_DAY);
    const start = end - p < MIN_BLOCK_MINUTES ? Math.max(0, end - MIN_BLOCK_MINUTES) : p;
    return { start, end };
  }
  const start = Math.max(Math.min(m, p - MIN_BLOCK_MINUTES), 0);
  const end = p - start < MIN_BLOCK_MINUTES ? Math.min(MINUTES_PER_DAY, start + MIN_BLOCK_MINUTES) : p;
  return { start, end };
}

export function moveRange(start: number, end: number, delta: number): { start: number; end: number } {
  const length = end - start;
  const s = clamp(start + snap(delta), 0, MINUTES_PER_DAY - length);
  return { start: s, end: s + length };
}

export const resizeStart = (end: number, pointer: number) => clamp(snap(pointer), 0, end - MIN_BLOCK_MINUTES);
export const resizeEnd = (start: number, pointer: number) => clamp(snap(pointer), start + MIN_BLOCK_MINUTES, MINUTES_PER_DAY);

/** The first free 30-minute slot from 07:00 in 5-minute steps; 23:30 when the day is full. */
export function freeSlot(blocks: readonly { start: string; end: string }[]): number {
  for (let s = PLACE_FROM_MINUTE; s + DROP_BLOCK_MINUTES <= MINUTES_PER_DAY; s += SNAP_MINUTES) {
    const e = s + DROP_BLOCK_MINUTES;
    if (blocks.every((b) => toMinutes(b.end) <= s || toMinutes(b.start) >= e)) return s;
  }
  return MINUTES_PER_DAY - DROP_BLOCK_MINUTES;
}

const bare = (text: string) => text.replace(WIKILINK, '').replace(/\s+/g, ' ').trim();
const noteName = (path: string) => (path.split('/').pop() ?? '').replace(/\.md$/i, '');

/** A task is placed when a block has its text and links to its note. */
export function isPlaced(task: { path: string; text: string }, blocks: readonly PlanBlock[]): boolean {
  const name = noteName(task.path);
  return blocks.some((b) => bare(b.title) === bare(task.text) && b.links.includes(name));
}

export const taskBlockTitle = (task: { path: string; text: string }) => `${task.text} [[${noteName(task.path)}]]`;

/**
 * The rail's "Due Today" heading count: an overdue task is offered on today's plan but not
 * counted as due today, so the rail and Home say the same ("1, 2 overdue", "8 overdue").
 */
export function railDueCount(tasks: readonly { due: string | null }[], dayIso: string): string {
  const overdue = tasks.filter((t) => t.due !== null && t.due < dayIso).length;
  const today = tasks.length - overdue;
  if (overdue === 0) return today === 0 ? 'None' : String(today);
  return today === 0 ? `${overdue} overdue` : `${today}, ${overdue} overdue`;
}
