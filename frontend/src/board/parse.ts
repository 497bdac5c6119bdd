// A task board is an ordinary note read as columns ("## ") of cards ("### "). Everything here is
// computed from the text on every change; offsets are UTF-16 positions into that text.

export interface Span {
  from: number;
  to: number;
}

export interface Line {
  start: number;
  /** After the line break (equal to the text's length on a last line without one). */
  end: number;
  /** Before "\r\n" or "\n". */
  contentEnd: number;
  /** The line without its break and without a trailing "\r". */
  text: string;
  code: boolean;
}

export type Priority = 'High' | 'Medium' | 'Low';

export interface MetaSegment {
  key: string;
  line: number;
  span: Span;
  /** Where the value starts (after the colon and its spaces) and ends (trailing spaces left out). */
  valueSpan: Span;
  /** Right after the colon. */
  colonEnd: number;
  value: string;
  /** The " | " separators on either side, when present. */
  sepBefore: Span | null;
  sepAfter: Span | null;
}

export interface BoardSubtask {
  span: Span;
  checkboxOffset: number;
  done: boolean;
  text: string;
}

export interface BoardCard {
  span: Span;
  titleSpan: Span;
  /** Where the title text (after "### " and any id prefix) starts. */
  titleFrom: number;
  id: string | null;
  title: string;
  /** Line numbers of the heading and of the card's last line. */
  headingLine: number;
  lastLine: number;
  bodySpan: Span;
  bodyMarkdown: string;
  priority: Priority | null;
  due: string | null;
  tags: string[];
  assigned: string[];
  subtasks: BoardSubtask[];
  segments: MetaSegment[];
  /** Line numbers of the "**Subtasks**:" line and its last item (the block), or null. */
  checklist: { first: number; last: number } | null;
  description: string;
  /** First line start to the end of the last description line's text, or null. */
  descriptionLines: { first: number; last: number } | null;
}

export interface BoardColumn {
  title: string;
  headingSpan: Span;
  headingLine: number;
  span: Span;
  cards: BoardCard[];
}

export interface BoardSettings {
  wip: Map<string, number>;
  archived: string | null;
  archiveToFile: boolean;
}

export interface BoardModel {
  text: string;
  lines: Line[];
  title: string | null;
  lastTaskId: { value: number; digits: Span } | null;
  preamble: Span;
  configSpan: Span | null;
  columns: BoardColumn[];
  settings: BoardSettings;
  /** Index into columns, or -1. */
  archiveColumn: number;
}

const FENCE_OPEN = /^ {0,3}(`{3,}|~{3,})/;
const H1 = /^#[ \t]+(.*)$/;
const H2 = /^##[ \t]+(.*)$/;
const SUBTASKS_LINE = /^\*\*subtasks\*\*:$/i;
const SUBTASK_ITEM = /^([ \t]*- \[)([ xX])\] (.*)$/;
const SEGMENT = /^\*\*([A-Za-z]+)\*\*:/;
const SEPARATOR = /\s+\|\s+(?=\*\*)/g;
const WORD = /[A-Za-z0-9_-]+/;
const LAST_TASK_ID = /last task id:\s*(\d+)/i;
export const DATE_RE = /^\d{4}-\d{2}-\d{2}$/;

// Most lines cannot open a fence; a look at the first characters spares them the expression.
function mayOpenFence(text: string, at: number): boolean {
  const c = text.charCodeAt(at);
  return c === 96 || c === 126 || (c === 32 && /^ {1,3}[`~]/.test(text.slice(at, at + 4)));
}

// The characters String.prototype.trim removes, so range checks agree with trimmed text.
function isSpace(c: number): boolean {
  if (c <= 32) return c === 32 || (c >= 9 && c <= 13);
  if (c < 160) return false;
  return c === 160 || c === 0x1680 || (c >= 0x2000 && c <= 0x200a) || c === 0x2028 || c === 0x2029 || c === 0x202f || c === 0x205f || c === 0x3000 || c === 0xfeff;
}

/**
 * The board is scanned again on every keystroke, while callers look at a handful of its lines:
 * the scan fills typed arrays, and a line's object (and its text) is made on first use, once.
 */
interface LineTable {
  count: number;
  starts: Int32Array;
  contentEnds: Int32Array;
  code: Uint8Array;
}

class ScannedLine implements Line {
  declare start: number;
  declare end: number;
  declare contentEnd: number;
  declare code: boolean;
  #source: string;
  constructor(source: string, start: number, end: number, contentEnd: number, code: boolean) {
    this.start = start;
    this.end = end;
    this.contentEnd = contentEnd;
    this.code = code;
    this.#source = source;
  }
  get text(): string {
    return this.#source.slice(this.start, this.contentEnd);
  }
}

function closesFence(raw: string, fence: string): boolean {
  const trimmed = raw.trim();
  return /^ {0,3}\S/.test(raw) && trimmed.length >= 3 && [...trimmed].every((c) => c === fence);
}

function fenceOpenedBy(raw: string): string | null {
  const m = FENCE_OPEN.exec(raw);
  return m ? m[1]![0]! : null;
}

function scanTable(text: string): LineTable {
  let capacity = 1024;
  let starts = new Int32Array(capacity);
  let contentEnds = new Int32Array(capacity);
  let code = new Uint8Array(capacity);
  let count = 0;
  let fence: string | null = null;
  let start = 0;
  for (;;) {
    const nl = text.indexOf('\n', start);
    let contentEnd = nl < 0 ? text.length : nl;
    if (contentEnd > start && text.charCodeAt(contentEnd - 1) === 13) contentEnd--;
    let inCode = false;
    if (fence) {
      inCode = true;
      if (closesFence(text.slice(start, contentEnd), fence)) fence = null;
    } else if (start < contentEnd && mayOpenFence(text, start)) {
      fence = fenceOpenedBy(text.slice(start, contentEnd));
      inCode = fence !== null;
    }
    if (count === capacity) {
      capacity *= 2;
      const s2 = new Int32Array(capacity);
      s2.set(starts);
      starts = s2;
      const e2 = new Int32Array(capacity);
      e2.set(contentEnds);
      contentEnds = e2;
      const c2 = new Uint8Array(capacity);
      c2.set(code);
      code = c2;
    }
    starts[count] = start;
    contentEnds[count] = contentEnd;
    code[count] = inCode ? 1 : 0;
    count++;
    if (nl < 0) break;
    start = nl + 1;
  }
  return { count, starts, contentEnds, code };
}

// A line ends after its break, which is where the next one starts.
const lineEnd = (table: LineTable, i: number, textLength: number): number => (i + 1 < table.count ? table.starts[i + 1]! : textLength);

function indexOf(prop: string | symbol, count: number): number {
  if (typeof prop !== 'string') return -1;
  const c = prop.charCodeAt(0);
  if (c < 48 || c > 57) return -1;
  const i = Number(prop);
  return Number.isInteger(i) && i < count && String(i) === prop ? i : -1;
}

/** An ordinary-looking array of the table's lines whose objects are made when first read. */
function lazyLines(text: string, table: LineTable): Line[] {
  // Starts empty and answers its length itself: sizing tens of thousands of holes up front
  // costs more than the scan.
  const made: Line[] = [];
  const lineAt = (i: number): Line =>
    (made[i] ??= new ScannedLine(text, table.starts[i]!, lineEnd(table, i, text.length), table.contentEnds[i]!, table.code[i] === 1));
  return new Proxy(made, {
    get(target, prop, receiver) {
      if (prop === 'length') return table.count;
      const i = indexOf(prop, table.count);
      return i >= 0 ? lineAt(i) : Reflect.get(target, prop, receiver);
    },
    has(target, prop) {
      return indexOf(prop, table.count) >= 0 || Reflect.has(target, prop);
    },
    getOwnPropertyDescriptor(target, prop) {
      if (prop === 'length') return { value: table.count, writable: true, enumerable: false, configurable: false };
      const i = indexOf(prop, table.count);
      if (i < 0) return Reflect.getOwnPropertyDescriptor(target, prop);
      lineAt(i);
      return Reflect.getOwnPropertyDescriptor(target, prop);
    },
    ownKeys(target) {
      const keys: (string | symbol)[] = [];
      for (let i = 0; i < table.count; i++) keys.push(String(i));
      for (const key of Reflect.ownKeys(target)) if (indexOf(key, table.count) < 0) keys.push(key);
      return keys;
    },
  });
}

export function scanLines(text: string): Line[] {
  return lazyLines(text, scanTable(text));
}

/** "\r\n" when the text holds more of them than bare "\n", else "\n". */
export function lineBreakOf(text: string): string {
  let crlf = 0;
  let lf = 0;
  for (let i = text.indexOf('\n'); i >= 0; i = text.indexOf('\n', i + 1)) {
    if (i > 0 && text[i - 1] === '\r') crlf++;
    else lf++;
  }
  return crlf > lf ? '\r\n' : '\n';
}

/** Values written into a card are one line. */
export function collapseLine(value: string): string {
  return value.replace(/\s*\r?\n\s*/g, ' ').trim();
}

export const isValidDate = (value: string | null | undefined): value is string => {
  if (!value || !DATE_RE.test(value)) return false;
  const [y = 0, m = 0, d = 0] = value.split('-').map(Number);
  const date = new Date(Date.UTC(y, m - 1, d));
  return date.getUTCFullYear() === y && date.getUTCMonth() === m - 1 && date.getUTCDate() === d;
};

function frontMatter(count: number, lineText: (i: number) => string): Map<string, string> {
  const out = new Map<string, string>();
  if (count === 0 || lineText(0) !== '---') return out;
  for (let i = 1; i < count; i++) {
    const line = lineText(i);
    if (line === '---') return out;
    const m = /^([^:]+):(.*)$/.exec(line);
    if (m) {
      const key = m[1]!.trim().toLowerCase();
      if (!out.has(key)) out.set(key, m[2]!.trim());
    }
  }
  // No closing line: not front matter.
  return new Map();
}

export function parseWip(value: string | undefined): Map<string, number> {
  const out = new Map<string, number>();
  if (!value) return out;
  for (const pair of value.split(',')) {
    const at = pair.lastIndexOf('=');
    if (at < 0) continue;
    const title = pair.slice(0, at).trim();
    const limit = pair.slice(at + 1).trim();
    if (title === '' || !/^\d+$/.test(limit) || Number(limit) <= 0) continue;
    out.set(title, Number(limit));
  }
  return out;
}

function segmentsOf(lines: Line[], index: number): MetaSegment[] {
  const line = lines[index];
  const lead = line!.text.length - line!.text.trimStart().length;
  const body = line!.text.slice(lead);
  const pieces: { from: number; to: number }[] = [];
  const seps: Span[] = [];
  let at = 0;
  SEPARATOR.lastIndex = 0;
  for (let m = SEPARATOR.exec(body); m; m = SEPARATOR.exec(body)) {
    pieces.push({ from: at, to: m.index });
    seps.push({ from: m.index, to: m.index + m[0].length });
    at = m.index + m[0].length;
  }
  pieces.push({ from: at, to: body.trimEnd().length });
  const base = line!.start + lead;
  const out: MetaSegment[] = [];
  pieces.forEach((piece, i) => {
    const raw = body.slice(piece.from, piece.to);
    const m = SEGMENT.exec(raw);
    if (!m) return;
    const after = raw.slice(m[0].length);
    const valueStart = piece.from + m[0].length + (after.length - after.trimStart().length);
    const valueEnd = piece.from + raw.trimEnd().length;
    out.push({
      key: m[1]!.toLowerCase(),
      line: index,
      span: { from: base + piece.from, to: base + piece.to },
      colonEnd: base + piece.from + m[0].length,
      valueSpan: { from: base + Math.min(valueStart, valueEnd), to: base + valueEnd },
      value: after.trim(),
      sepBefore: i > 0 ? { from: base + seps[i - 1]!.from, to: base + seps[i - 1]!.to } : null,
      sepAfter: i < seps.length ? { from: base + seps[i]!.from, to: base + seps[i]!.to } : null,
    });
  });
  return out;
}

export const isMetaLine = (line: Line): boolean => !line.code && line.text.trim().startsWith('**');
function firstNonSpace(text: string, from: number, to: number): number {
  while (from < to && isSpace(text.charCodeAt(from))) from++;
  return from;
}

function lastNonSpace(text: string, from: number, to: number): number {
  while (to > from && isSpace(text.charCodeAt(to - 1))) to--;
  return to;
}

// Both read the note itself rather than each line's text, which would be cut out only to be trimmed.
function isBlankIn(text: string, line: Line): boolean {
  return isBlankRange(text, line.start, line.contentEnd);
}

function isBlankRange(text: string, from: number, to: number): boolean {
  return firstNonSpace(text, from, to) === to;
}

/** A thematic break of dashes only ("---"), spaces around it allowed. */
function isDashRule(text: string, start: number, contentEnd: number): boolean {
  const from = firstNonSpace(text, start, contentEnd);
  const to = lastNonSpace(text, from, contentEnd);
  if (to - from < 3) return false;
  for (let i = from; i < to; i++) if (text.charCodeAt(i) !== 45) return false;
  return true;
}

function wordsAfter(value: string, mark: string): string[] {
  const out: string[] = [];
  for (let i = value.indexOf(mark); i >= 0; i = value.indexOf(mark, i + 1)) {
    const m = WORD.exec(value.slice(i + 1));
    if (m && m.index === 0) out.push(m[0]);
  }
  return out;
}

const isBlankChar = (c: number) => c === 32 || c === 9;
const LINE_END = /[\n\r\u2028\u2029]/;

// Where the last title cardHeading found first occurs in its line (saves an object per card).
let headingTitleOffset = 0;

/**
 * A "### " heading at `at`: its trimmed title, or null. Written out by hand because it runs for
 * every card on every keystroke; it answers as `^###[ \t]+(.*)$` and `indexOf` of the title would.
 */
function cardHeading(text: string, at: number, contentEnd: number): string | null {
  let j = at + 3;
  if (j >= contentEnd || !isBlankChar(text.charCodeAt(j))) return null;
  while (j < contentEnd && isBlankChar(text.charCodeAt(j))) j++;
  const rest = text.slice(j, contentEnd);
  if (LINE_END.test(rest)) return null;
  const title = rest.trim();
  // Before the title stand only "#", spaces and tabs, so an earlier occurrence needs a title
  // that is empty or opens with "#".
  headingTitleOffset = title === '' || title.charCodeAt(0) === 35 ? text.slice(at, contentEnd).indexOf(title) : firstNonSpace(text, j, contentEnd) - at;
  return title;
}

// "TASK-<digits>" then spaces, "|" and spaces: the id prefix's length, or 0.
function cardIdPrefix(title: string): number {
  if (!title.startsWith('TASK-')) return 0;
  let k = idEnd(title);
  if (k === 5) return 0;
  while (title.charCodeAt(k) === 32) k++;
  if (title.charCodeAt(k) !== 124) return 0;
  k++;
  while (title.charCodeAt(k) === 32) k++;
  return k;
}

function idEnd(title: string): number {
  let k = 5;
  while (k < title.length && title.charCodeAt(k) >= 48 && title.charCodeAt(k) <= 57) k++;
  return k;
}

function parseCard(text: string, table: LineTable, lines: Line[], head: number, last: number, title: string, titleOffset: number): BoardCard {
  const { starts, contentEnds } = table;
  const headStart = starts[head]!;
  const headEnd = lineEnd(table, head, text.length);
  const idLength = cardIdPrefix(title);
  const titleFrom = headStart + titleOffset + (idLength > 0 ? idLength : 0);
  // Body: without leading blank lines, without trailing blank or "---" lines.
  let first = head + 1;
  while (first <= last && isBlankRange(text, starts[first]!, contentEnds[first]!)) first++;
  let end = last;
  while (end >= first && (isBlankRange(text, starts[end]!, contentEnds[end]!) || (table.code[end] === 0 && isDashRule(text, starts[end]!, contentEnds[end]!)))) end--;
  const bodySpan = first <= end ? { from: starts[first]!, to: contentEnds[end]! } : { from: headEnd, to: headEnd };
  return new LazyCard(
    text,
    lines,
    { from: headStart, to: lineEnd(table, last, text.length) },
    { from: headStart, to: contentEnds[head]! },
    titleFrom,
    idLength > 0 ? title.slice(0, idEnd(title)) : null,
    (idLength > 0 ? title.slice(idLength) : title).trim(),
    head,
    last,
    bodySpan,
    first,
    end,
  );
}

type CardFields = Pick<BoardCard, 'priority' | 'due' | 'tags' | 'assigned' | 'subtasks' | 'segments' | 'checklist' | 'description' | 'descriptionLines'>;

/**
 * The board is parsed again on every keystroke, while most cards' fields are only read when
 * they are drawn or edited: they are worked out on first use, once.
 */
class LazyCard implements BoardCard {
  declare span: Span;
  declare titleSpan: Span;
  declare titleFrom: number;
  declare id: string | null;
  declare title: string;
  declare headingLine: number;
  declare lastLine: number;
  declare bodySpan: Span;
  declare bodyMarkdown: string;
  #fields: CardFields | null = null;
  // What the fields are worked out from (a closure per card would cost as much again).
  #text: string;
  #lines: Line[];
  #first: number;
  #end: number;
  constructor(
    text: string,
    lines: Line[],
    span: Span,
    titleSpan: Span,
    titleFrom: number,
    id: string | null,
    title: string,
    headingLine: number,
    lastLine: number,
    bodySpan: Span,
    first: number,
    end: number,
  ) {
    this.span = span;
    this.titleSpan = titleSpan;
    this.titleFrom = titleFrom;
    this.id = id;
    this.title = title;
    this.headingLine = headingLine;
    this.lastLine = lastLine;
    this.bodySpan = bodySpan;
    this.bodyMarkdown = text.slice(bodySpan.from, bodySpan.to);
    this.#text = text;
    this.#lines = lines;
    this.#first = first;
    this.#end = end;
  }
  get #f(): CardFields {
    return (this.#fields ??= cardFields(this.#text, this.#lines, this.#first, this.#end));
  }
  get priority() { return this.#f.priority; }
  get due() { return this.#f.due; }
  get tags() { return this.#f.tags; }
  get assigned() { return this.#f.assigned; }
  get subtasks() { return this.#f.subtasks; }
  get segments() { return this.#f.segments; }
  get checklist() { return this.#f.checklist; }
  get description() { return this.#f.description; }
  get descriptionLines() { return this.#f.descriptionLines; }
}

function cardFields(text: string, lines: Line[], first: number, end: number): CardFields {
  const card: CardFields = {
    priority: null,
    due: null,
    tags: [],
    assigned: [],
    subtasks: [],
    segments: [],
    checklist: null,
    description: '',
    descriptionLines: null,
  };
  let descDone = false;
  for (let i = first; i <= end; i++) {
    const line = lines[i];
    if (isMetaLine(line!)) {
      if (card.descriptionLines) descDone = true;
      const segs = segmentsOf(lines, i);
      card.segments.push(...segs);
      for (const seg of segs) {
        if (seg.key === 'priority') {
          const p = seg.value.toLowerCase();
          if (p === 'high' || p === 'medium' || p === 'low') card.priority = (p[0]!.toUpperCase() + p.slice(1)) as Priority;
        } else if (seg.key === 'due' && seg.value !== '') card.due = seg.value;
        else if (seg.key === 'tags') card.tags.push(...wordsAfter(seg.value, '#'));
        else if (seg.key === 'assigned') card.assigned.push(...wordsAfter(seg.value, '@'));
      }
      if (SUBTASKS_LINE.test(line!.text.trim()) && !card.checklist) {
        let j = i + 1;
        for (; j <= end; j++) {
          const item = lines[j];
          const m = item!.code ? null : SUBTASK_ITEM.exec(item!.text);
          if (!m) break;
          const offset = item!.start + m[1]!.length;
          card.subtasks.push({ span: { from: item!.start, to: item!.end }, checkboxOffset: offset, done: m[2] !== ' ', text: m[3]!.trim() });
        }
        card.checklist = { first: i, last: j - 1 };
        i = j - 1;
      }
      continue;
    }
    if (descDone || isBlankIn(text, line!)) continue;
    if (!card.descriptionLines) card.descriptionLines = { first: i, last: i };
    else card.descriptionLines.last = i;
  }
  if (card.descriptionLines) card.description = text.slice(lines[card.descriptionLines.first]!.start, lines[card.descriptionLines.last]!.contentEnd);
  return card;
}

export function parse_board(text: string): BoardModel {
  const table = scanTable(text);
  const lines = lazyLines(text, table);
  const { starts, contentEnds } = table;
  const lineText = (i: number) => text.slice(starts[i], contentEnds[i]);
  let title: string | null = null;
  const h2: { line: number; text: string }[] = [];
  // Every line opening with "#" outside code, in order: the only lines that can be headings.
  const hashLines: number[] = [];
  for (let i = 0; i < table.count; i++) {
    if (table.code[i] === 1 || text.charCodeAt(starts[i]!) !== 35 || starts[i] === contentEnds[i]) continue;
    hashLines.push(i);
    const m2 = H2.exec(lineText(i));
    if (m2) {
      h2.push({ line: i, text: m2[1]!.trim() });
      continue;
    }
    if (title === null) {
      const m1 = H1.exec(lineText(i));
      if (m1) title = m1[1]!.trim();
    }
  }
  const idMatch = LAST_TASK_ID.exec(text);
  const lastTaskId = idMatch
    ? { value: Number(idMatch[1]), digits: { from: idMatch.index + idMatch[0].length - idMatch[1]!.length, to: idMatch.index + idMatch[0].length } }
    : null;
  const settingsMap = frontMatter(table.count, lineText);
  const model: BoardModel = {
    text,
    lines,
    title,
    lastTaskId,
    preamble: { from: 0, to: h2.length > 0 ? starts[h2[0]!.line]! : text.length },
    configSpan: null,
    columns: [],
    settings: {
      wip: parseWip(settingsMap.get('wip')),
      archived: settingsMap.get('archived') || null,
      archiveToFile: (settingsMap.get('archive') ?? '').toLowerCase() === 'file',
    },
    archiveColumn: -1,
  };
  let nextHash = 0;
  h2.forEach((heading, k) => {
    const lastLine = k + 1 < h2.length ? h2[k + 1]!.line - 1 : table.count - 1;
    const span = { from: starts[heading.line]!, to: k + 1 < h2.length ? starts[h2[k + 1]!.line]! : text.length };
    if (!model.configSpan && heading.text.replace(/^[^\p{L}\p{N}]+/u, '') === 'Configuration') {
      model.configSpan = span;
      return;
    }
    const column: BoardColumn = {
      title: heading.text,
      headingSpan: { from: starts[heading.line]!, to: contentEnds[heading.line]! },
      headingLine: heading.line,
      span,
      cards: [],
    };
    const heads: number[] = [];
    const headTitles: string[] = [];
    const headOffsets: number[] = [];
    for (; nextHash < hashLines.length && hashLines[nextHash]! <= heading.line; nextHash++);
    for (; nextHash < hashLines.length && hashLines[nextHash]! <= lastLine; nextHash++) {
      const i = hashLines[nextHash]!;
      const at = starts[i]!;
      if (text.charCodeAt(at + 1) !== 35 || text.charCodeAt(at + 2) !== 35) continue;
      const title = cardHeading(text, at, contentEnds[i]!);
      if (title === null) continue;
      heads.push(i);
      headTitles.push(title);
      headOffsets.push(headingTitleOffset);
    }
    for (let c = 0; c < heads.length; c++) {
      const last = c + 1 < heads.length ? heads[c + 1]! - 1 : lastLine;
      column.cards.push(parseCard(text, table, lines, heads[c]!, last, headTitles[c]!, headOffsets[c]!));
    }
    // A last line that is empty belongs to no card; keep spans inside the text.
    for (const card of column.cards) card.span.to = Math.min(card.span.to, span.to);
    model.columns.push(column);
  });
  const archived = model.settings.archived;
  model.archiveColumn = archived ? model.columns.findIndex((c) => c.title === archived) : model.columns.findIndex((c) => c.title === 'Done');
  return model;
}
