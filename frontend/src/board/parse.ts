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
const H3 = /^###[ \t]+(.*)$/;
const CARD_ID = /^(TASK-\d+) *\| */;
const SUBTASKS_LINE = /^\*\*subtasks\*\*:$/i;
const SUBTASK_ITEM = /^([ \t]*- \[)([ xX])\] (.*)$/;
const SEGMENT = /^\*\*([A-Za-z]+)\*\*:/;
const SEPARATOR = /\s+\|\s+(?=\*\*)/g;
const WORD = /[A-Za-z0-9_-]+/;
const RULE_LINE = /^-{3,}$/;
const LAST_TASK_ID = /last task id:\s*(\d+)/i;
export const DATE_RE = /^\d{4}-\d{2}-\d{2}$/;

// Most lines cannot open a fence; a look at the first characters spares them the expression.
function mayOpenFence(raw: string): boolean {
  const c = raw.charCodeAt(0);
  return c === 96 || c === 126 || (c === 32 && /^ {1,3}[`~]/.test(raw));
}

export function scanLines(text: string): Line[] {
  const lines: Line[] = [];
  let fence: string | null = null;
  let start = 0;
  while (start <= text.length) {
    const nl = text.indexOf('\n', start);
    const end = nl < 0 ? text.length : nl + 1;
    let contentEnd = nl < 0 ? text.length : nl;
    if (contentEnd > start && text[contentEnd - 1] === '\r') contentEnd--;
    const raw = text.slice(start, contentEnd);
    let code = false;
    if (fence) {
      code = true;
      const trimmed = raw.trim();
      if (/^ {0,3}\S/.test(raw) && trimmed.length >= 3 && [...trimmed].every((c) => c === fence)) fence = null;
    } else if (mayOpenFence(raw)) {
      const m = FENCE_OPEN.exec(raw);
      if (m) {
        fence = m[1]![0]!;
        code = true;
      }
    }
    lines.push({ start, end, contentEnd, text: raw, code });
    if (nl < 0) break;
    start = end;
  }
  return lines;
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

function frontMatter(lines: Line[]): Map<string, string> {
  const out = new Map<string, string>();
  if (lines.length === 0 || lines[0]!.text !== '---') return out;
  for (let i = 1; i < lines.length; i++) {
    if (lines[i]!.text === '---') return out;
    const m = /^([^:]+):(.*)$/.exec(lines[i]!.text);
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
const isBlank = (line: Line) => line.text.trim() === '';

function wordsAfter(value: string, mark: string): string[] {
  const out: string[] = [];
  for (let i = value.indexOf(mark); i >= 0; i = value.indexOf(mark, i + 1)) {
    const m = WORD.exec(value.slice(i + 1));
    if (m && m.index === 0) out.push(m[0]);
  }
  return out;
}

function parseCard(text: string, lines: Line[], head: number, last: number, title: string): BoardCard {
  const heading = lines[head];
  const idMatch = CARD_ID.exec(title);
  const headText = heading!.text;
  const titleOffset = headText.indexOf(title);
  const titleFrom = heading!.start + titleOffset + (idMatch ? idMatch[0].length : 0);
  // Body: without leading blank lines, without trailing blank or "---" lines.
  let first = head + 1;
  while (first <= last && isBlank(lines[first]!)) first++;
  let end = last;
  while (end >= first && (isBlank(lines[end]!) || (!lines[end]!.code && RULE_LINE.test(lines[end]!.text.trim())))) end--;
  const bodySpan = first <= end ? { from: lines[first]!.start, to: lines[end]!.contentEnd } : { from: heading!.end, to: heading!.end };
  const base = {
    span: { from: heading!.start, to: lines[last]!.end },
    titleSpan: { from: heading!.start, to: heading!.contentEnd },
    titleFrom,
    id: idMatch ? idMatch[1]! : null,
    title: (idMatch ? title.slice(idMatch[0].length) : title).trim(),
    headingLine: head,
    lastLine: last,
    bodySpan,
    bodyMarkdown: text.slice(bodySpan.from, bodySpan.to),
  };
  return withLazyFields(base, () => cardFields(text, lines, first, end));
}

type CardFields = Pick<BoardCard, 'priority' | 'due' | 'tags' | 'assigned' | 'subtasks' | 'segments' | 'checklist' | 'description' | 'descriptionLines'>;

/**
 * The board is parsed again on every keystroke, while most cards' fields are only read when
 * they are drawn or edited: they are worked out on first use, once.
 */
class LazyCard implements BoardCard {
  span: Span;
  titleSpan: Span;
  titleFrom: number;
  id: string | null;
  title: string;
  headingLine: number;
  lastLine: number;
  bodySpan: Span;
  bodyMarkdown: string;
  #fields: CardFields | null = null;
  #compute: () => CardFields;
  constructor(base: Omit<BoardCard, keyof CardFields>, compute: () => CardFields) {
    this.span = base.span;
    this.titleSpan = base.titleSpan;
    this.titleFrom = base.titleFrom;
    this.id = base.id;
    this.title = base.title;
    this.headingLine = base.headingLine;
    this.lastLine = base.lastLine;
    this.bodySpan = base.bodySpan;
    this.bodyMarkdown = base.bodyMarkdown;
    this.#compute = compute;
  }
  get #f(): CardFields {
    return (this.#fields ??= this.#compute());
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

function withLazyFields(base: Omit<BoardCard, keyof CardFields>, compute: () => CardFields): BoardCard {
  return new LazyCard(base, compute);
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
    if (descDone || isBlank(line!)) continue;
    if (!card.descriptionLines) card.descriptionLines = { first: i, last: i };
    else card.descriptionLines.last = i;
  }
  if (card.descriptionLines) card.description = text.slice(lines[card.descriptionLines.first]!.start, lines[card.descriptionLines.last]!.contentEnd);
  return card;
}

export function parse_board(text: string): BoardModel {
  const lines = scanLines(text);
  let title: string | null = null;
  const h2: { line: number; text: string }[] = [];
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    if (line!.code || line!.text.charCodeAt(0) !== 35) continue;
    const m2 = H2.exec(line!.text);
    if (m2) {
      h2.push({ line: i, text: m2[1]!.trim() });
      continue;
    }
    if (title === null) {
      const m1 = H1.exec(line!.text);
      if (m1) title = m1[1]!.trim();
    }
  }
  const idMatch = LAST_TASK_ID.exec(text);
  const lastTaskId = idMatch
    ? { value: Number(idMatch[1]), digits: { from: idMatch.index + idMatch[0].length - idMatch[1]!.length, to: idMatch.index + idMatch[0].length } }
    : null;
  const settingsMap = frontMatter(lines);
  const model: BoardModel = {
    text,
    lines,
    title,
    lastTaskId,
    preamble: { from: 0, to: h2.length > 0 ? lines[h2[0]!.line]!.start : text.length },
    configSpan: null,
    columns: [],
    settings: {
      wip: parseWip(settingsMap.get('wip')),
      archived: settingsMap.get('archived') || null,
      archiveToFile: (settingsMap.get('archive') ?? '').toLowerCase() === 'file',
    },
    archiveColumn: -1,
  };
  h2.forEach((heading, k) => {
    const lastLine = k + 1 < h2.length ? h2[k + 1]!.line - 1 : lines.length - 1;
    const span = { from: lines[heading.line]!.start, to: k + 1 < h2.length ? lines[h2[k + 1]!.line]!.start : text.length };
    if (!model.configSpan && heading.text.replace(/^[^\p{L}\p{N}]+/u, '') === 'Configuration') {
      model.configSpan = span;
      return;
    }
    const column: BoardColumn = {
      title: heading.text,
      headingSpan: { from: lines[heading.line]!.start, to: lines[heading.line]!.contentEnd },
      headingLine: heading.line,
      span,
      cards: [],
    };
    const heads: { line: number; title: string }[] = [];
    for (let i = heading.line + 1; i <= lastLine; i++) {
      if (lines[i]!.code || !lines[i]!.text.startsWith('###')) continue;
      const m3 = H3.exec(lines[i]!.text);
      if (m3) heads.push({ line: i, title: m3[1]!.trim() });
    }
    heads.forEach((h, c) => {
      const last = c + 1 < heads.length ? heads[c + 1]!.line - 1 : lastLine;
      column.cards.push(parseCard(text, lines, h.line, last, h.title));
    });
    // A last line that is empty belongs to no card; keep spans inside the text.
    for (const card of column.cards) card.span.to = Math.min(card.span.to, span.to);
    model.columns.push(column);
  });
  const archived = model.settings.archived;
  model.archiveColumn = archived ? model.columns.findIndex((c) => c.title === archived) : model.columns.findIndex((c) => c.title === 'Done');
  return model;
}
