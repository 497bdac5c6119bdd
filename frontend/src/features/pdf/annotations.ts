// The annotations note beside a PDF: highlights and their comments as ordinary Markdown.
// Everything this module does not recognise stays byte for byte: the preamble, chunks that do
// not follow the entry form, and the line breaks around every entry.

export const HIGHLIGHT_COLORS = ['yellow', 'orange', 'blue', 'green'] as const;
export type HighlightColor = (typeof HIGHLIGHT_COLORS)[number];
export const COLOR_LABELS: Record<HighlightColor, string> = { yellow: 'Yellow', orange: 'Orange', blue: 'Blue', green: 'Green' };
export const TEXT_STYLES = ['highlight', 'underline', 'strike'] as const;
export type HighlightStyle = (typeof TEXT_STYLES)[number] | 'area';
export const STYLE_LABELS: Record<(typeof TEXT_STYLES)[number], string> = { highlight: 'Highlight', underline: 'Underline', strike: 'Strikethrough' };

export const QUOTE_WRAP = 80;
export const NOTE_SUFFIX = '.annotations.md';

export interface Rect {
  x: number;
  y: number;
  w: number;
  h: number;
}

export interface AnnotationEntry {
  id: string;
  page: number;
  color: HighlightColor;
  style: HighlightStyle;
  quote: string;
  occurrence: number;
  rects: Rect[];
  comment: string;
  rect: Rect | null;
}

export type NoteChunk =
  | { kind: 'entry'; entry: AnnotationEntry; body: string; tail: string }
  | { kind: 'opaque'; body: string; tail: string };

export interface ParsedNote {
  preamble: string;
  chunks: NoteChunk[];
  eol: '\n' | '\r\n';
}

export type NoteChange =
  | { kind: 'add'; entry: AnnotationEntry }
  | { kind: 'update'; entry: AnnotationEntry }
  | { kind: 'delete'; id: string };

const HEADING = /^## \[p([1-9]\d*)\] ([a-z]+) \(([a-z0-9]{6})\)$/;
const CHUNK_START = '## [p';
const ESCAPED_START = '\\## [p';

export function annotationNotePath(pdfPath: string): string {
  return pdfPath + NOTE_SUFFIX;
}

export function normalizeQuote(text: string): string {
  return text.normalize('NFC').replace(/\s+/g, ' ').trim();
}

export function newId(random: (n: number) => Uint8Array = (n) => crypto.getRandomValues(new Uint8Array(n))): string {
  return [...random(3)].map((b) => b.toString(16).padStart(2, '0')).join('');
}

export function noteHeader(pdfName: string, eol = '\n'): string {
  return `# Annotations: ${pdfName}${eol}${eol}Source: ${pdfName} (same folder)${eol}${eol}`;
}

const clamp01 = (v: number) => Math.min(1, Math.max(0, v));

function parseNumbers(text: string): number[] | null {
  const parts = text.trim().split(/[\s,]+/);
  if (parts.length !== 4) return null;
  const values = parts.map(Number);
  return values.every(Number.isFinite) ? values : null;
}

function toRect(values: number[]): Rect {
  const [x, y, w, h] = values.map(clamp01) as [number, number, number, number];
  return { x, y, w, h };
}

/** Splits text into lines, each keeping its own line break. */
function splitLines(text: string): string[] {
  return text.match(/[^\n]*\n|[^\n]+$/g) ?? [];
}
const bare = (line: string) => line.replace(/\r?\n$/, '');

/** Reads one chunk's body (heading to last non-blank line); null when it is not an entry. */
function parseEntry(body: string): AnnotationEntry | null {
  const lines = body.split('\n').map((l) => l.replace(/\r$/, ''));
  const head = HEADING.exec(lines[0] ?? '');
  if (!head) return null;
  const color = (HIGHLIGHT_COLORS as readonly string[]).includes(head[2]!) ? (head[2] as HighlightColor) : 'yellow';
  let i = 1;
  const quoteLines: string[] = [];
  while (i < lines.length && (lines[i]!.startsWith('> ') || lines[i] === '>')) quoteLines.push(lines[i++]!.slice(2));
  const seen = new Set<string>();
  let occurrence = 1;
  let rects: Rect[] = [];
  let style: HighlightStyle = 'highlight';
  let rect: Rect | null = null;
  for (; i < lines.length; i++) {
    const m = /^(occurrence|rects|style|rect): (.*)$/.exec(lines[i]!);
    if (!m || seen.has(m[1]!)) break;
    const [, key, value] = m as unknown as [string, string, string];
    if (key === 'occurrence') {
      if (!/^[1-9]\d*$/.test(value.trim())) break;
      occurrence = Number(value.trim());
    } else if (key === 'rects') {
      const groups = value.split(';').map(parseNumbers);
      if (groups.some((g) => g === null)) break;
      rects = (groups as number[][]).map(toRect);
    } else if (key === 'style') {
      const v = value.trim();
      style = v === 'underline' || v === 'strike' || v === 'area' ? v : 'highlight';
    } else {
      const values = parseNumbers(value);
      if (!values) break;
      rect = toRect(values);
    }
    seen.add(key);
  }
  while (i < lines.length && lines[i]!.trim() === '') i++;
  const comment = lines
    .slice(i)
    .map((l) => l.replace(/\s+$/, ''))
    .map((l) => (l.startsWith(ESCAPED_START) ? l.slice(1) : l))
    .join('\n')
    .replace(/\n+$/, '');
  const quote = normalizeQuote(quoteLines.join(' '));
  if (quote === '' && !(style === 'area' && rect)) return null;
  return { id: head[3]!, page: Number(head[1]), color, style, quote, occurrence, rects, comment, rect: style === 'area' ? rect : null };
}

export function parseNote(text: string): ParsedNote {
  const eol = text.includes('\r\n') ? '\r\n' : '\n';
  const lines = splitLines(text);
  const first = lines.findIndex((l) => l.startsWith(CHUNK_START));
  if (first < 0) return { preamble: text, chunks: [], eol };
  const preamble = lines.slice(0, first).join('');
  const chunks: NoteChunk[] = [];
  let start = first;
  while (start < lines.length) {
    let end = start + 1;
    while (end < lines.length && !lines[end]!.startsWith(CHUNK_START)) end++;
    let last = end - 1;
    while (last > start && bare(lines[last]!).trim() === '') last--;
    const bodyLines = lines.slice(start, last + 1);
    const lastLine = bodyLines[bodyLines.length - 1]!;
    const body = bodyLines.slice(0, -1).join('') + bare(lastLine);
    const tail = lastLine.slice(bare(lastLine).length) + lines.slice(last + 1, end).join('');
    const entry = parseEntry(body);
    chunks.push(entry ? { kind: 'entry', entry, body, tail } : { kind: 'opaque', body, tail });
    start = end;
  }
  return { preamble, chunks, eol };
}

export function noteText(note: ParsedNote): string {
  return note.preamble + note.chunks.map((c) => c.body + c.tail).join('');
}

export function entries(note: ParsedNote): AnnotationEntry[] {
  return note.chunks.flatMap((c) => (c.kind === 'entry' ? [c.entry] : []));
}

function wrapQuote(quote: string): string[] {
  const lines: string[] = [];
  let line = '';
  for (const word of quote.split(' ')) {
    if (line === '') line = word;
    else if (line.length + 1 + word.length <= QUOTE_WRAP) line += ` ${word}`;
    else {
      lines.push(line);
      line = word;
    }
  }
  if (line !== '') lines.push(line);
  return lines;
}

const four = (r: Rect) => [r.x, r.y, r.w, r.h].map((v) => v.toFixed(4)).join(' ');

/** The entry's lines, without a final line break. */
export function formatEntry(entry: AnnotationEntry, eol: string): string {
  const lines = [`## [p${entry.page}] ${entry.color} (${entry.id})`];
  if (entry.style !== 'area') lines.push(...wrapQuote(normalizeQuote(entry.quote)).map((l) => `> ${l}`));
  if (entry.occurrence > 1) lines.push(`occurrence: ${entry.occurrence}`);
  if (entry.rects.length > 0) lines.push(`rects: ${entry.rects.map(four).join('; ')}`);
  if (entry.style !== 'highlight') lines.push(`style: ${entry.style}`);
  if (entry.style === 'area' && entry.rect) lines.push(`rect: ${four(entry.rect)}`);
  const comment = entry.comment.replace(/\r\n?/g, '\n').replace(/\s+$/, '');
  if (comment !== '') {
    lines.push('');
    // A comment line that looks like an entry heading would start a new entry when read back.
    lines.push(...comment.split('\n').map((l) => (l.startsWith(CHUNK_START) ? `\\${l}` : l.replace(/\s+$/, ''))));
  }
  return lines.join(eol);
}

/** Applies one change to the note's text; an empty note starts from the header. */
export function applyChange(text: string, change: NoteChange, pdfName: string): string {
  const note = parseNote(text === '' ? noteHeader(pdfName) : text);
  const { eol } = note;
  if (change.kind === 'add') {
    const base = noteText(note);
    const blankEnd = base === '' || base.endsWith(`${eol}${eol}`) || base.endsWith('\n\n');
    const sep = blankEnd ? '' : base.endsWith('\n') ? eol : eol + eol;
    return base + sep + formatEntry(change.entry, eol) + eol;
  }
  const at = note.chunks.findIndex((c) => c.kind === 'entry' && c.entry.id === (change.kind === 'delete' ? change.id : change.entry.id));
  if (at < 0) return text;
  if (change.kind === 'delete') note.chunks.splice(at, 1);
  else note.chunks[at] = { ...note.chunks[at]!, kind: 'entry', entry: change.entry, body: formatEntry(change.entry, eol) };
  return noteText(note);
}
