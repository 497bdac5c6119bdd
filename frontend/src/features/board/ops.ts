// Every board action as a list of text edits over the note's current text. An empty list means
// nothing to do. The host applies them to the note's buffer like any other edit.
import { collapseLine, isMetaLine, isValidDate, lineBreakOf, parse_board, type BoardCard, type BoardModel, type Line, type Span } from './parse';

export interface Splice {
  from: number;
  to: number;
  insert: string;
}

export function apply_splices(text: string, splices: readonly Splice[]): string {
  const sorted = [...splices].sort((a, b) => a.from - b.from || a.to - b.to);
  for (let i = 1; i < sorted.length; i++) {
    if (sorted[i]!.from < sorted[i - 1]!.to) throw new Error('applySplices: overlapping splices');
  }
  let out = text;
  for (let i = sorted.length - 1; i >= 0; i--) {
    const s = sorted[i];
    out = out.slice(0, s!.from) + s!.insert + out.slice(s!.to);
  }
  return out;
}

const trimmedEnd = (text: string, span: Span): number => span.from + text.slice(span.from, span.to).trimEnd().length;

/** A card's text without trailing whitespace and trailing "---" lines. */
export function cardText(text: string, card: BoardCard): string {
  let body = text.slice(card.span.from, card.span.to);
  for (;;) {
    const next = body.trimEnd().replace(/(^|\r?\n)[ \t]*-{3,}[ \t]*$/, '').trimEnd();
    if (next === body) return body;
    body = next;
  }
}

export const STARTER_BOARD = ['# Board', '', '## To Do', '', '## Doing', '', '## Done', ''];
export const NEW_BOARD_TEXT = ['---', 'kanban: true', '---', '', ...STARTER_BOARD].join('\n');

function newHeading(model: BoardModel, title: string): { heading: string; idSplice: Splice | null } {
  const clean = collapseLine(title);
  const last = model.lastTaskId;
  if (!last) return { heading: `### ${clean}`, idSplice: null };
  const next = last.value + 1;
  const width = last.digits.to - last.digits.from;
  return {
    heading: `### TASK-${String(next).padStart(3, '0')} | ${clean}`,
    idSplice: { from: last.digits.from, to: last.digits.to, insert: String(next).padStart(width, '0') },
  };
}

export function addCard(model: BoardModel, column: number, title: string): Splice[] {
  const col = model.columns[column];
  if (!col || collapseLine(title) === '') return [];
  const nl = lineBreakOf(model.text);
  const { heading, idSplice } = newHeading(model, title);
  const splice =
    col.cards.length === 0
      ? { from: trimmedEnd(model.text, col.span), to: trimmedEnd(model.text, col.span), insert: nl + nl + heading + nl }
      : { from: col.cards[0]!.span.from, to: col.cards[0]!.span.from, insert: heading + nl + nl };
  return idSplice ? [splice, idSplice] : [splice];
}

/** `to` is the position in the target list counted without the moved card. */
export function moveCard(model: BoardModel, from: number, index: number, to: number, position: number): Splice[] {
  const source = model.columns[from];
  const target = model.columns[to];
  const card = source?.cards[index];
  if (!card || !target) return [];
  const list = target.cards.filter((c) => c !== card);
  const slot = Math.max(0, Math.min(position, list.length));
  if (from === to && slot === index) return [];
  const nl = lineBreakOf(model.text);
  const body = cardText(model.text, card);
  const remove = { from: card.span.from, to: card.span.to, insert: '' };
  let at: number;
  let insert: string;
  if (list.length === 0) {
    at = trimmedEnd(model.text, target.span);
    insert = nl + nl + body + nl;
  } else if (slot >= list.length) {
    at = trimmedEnd(model.text, list[list.length - 1]!.span);
    insert = nl + nl + body;
  } else {
    at = list[slot]!.span.from;
    insert = body + nl + nl;
  }
  return [remove, { from: at, to: at, insert }];
}

export function deleteCard(model: BoardModel, column: number, index: number): Splice[] {
  const card = model.columns[column]?.cards[index];
  return card ? [{ ...card.span, insert: '' }] : [];
}

function appendSection(text: string, section: string): Splice {
  const nl = lineBreakOf(text);
  const sep = text === '' || /(\r?\n){2}$/.test(text) ? '' : text.endsWith('\n') ? nl : nl + nl;
  return { from: text.length, to: text.length, insert: sep + section + nl };
}

export function addColumn(model: BoardModel, name: string): Splice[] {
  const clean = collapseLine(name);
  return clean === '' ? [] : [appendSection(model.text, `## ${clean}`)];
}

export function renameColumn(model: BoardModel, column: number, name: string): Splice[] {
  const col = model.columns[column];
  const clean = collapseLine(name);
  if (!col || clean === '' || clean === col.title) return [];
  return [{ ...col.headingSpan, insert: `## ${clean}` }];
}

export type ColumnDeletion = 'ok' | 'has-cards' | 'has-text';
export const COLUMN_DELETE_TIPS: Record<ColumnDeletion, string> = {
  ok: 'Delete this column',
  'has-cards': 'Empty the column to delete it',
  'has-text': 'This column has notes in the text; open it in the editor to remove them',
};

export function canDeleteColumn(model: BoardModel, column: number): ColumnDeletion {
  const col = model.columns[column];
  if (col!.cards.length > 0) return 'has-cards';
  const afterHeading = model.lines[col!.headingLine]!.end;
  return model.text.slice(afterHeading, col!.span.to).trim() === '' ? 'ok' : 'has-text';
}

export function deleteColumn(model: BoardModel, column: number): Splice[] {
  if (!model.columns[column] || canDeleteColumn(model, column) !== 'ok') return [];
  return [{ ...model.columns[column].span, insert: '' }];
}

/** `slot` counts among the other columns. */
export function moveColumn(model: BoardModel, from: number, slot: number): Splice[] {
  const col = model.columns[from];
  const others = model.columns.filter((_, i) => i !== from);
  if (!col || slot < 0 || slot > others.length || slot === from) return [];
  const nl = lineBreakOf(model.text);
  const section = model.text.slice(col.span.from, trimmedEnd(model.text, col.span));
  const remove = { ...col.span, insert: '' };
  if (slot < others.length) return [remove, { from: others[slot]!.span.from, to: others[slot]!.span.from, insert: section + nl + nl }];
  return [remove, appendSection(model.text, section)];
}

export function toggleSubtask(card: BoardCard, index: number): Splice[] {
  const item = card.subtasks[index];
  if (!item) return [];
  return [{ from: item.checkboxOffset, to: item.checkboxOffset + 1, insert: item.done ? ' ' : 'x' }];
}

export type FieldKey = 'Priority' | 'Due' | 'Assigned' | 'Tags';
const META_HEAD = /^\*\*[A-Za-z][A-Za-z ]*\*\*:/;

function lineAfter(model: BoardModel, line: Line, insertLine: string): Splice {
  const nl = lineBreakOf(model.text);
  // A last line without a break gets one before the new line.
  if (line.end === line.contentEnd) return { from: line.end, to: line.end, insert: nl + insertLine };
  return { from: line.end, to: line.end, insert: insertLine + nl };
}

function firstBodyLine(model: BoardModel, card: BoardCard): Line | null {
  if (card.bodySpan.from === card.bodySpan.to) return null;
  return model.lines.find((l) => l.start === card.bodySpan.from) ?? null;
}

/** Where a new field line goes: before a leading meta line, else after the heading. */
function newFieldLine(model: BoardModel, card: BoardCard, line: string): Splice {
  const first = firstBodyLine(model, card);
  if (first && !first.code && META_HEAD.test(first.text.trim())) {
    return { from: first.start, to: first.start, insert: line + lineBreakOf(model.text) };
  }
  return lineAfter(model, model.lines[card.headingLine]!, line);
}

export function formatField(key: FieldKey, value: string | string[]): string {
  if (key === 'Assigned' && Array.isArray(value)) return value.map((v) => `@${v}`).join(' ');
  if (key === 'Tags' && Array.isArray(value)) return value.map((v) => `#${v}`).join(' ');
  return collapseLine(Array.isArray(value) ? value.join(' ') : value);
}

export function setField(model: BoardModel, card: BoardCard, key: FieldKey, value: string | null): Splice[] {
  const seg = card.segments.find((s) => s.key === key.toLowerCase() && !model.lines[s.line]!.code);
  const clean = value === null ? '' : collapseLine(value);
  if (clean === '') {
    if (!seg) return [];
    const line = model.lines[seg.line];
    if (!seg.sepBefore && !seg.sepAfter) return [{ from: line!.start, to: line!.end, insert: '' }];
    if (seg.sepBefore) return [{ from: seg.sepBefore.from, to: seg.span.to, insert: '' }];
    return [{ from: seg.span.from, to: seg.sepAfter!.to, insert: '' }];
  }
  if (seg) {
    if (seg.value === clean) return [];
    if (seg.valueSpan.from === seg.colonEnd) return [{ from: seg.colonEnd, to: seg.valueSpan.to, insert: ' ' + clean }];
    return [{ ...seg.valueSpan, insert: clean }];
  }
  return [newFieldLine(model, card, `**${key}**: ${clean}`)];
}

export interface ChecklistItem {
  text: string;
  done: boolean;
}

export function setSubtasks(model: BoardModel, card: BoardCard, items: readonly ChecklistItem[]): Splice[] {
  const nl = lineBreakOf(model.text);
  const kept = items.map((i) => ({ text: collapseLine(i.text), done: i.done })).filter((i) => i.text !== '');
  const block = card.checklist;
  if (kept.length === 0) {
    if (!block) return [];
    return [{ from: model.lines[block.first]!.start, to: model.lines[block.last]!.end, insert: '' }];
  }
  const lines = ['**Subtasks**:', ...kept.map((i) => `- [${i.done ? 'x' : ' '}] ${i.text}`)];
  if (block) {
    const from = model.lines[block.first]!.start;
    const to = model.lines[block.last]!.contentEnd;
    const insert = lines.join(nl);
    return model.text.slice(from, to) === insert ? [] : [{ from, to, insert }];
  }
  // After the run of meta lines at the start of the body, else where a new field goes.
  const first = firstBodyLine(model, card);
  if (first && isMetaLine(first)) {
    let i = model.lines.indexOf(first);
    while (i + 1 <= card.lastLine && isMetaLine(model.lines[i + 1]!)) i++;
    return [lineAfter(model, model.lines[i]!, lines.join(nl))];
  }
  return [newFieldLine(model, card, lines.join(nl))];
}

export function setDescription(model: BoardModel, card: BoardCard, description: string): Splice[] {
  const nl = lineBreakOf(model.text);
  const clean = description.replace(/\r?\n/g, nl).trim();
  const desc = card.descriptionLines;
  if (clean === '') {
    if (!desc) return [];
    return [{ from: model.lines[desc.first]!.start, to: model.lines[desc.last]!.end, insert: '' }];
  }
  if (desc) {
    const span = { from: model.lines[desc.first]!.start, to: model.lines[desc.last]!.contentEnd };
    return model.text.slice(span.from, span.to) === clean ? [] : [{ ...span, insert: clean }];
  }
  if (card.checklist) {
    const at = model.lines[card.checklist.first]!.start;
    return [{ from: at, to: at, insert: clean + nl + nl }];
  }
  if (card.bodySpan.from !== card.bodySpan.to) return [{ from: card.bodySpan.to, to: card.bodySpan.to, insert: nl + nl + clean }];
  const heading = model.lines[card.headingLine];
  if (heading!.end === heading!.contentEnd) return [{ from: heading!.end, to: heading!.end, insert: nl + nl + clean }];
  return [{ from: heading!.end, to: heading!.end, insert: nl + clean + nl }];
}

export function renameCard(card: BoardCard, title: string): Splice[] {
  const clean = collapseLine(title);
  if (clean === '' || clean === card.title) return [];
  return [{ from: card.titleFrom, to: card.titleSpan.to, insert: clean }];
}

export interface CardDraft {
  title: string;
  due: string;
  priority: 'High' | 'Medium' | 'Low' | null;
  assigned: string[];
  tags: string[];
  subtasks: ChecklistItem[];
  description: string;
}

export function draftOf(card: BoardCard): CardDraft {
  return {
    title: card.title,
    due: isValidDate(card.due) ? card.due : '',
    priority: card.priority,
    assigned: [...card.assigned],
    tags: [...card.tags],
    subtasks: card.subtasks.map((s) => ({ text: s.text, done: s.done })),
    description: card.description,
  };
}

const sameList = (a: readonly string[], b: readonly string[]) => a.length === b.length && a.every((v, i) => v === b[i]);

/**
 * The card editor's save: only the fields that changed are rewritten, one after another on a
 * working copy, and the result is one splice over the card's former span.
 */
export function saveCard(model: BoardModel, column: number, index: number, draft: CardDraft): Splice[] {
  const original = model.columns[column]?.cards[index];
  if (!original) return [];
  const before = draftOf(original);
  let text = model.text;
  const step = (make: (m: BoardModel, card: BoardCard) => Splice[]) => {
    const m = parse_board(text);
    const card = m.columns[column]!.cards[index];
    text = apply_splices(text, make(m, card!));
  };
  if (collapseLine(draft.title) !== before.title && collapseLine(draft.title) !== '') step((_, c) => renameCard(c, draft.title));
  const due = isValidDate(draft.due) ? draft.due : '';
  if (due !== before.due) step((m, c) => setField(m, c, 'Due', due || null));
  if (draft.priority !== before.priority) step((m, c) => setField(m, c, 'Priority', draft.priority));
  if (!sameList(draft.assigned, before.assigned)) step((m, c) => setField(m, c, 'Assigned', formatField('Assigned', draft.assigned)));
  if (!sameList(draft.tags, before.tags)) step((m, c) => setField(m, c, 'Tags', formatField('Tags', draft.tags)));
  const items = draft.subtasks.filter((s) => s.text.trim() !== '');
  const sameItems = items.length === before.subtasks.length && items.every((s, i) => s.text.trim() === before.subtasks[i]!.text && s.done === before.subtasks[i]!.done);
  if (!sameItems) step((m, c) => setSubtasks(m, c, items));
  if (draft.description.trim() !== before.description.trim()) step((m, c) => setDescription(m, c, draft.description));
  if (text === model.text) return [];
  const grown = text.length - model.text.length;
  return [{ ...original.span, insert: text.slice(original.span.from, original.span.to + grown) }];
}

export type ArchiveAction =
  | { kind: 'none' }
  | { kind: 'file'; cardText: string; removeSplices: Splice[] }
  | { kind: 'column'; splices: Splice[]; column: string };

export function archiveCard(model: BoardModel, column: number, index: number): ArchiveAction {
  const card = model.columns[column]?.cards[index];
  if (!card) return { kind: 'none' };
  if (model.settings.archiveToFile) return { kind: 'file', cardText: cardText(model.text, card).trim(), removeSplices: [{ ...card.span, insert: '' }] };
  const target = model.archiveColumn;
  if (target < 0 || target === column) return { kind: 'none' };
  const list = model.columns[target]!.cards;
  return { kind: 'column', splices: moveCard(model, column, index, target, list.length), column: model.columns[target]!.title };
}

export function archiveTip(model: BoardModel): string {
  if (model.settings.archiveToFile) return 'Archive to archive.md';
  if (model.archiveColumn >= 0) return `Move this card to the ${model.columns[model.archiveColumn]!.title} column`;
  return 'No archive column is set for this board';
}

/** The archive note after one more card: old text, the card and its date, each a block apart. */
export function archiveText(old: string, card: string, today: string): string {
  const base = old.trim() === '' ? '# Archive\n' : old;
  return `${base.replace(/(\r?\n)+$/, '')}\n\n${card.trimEnd()}\n\nArchived: ${today}\n`;
}

/**
 * "Start This Task Board": the note's own text and front matter stay; the starter columns follow
 * after a blank line, with a title only when the note has none.
 */
export function startBoard(text: string): Splice[] {
  const nl = lineBreakOf(text);
  if (text.trim() === '') return [{ from: 0, to: text.length, insert: STARTER_BOARD.join(nl) }];
  const model = parse_board(text);
  const lines = [...(model.title === null ? ['# Board', ''] : []), '## To Do', '', '## Doing', '', '## Done', ''];
  const sep = /(\r?\n){2}$/.test(text) ? '' : text.endsWith('\n') ? nl : nl + nl;
  return [{ from: text.length, to: text.length, insert: sep + lines.join(nl) }];
}
