// The little query language of task blocks, and the filtering and due-date grouping shared by
// task blocks, the Tasks panel, Home and the day planner.

import type { IndexedTask } from '../../base/model';

export interface TaskFilter {
  done?: boolean;
  noDue?: true;
  dueBefore?: string;
  dueAfter?: string;
  dueOn?: string;
  minPriority?: string;
  pathPrefix?: string;
}

export const PRIORITY_RANKS: Readonly<Record<string, number>> = { highest: 5, high: 4, medium: 3, low: 2, lowest: 1 };

export function priorityRank(priority: string | null | undefined): number {
  return (priority && Object.hasOwn(PRIORITY_RANKS, priority) ? PRIORITY_RANKS[priority] : 0) ?? 0;
}

/** The local calendar date of `d` as YYYY-MM-DD. */
export function localDate(d: Date): string {
  const pad = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

function mondayOf(d: Date): Date {
  const monday = new Date(d.getFullYear(), d.getMonth(), d.getDate());
  monday.setDate(monday.getDate() - ((monday.getDay() + 6) % 7));
  return monday;
}

function dateWord(word: string, now: Date): string | null {
  const w = word.trim().toLowerCase();
  if (/^\d{4}-\d{2}-\d{2}$/.test(w)) return w;
  if (w === 'today') return localDate(now);
  if (w === 'this week') return localDate(mondayOf(now));
  if (w === 'next week') {
    const later = new Date(now.getFullYear(), now.getMonth(), now.getDate() + 7);
    return localDate(mondayOf(later));
  }
  return null;
}

const DUE_FIELDS = { before: 'dueBefore', after: 'dueAfter', on: 'dueOn' } as const;

export function parseTaskQuery(text: string, now: Date): { filter: TaskFilter; warnings: string[] } {
  const filter: TaskFilter = {};
  const warnings: string[] = [];
  for (const raw of text.split('\n')) {
    const line = raw.trim();
    if (line === '' || line.startsWith('#')) continue;
    const lower = line.toLowerCase();
    if (lower === 'done') filter.done = true;
    else if (lower === 'not done') filter.done = false;
    else if (lower === 'no due') filter.noDue = true;
    else if (/^due (before|after|on) /.test(lower)) {
      const [, which, rest] = /^due (before|after|on) (.*)$/.exec(lower)!;
      const date = dateWord(rest!, now);
      if (date === null) warnings.push(`Could not read a date in: ${line}`);
      else filter[DUE_FIELDS[which as keyof typeof DUE_FIELDS]] = date;
    } else if (/^priority\s*>=\s*(highest|high|medium|low|lowest)$/.test(lower)) {
      filter.minPriority = /(highest|high|medium|low|lowest)$/.exec(lower)![1];
    } else if (lower.startsWith('path:')) {
      filter.pathPrefix = line.slice('path:'.length).trim();
    } else warnings.push(`Ignored: ${line}`);
  }
  return { filter, warnings };
}

export function filterTasks<T extends IndexedTask>(tasks: readonly T[], f: TaskFilter): T[] {
  return tasks.filter(
    (t) =>
      (f.done === undefined || t.done === f.done) &&
      (!f.noDue || !t.due) &&
      (f.dueBefore === undefined || (!!t.due && t.due < f.dueBefore)) &&
      (f.dueAfter === undefined || (!!t.due && t.due > f.dueAfter)) &&
      (f.dueOn === undefined || t.due === f.dueOn) &&
      (f.minPriority === undefined || priorityRank(t.priority) >= priorityRank(f.minPriority)) &&
      (f.pathPrefix === undefined || t.path.startsWith(f.pathPrefix)),
  );
}

export interface DueGroups<T> {
  overdue: T[];
  today: T[];
  upcoming: T[];
  noDue: T[];
}

export const DUE_GROUP_LABELS: ReadonlyArray<[keyof DueGroups<unknown>, string]> = [
  ['overdue', 'Overdue'],
  ['today', 'Today'],
  ['upcoming', 'Upcoming'],
  ['noDue', 'No date'],
];

export function groupTasksByDue<T extends { due: string | null }>(tasks: readonly T[], today: string): DueGroups<T> {
  const groups: DueGroups<T> = { overdue: [], today: [], upcoming: [], noDue: [] };
  for (const t of tasks) {
    if (!t.due) groups.noDue.push(t);
    else if (t.due < today) groups.overdue.push(t);
    else if (t.due === today) groups.today.push(t);
    else groups.upcoming.push(t);
  }
  return groups;
}

export function taskQueryWarning(warnings: readonly string[]): string | null {
  if (warnings.length === 0) return null;
  if (warnings.length === 1) return warnings[0]!;
  return `${warnings.length} lines were not recognized as task filters. Use lines like "not done", "due before next week", or "priority >= high".`;
}

export function priorityTone(priority: string | null): 'danger' | 'warning' | 'success' {
  if (priority === 'highest' || priority === 'high') return 'danger';
  return priority === 'medium' ? 'warning' : 'success';
}

export function dueTone(due: string | null, today: string): 'overdue' | 'today' | 'future' | null {
  if (!due || !/^\d{4}-\d{2}-\d{2}$/.test(due) || Number.isNaN(Date.parse(due))) return null;
  return due < today ? 'overdue' : due === today ? 'today' : 'future';
}

export function isInboxPath(path: string): boolean {
  const p = path.replaceAll('\\', '/').toLowerCase();
  return p.endsWith('/inbox/inbox.md') || p === 'inbox/inbox.md';
}

export function taskSourceLabel(path: string): string {
  if (isInboxPath(path)) return 'Inbox';
  const name = path.slice(Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\')) + 1);
  return name.replace(/\.md$/i, '');
}
