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
  /** What each line is, as far as a look at its first characters tells (one of the kinds below). */
  kinds: Uint8Array;
  /** The lines that may be headings, in order. */
  heads: number[];
}

// Lines outside code opening with one, two or three "#" and a blank may be headings; the rest of
// the line decides.
const PLAIN = 0;
const CODE = 1;
const MAY_BE_H1 = 2;
const MAY_BE_H2 = 3;
const MAY_BE_H3 = 4;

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

const isBlankChar = (c: number) => c === 32 || c === 9;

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
  let kinds = new Uint8Array(capacity);
  const heads: number[] = [];
  let count = 0;
  let fence: string | null = null;
  let start = 0;
  const length = text.length;
  for (;;) {
    const nl = text.indexOf('\n', start);
    let contentEnd = nl < 0 ? length : nl;
    if (contentEnd > start && text.charCodeAt(contentEnd - 1) === 13) contentEnd--;
    let kind = PLAIN;
    if (fence) {
      kind = CODE;
      if (closesFence(text.slice(start, contentEnd), fence)) fence = null;
    } else if (start < contentEnd) {
      // The characters past the content are a line break or nothing, never "#" or a blank, so
      // these looks need no bounds check.
      const c0 = text.charCodeAt(start);
      if (c0 === 35) {
        const c1 = text.charCodeAt(start + 1);
        if (c1 === 35) {
          const c2 = text.charCodeAt(start + 2);
          if (isBlankChar(c2)) kind = MAY_BE_H2;
          else if (c2 === 35 && isBlankChar(text.charCodeAt(start + 3))) kind = MAY_BE_H3;
        } else if (isBlankChar(c1)) kind = MAY_BE_H1;
        if (kind !== PLAIN) heads.push(count);
      } else if (mayOpenFence(text, start)) {
        fence = fenceOpenedBy(text.slice(start, contentEnd));
        if (fence !== null) kind = CODE;
      }
    }
    if (count === capacity) {
      capacity *= 2;
      const s2 = new Int32Array(capacity);
      s2.set(starts);
      starts = s2;
      const e2 = new Int32Array(capacity);
      e2.set(contentEnds);
      contentEnds = e2;
      const k2 = new Uint8Array(capacity);
      k2.set(kinds);
      kinds = k2;
    }
    starts[count] = start;
    contentEnds[count] = contentEnd;
    kinds[count] = kind;
    count++;
    if (nl < 0) break;
    start = nl + 1;
  }
  return { count, starts, contentEnds, kinds, heads };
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
    (made[i] ??= new ScannedLine(text, table.starts[i]!, lineEnd(table, i, text.length), table.contentEnds[i]!, table.kinds[i] === CODE));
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

function frontMatter(text: string, { count, starts, contentEnds }: LineTable): Map<string, string> {
  const out = new Map<string, string>();
  const isRule = (i: number) => contentEnds[i]! - starts[i]! === 3 && text.startsWith('---', starts[i]);
  if (count === 0 || !isRule(0)) return out;
  let close = 1;
  while (close < count && !isRule(close)) close++;
  // No closing line: not front matter.
  if (close === count) return out;
  for (let i = 1; i < close; i++) {
    const m = /^([^:]+):(.*)$/.exec(text.slice(starts[i], contentEnds[i]));
    if (m) {
      const key = m[1]!.trim().toLowerCase();
      if (!out.has(key)) out.set(key, m[2]!.trim());
    }
  }
  return out;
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

/**
 * Whether a line the scan took for a possible heading is one: the text after the "#" marks and
 * the blank the scan saw may not hold a line terminator, as `^##[ \t]+(.*)$` requires.
 */
function isHeading(text: string, start: number, contentEnd: number, mayBreak: boolean): boolean {
  if (!mayBreak) return true;
  for (let k = start; k < contentEnd; k++) {
    const c = text.charCodeAt(k);
    if (c === 13 || c === 0x2028 || c === 0x2029) return false;
  }
  return true;
}

/** A heading's text: what follows its `level` "#" marks, trimmed. */
function headingText(text: string, start: number, contentEnd: number, level: number): string {
  const from = firstNonSpace(text, start + level, contentEnd);
  return text.slice(from, lastNonSpace(text, from, contentEnd));
}

// Whether a line may hold a terminator other than its own break, which no heading may.
const mayHoldBreaks = (text: string): boolean => text.indexOf('\r') >= 0 || text.indexOf('\u2028') >= 0 || text.indexOf('\u2029') >= 0;

// "TASK-<digits>" then spaces, "|" and spaces at `from`: where the title after it starts, or
// `from` when there is no id; the id ends at `idTo`.
let idTo = 0;
function afterIdPrefix(text: string, from: number, to: number): number {
  if (!text.startsWith('TASK-', from) || from + 5 > to) return from;
  let k = from + 5;
  while (k < to && text.charCodeAt(k) >= 48 && text.charCodeAt(k) <= 57) k++;
  if (k === from + 5) return from;
  idTo = k;
  while (k < to && text.charCodeAt(k) === 32) k++;
  if (k >= to || text.charCodeAt(k) !== 124) return from;
  k++;
  while (k < to && text.charCodeAt(k) === 32) k++;
  return k;
}

interface Source {
  text: string;
  table: LineTable;
  lines: Line[];
  /** Whether the text holds a line terminator other than "\n", which rules out a heading. */
  mayBreak: boolean;
}

/** The card whose heading is line `head` and which ends on line `last`. */
function parseCard(source: Source, head: number, last: number, sectionEnd: number): BoardCard {
  const { text, table } = source;
  // A last line that is empty belongs to no card; spans stay inside the text.
  const span = { from: table.starts[head]!, to: Math.min(lineEnd(table, last, text.length), sectionEnd) };
  return new LazyCard(source, span, head, last);
}

type CardHeading = Pick<BoardCard, 'titleSpan' | 'titleFrom' | 'id' | 'title'>;

/** What a card's heading line (known to be one) says: its id and title, and where they stand. */
function cardHeading({ text, table }: Source, head: number): CardHeading {
  const headStart = table.starts[head]!;
  const contentEnd = table.contentEnds[head]!;
  const titleSpan = { from: headStart, to: contentEnd };
  const from = firstNonSpace(text, headStart + 3, contentEnd);
  const to = lastNonSpace(text, from, contentEnd);
  if (from === to || text.charCodeAt(from) === 35) {
    // Empty, or opening with "#": the title's first occurrence in the line may come earlier
    // than where it stands, and that is where it is said to start. No id can precede it.
    const title = text.slice(from, to);
    return { titleSpan, titleFrom: headStart + text.slice(headStart, contentEnd).indexOf(title), id: null, title };
  }
  const titleFrom = afterIdPrefix(text, from, to);
  if (titleFrom === from) return { titleSpan, titleFrom, id: null, title: text.slice(from, to) };
  return { titleSpan, titleFrom, id: text.slice(from, idTo), title: text.slice(firstNonSpace(text, titleFrom, to), to) };
}

type CardFields = Pick<BoardCard, 'priority' | 'due' | 'tags' | 'assigned' | 'subtasks' | 'segments' | 'checklist' | 'description' | 'descriptionLines'>;

/**
 * The board is parsed again on every keystroke, while a card's heading, body and fields are only
 * read when it is drawn or edited: they are worked out on first use, once. Where the card stands,
 * which tells the cards apart, is plain fields.
 */
class LazyCard implements BoardCard {
  declare span: Span;
  declare headingLine: number;
  declare lastLine: number;
  #source: Source;
  #heading: CardHeading | null = null;
  #body: { span: Span; markdown: string; first: number; end: number } | null = null;
  #fields: CardFields | null = null;
  constructor(source: Source, span: Span, headingLine: number, lastLine: number) {
    this.span = span;
    this.headingLine = headingLine;
    this.lastLine = lastLine;
    this.#source = source;
  }
  get #h(): CardHeading {
    return (this.#heading ??= cardHeading(this.#source, this.headingLine));
  }
  get titleSpan() { return this.#h.titleSpan; }
  get titleFrom() { return this.#h.titleFrom; }
  get id() { return this.#h.id; }
  get title() { return this.#h.title; }
  get bodySpan(): Span {
    return this.#b.span;
  }
  get bodyMarkdown(): string {
    return this.#b.markdown;
  }
  get #b() {
    return (this.#body ??= cardBody(this.#source, this.headingLine, this.lastLine));
  }
  get #f(): CardFields {
    const { text, lines } = this.#source;
    return (this.#fields ??= cardFields(text, lines, this.#b.first, this.#b.end));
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

/** The lines after the heading, without leading blank lines and without trailing blank or "---" lines. */
function cardBody({ text, table }: Source, head: number, last: number) {
  const { starts, contentEnds, kinds } = table;
  let first = head + 1;
  while (first <= last && isBlankRange(text, starts[first]!, contentEnds[first]!)) first++;
  let end = last;
  while (end >= first && (isBlankRange(text, starts[end]!, contentEnds[end]!) || (kinds[end] !== CODE && isDashRule(text, starts[end]!, contentEnds[end]!)))) end--;
  const headEnd = lineEnd(table, head, text.length);
  const span = first <= end ? { from: starts[first]!, to: contentEnds[end]! } : { from: headEnd, to: headEnd };
  return { span, markdown: text.slice(span.from, span.to), first, end };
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

/** The cards among the possible headings `from` to `to` (exclusive) of a section whose last line is `last`. */
function cardsOf(source: Source, from: number, to: number, last: number, sectionEnd: number): BoardCard[] {
  const { text, table, mayBreak } = source;
  const { starts, contentEnds, kinds, heads } = table;
  const cards: BoardCard[] = [];
  // A card runs to the line before the next card's heading, so each is made one heading late.
  let head = -1;
  for (let k = from; k < to; k++) {
    const i = heads[k]!;
    if (kinds[i] !== MAY_BE_H3 || !isHeading(text, starts[i]!, contentEnds[i]!, mayBreak)) continue;
    if (head >= 0) cards.push(parseCard(source, head, i - 1, sectionEnd));
    head = i;
  }
  if (head >= 0) cards.push(parseCard(source, head, last, sectionEnd));
  return cards;
}

export function parse_board(text: string): BoardModel {
  const table = scanTable(text);
  const lines = lazyLines(text, table);
  const mayBreak = mayHoldBreaks(text);
  const source: Source = { text, table, lines, mayBreak };
  const { starts, contentEnds, count } = table;
  let title: string | null = null;
  // `head` is where the heading stands among the possible ones.
  const h2: { line: number; text: string; head: number }[] = [];
  const { kinds, heads } = table;
  for (let k = 0; k < heads.length; k++) {
    const i = heads[k]!;
    const kind = kinds[i];
    if (kind === MAY_BE_H3 || (kind === MAY_BE_H1 && title !== null) || !isHeading(text, starts[i]!, contentEnds[i]!, mayBreak)) continue;
    if (kind === MAY_BE_H2) h2.push({ line: i, text: headingText(text, starts[i]!, contentEnds[i]!, 2), head: k });
    else title = headingText(text, starts[i]!, contentEnds[i]!, 1);
  }
  const idMatch = LAST_TASK_ID.exec(text);
  const lastTaskId = idMatch
    ? { value: Number(idMatch[1]), digits: { from: idMatch.index + idMatch[0].length - idMatch[1]!.length, to: idMatch.index + idMatch[0].length } }
    : null;
  const settingsMap = frontMatter(text, table);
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
  for (let k = 0; k < h2.length; k++) {
    const heading = h2[k]!;
    const lastLine = k + 1 < h2.length ? h2[k + 1]!.line - 1 : count - 1;
    const span = { from: starts[heading.line]!, to: k + 1 < h2.length ? starts[h2[k + 1]!.line]! : text.length };
    if (!model.configSpan && heading.text.replace(/^[^\p{L}\p{N}]+/u, '') === 'Configuration') {
      model.configSpan = span;
      continue;
    }
    const column: BoardColumn = {
      title: heading.text,
      headingSpan: { from: starts[heading.line]!, to: contentEnds[heading.line]! },
      headingLine: heading.line,
      span,
      cards: cardsOf(source, heading.head + 1, k + 1 < h2.length ? h2[k + 1]!.head : heads.length, lastLine, span.to),
    };
    model.columns.push(column);
  }
  const archived = model.settings.archived;
  model.archiveColumn = archived ? model.columns.findIndex((c) => c.title === archived) : model.columns.findIndex((c) => c.title === 'Done');
  return model;
}
