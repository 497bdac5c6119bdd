// What the board shows without touching the text: filters, sorted orders, the list and the month grid.
import { addDays, endOfMonth, endOfWeek, format, startOfMonth, startOfWeek } from 'date-fns';
import { isValidDate, type BoardCard, type BoardModel, type Priority } from './parse';

export const PRIORITY_ORDER: Record<string, number> = { High: 0, Medium: 1, Low: 2 };
const rank = (p: Priority | null) => (p ? PRIORITY_ORDER[p] : 3);

export const COLUMN_COLOURS = ['--accent', '--accent-alt', '--color-success', '--color-warning', '--color-danger'];
export const columnColour = (i: number) => `var(${COLUMN_COLOURS[i % COLUMN_COLOURS.length]})`;

export function avatarOf(name: string): { letter: string; colour: string } {
  const clean = name.replace(/^@/, '').trim();
  let h = 0;
  for (let i = 0; i < name.length; i++) h = (Math.imul(h, 31) + name.charCodeAt(i)) >>> 0;
  return { letter: clean === '' ? '?' : clean[0]!.toUpperCase(), colour: columnColour(h % 5) };
}

export const PRIORITY_TONE: Record<Priority, string> = { High: 'danger', Medium: 'warning', Low: 'success' };
export function dueTone(due: string, today: string): 'overdue' | 'today' | 'future' {
  return due < today ? 'overdue' : due === today ? 'today' : 'future';
}

export const isoDay = (d: Date) => format(d, 'yyyy-MM-dd');

export type DueFilter = 'Overdue' | 'Today' | 'This Week';
export interface BoardFilters {
  query: string;
  priority: Priority | null;
  due: DueFilter | null;
  label: string | null;
  assignee: string | null;
}
export const NO_FILTERS: BoardFilters = { query: '', priority: null, due: null, label: null, assignee: null };
export const activeChips = (f: BoardFilters) => [f.priority, f.due, f.label, f.assignee].filter((v) => v !== null).length;
export const anyFilter = (f: BoardFilters) => activeChips(f) > 0 || f.query.trim() !== '';

/** The description without meta lines and the checklist, for searching. */
function searchable(card: BoardCard): string {
  return [card.title, card.description, card.tags.join(' '), card.assigned.join(' ')].join(' ').toLowerCase();
}

export function passes(card: BoardCard, f: BoardFilters, today: string): boolean {
  const q = f.query.trim().toLowerCase();
  if (q && !searchable(card).includes(q)) return false;
  if (f.priority && card.priority !== f.priority) return false;
  if (f.label && !card.tags.includes(f.label)) return false;
  if (f.assignee && !card.assigned.includes(f.assignee)) return false;
  if (f.due) {
    if (!isValidDate(card.due)) return false;
    if (f.due === 'Overdue' && !(card.due < today)) return false;
    if (f.due === 'Today' && card.due !== today) return false;
    if (f.due === 'This Week') {
      const [y, m, d] = today.split('-').map(Number);
      const end = isoDay(addDays(new Date(y!, m! - 1, d), 6));
      if (card.due < today || card.due > end) return false;
    }
  }
  return true;
}

export type SortKey = 'due' | 'priority' | 'title';
const collator = new Intl.Collator(undefined, { sensitivity: 'base' });

/** Indexes of a column's cards in display order; ties keep text order. */
export function sortedOrder(cards: readonly BoardCard[], key: SortKey | null): number[] {
  const order = cards.map((_, i) => i);
  if (!key) return order;
  const cmp = (a: number, b: number): number => {
    const ca = cards[a];
    const cb = cards[b];
    if (key === 'due') {
      const va = isValidDate(ca!.due) ? ca!.due : null;
      const vb = isValidDate(cb!.due) ? cb!.due : null;
      if (va === vb) return 0;
      if (va === null) return 1;
      if (vb === null) return -1;
      return va < vb ? -1 : 1;
    }
    if (key === 'priority') return rank(ca!.priority)! - rank(cb!.priority)!;
    return collator.compare(ca!.title, cb!.title);
  };
  return order.sort((a, b) => cmp(a, b) || a - b);
}

export type ListColumn = 'Title' | 'Status' | 'Due' | 'Priority' | 'Assignees' | 'Labels';
export interface ListRow {
  column: number;
  index: number;
  card: BoardCard;
  status: string;
}

export function listRows(model: BoardModel, key: ListColumn, ascending: boolean, keep: (c: BoardCard) => boolean): ListRow[] {
  const rows: ListRow[] = [];
  model.columns.forEach((col, c) => col.cards.forEach((card, i) => keep(card) && rows.push({ column: c, index: i, card, status: col.title })));
  const value = (r: ListRow): string | number | null => {
    switch (key) {
      case 'Title':
        return r.card.title.toLowerCase();
      case 'Status':
        return r.column;
      case 'Due':
        return isValidDate(r.card.due) ? r.card.due : null;
      case 'Priority':
        return r.card.priority ? PRIORITY_ORDER[r.card.priority]! : null;
      case 'Assignees':
        return r.card.assigned[0]?.toLowerCase() ?? null;
      case 'Labels':
        return r.card.tags[0]?.toLowerCase() ?? null;
    }
  };
  const base = rows.map((r, i) => ({ r, i, v: value(r) }));
  base.sort((a, b) => {
    // Rows without a value sit at the end in either direction.
    if (a.v === null || b.v === null) return a.v === b.v ? a.i - b.i : a.v === null ? 1 : -1;
    const c = a.v < b.v ? -1 : a.v > b.v ? 1 : 0;
    return (ascending ? c : -c) || a.i - b.i;
  });
  return base.map((b) => b.r);
}

export interface CalendarDay {
  date: string;
  day: number;
  inMonth: boolean;
}

/** Monday on or before the first of the month to Sunday on or after its last day. */
export function monthGrid(year: number, month: number): CalendarDay[] {
  const first = startOfMonth(new Date(year, month, 1));
  const from = startOfWeek(first, { weekStartsOn: 1 });
  const to = endOfWeek(endOfMonth(first), { weekStartsOn: 1 });
  const out: CalendarDay[] = [];
  for (let d = from; d <= to; d = addDays(d, 1)) out.push({ date: isoDay(d), day: d.getDate(), inMonth: d.getMonth() === month });
  return out;
}

export const WEEKDAYS = ['Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat', 'Sun'];
export const monthTitle = (year: number, month: number) => format(new Date(year, month, 1), 'MMMM yyyy');

export type BoardView = 'board' | 'list' | 'calendar';
export const prefKeys = (path: string) => ({
  view: `vellumly-kanban-view:${path}`,
  collapsed: `vellumly-kanban-collapsed:${path}`,
  spread: `vellumly-kanban-spread:${path}`,
});

export function readObject(raw: string | null): Record<string, boolean> {
  try {
    const v = JSON.parse(raw ?? 'null');
    return v && typeof v === 'object' && !Array.isArray(v) ? v : {};
  } catch {
    return {};
  }
}

export const readView = (raw: string | null): BoardView => (raw === 'list' || raw === 'calendar' ? raw : 'board');

export function isCollapsed(model: BoardModel, title: string, stored: Record<string, boolean>): boolean {
  if (typeof stored[title] === 'boolean') return stored[title];
  return model.settings.archived !== null && title === model.settings.archived;
}

export function wipLabel(count: number, limit: number) {
  return {
    text: `${count}/${limit}`,
    title: `Work in progress limit: ${limit}`,
    aria: `${count} of ${limit} cards${count > limit ? ', over limit' : ''}`,
    over: count > limit,
  };
}

export function cardAccessibleName(card: BoardCard): string {
  const parts = [card.title];
  if (card.priority) parts.push(`${card.priority} priority`);
  if (card.subtasks.length) parts.push(`${card.subtasks.filter((s) => s.done).length} of ${card.subtasks.length} subtasks done`);
  if (isValidDate(card.due)) parts.push(`due ${card.due}`);
  return parts.join(', ');
}

export function boardTitle(model: BoardModel, path: string | null): string {
  if (model.title) return model.title;
  const name = (path ?? '').split(/[\\/]/).pop() ?? '';
  if (name) return name.replace(/\.md$/i, '');
  return 'Task Board';
}
