export type Priority = 'highest' | 'high' | 'medium' | 'low' | 'lowest';
export type RepeatUnit = 'day' | 'week' | 'month' | 'year';

export interface Recurrence {
  every: number;
  unit: RepeatUnit;
}

export interface TaskLine {
  done: boolean;
  due: string | null;
  priority: Priority | null;
  recurrence: Recurrence | null;
  text: string;
}

export interface ListedTask extends TaskLine {
  line: number;
}

// Looked for in this order: the first one present wins.
const PRIORITY_MARKS: readonly (readonly [string, Priority])[] = [
  ['🔺', 'highest'],
  ['⏫', 'high'],
  ['🔼', 'medium'],
  ['🔽', 'low'],
  ['⏬', 'lowest'],
];

export const PRIORITY_RANK: Readonly<Record<Priority, number>> = {
  highest: 5,
  high: 4,
  medium: 3,
  low: 2,
  lowest: 1,
};

// A box followed by nothing is not a task line, so the text must start with a visible character.
const TASK = /^\s*[-*]\s+\[([ xX])\]\s+(\S.*)$/;
const DUE = /📅(\s*)(\d{4})-(\d{2})-(\d{2})/u;
const REPEAT = /🔁\s*every\s+(?:(\d+)\s+)?(day|week|month|year)s?/iu;

// Dates stay within four-digit years so they always print as YYYY-MM-DD.
const MAX_YEAR = 9999;

function daysInMonth(year: number, month: number): number {
  return new Date(Date.UTC(year, month, 0)).getUTCDate();
}

function isCalendarDate(year: number, month: number, day: number): boolean {
  return month >= 1 && month <= 12 && day >= 1 && day <= daysInMonth(year, month);
}

const pad = (n: number, width: number) => String(n).padStart(width, '0');

export function parseTaskLine(line: string): TaskLine | null {
  // Lines of a CRLF note still carry their "\r" when split on "\n".
  const m = TASK.exec(line.replace(/\r$/, ''));
  if (!m) return null;
  let text = m[2] ?? '';

  let due: string | null = null;
  const d = DUE.exec(text);
  if (d && isCalendarDate(Number(d[2]), Number(d[3]), Number(d[4]))) {
    due = `${d[2]}-${d[3]}-${d[4]}`;
    text = text.slice(0, d.index) + ' ' + text.slice(d.index + d[0].length);
  }

  let priority: Priority | null = null;
  for (const [mark, name] of PRIORITY_MARKS) {
    const at = text.indexOf(mark);
    if (at < 0) continue;
    priority = name;
    text = text.slice(0, at) + ' ' + text.slice(at + mark.length);
    break;
  }

  let recurrence: Recurrence | null = null;
  const r = REPEAT.exec(text);
  if (r) {
    const every = r[1] === undefined ? 1 : Number(r[1]);
    if (every >= 1 && Number.isSafeInteger(every)) {
      recurrence = { every, unit: (r[2] ?? 'day').toLowerCase() as RepeatUnit };
      text = text.slice(0, r.index) + ' ' + text.slice(r.index + r[0].length);
    }
  }

  return { done: m[1] !== ' ', due, priority, recurrence, text: text.replace(/\s+/g, ' ').trim() };
}

export function listTasks(text: string): ListedTask[] {
  const tasks: ListedTask[] = [];
  text.split('\n').forEach((line, index) => {
    const task = parseTaskLine(line);
    if (task) tasks.push({ ...task, line: index });
  });
  return tasks;
}

/**
 * The due date one repeat later (months and years clamp to the end of a shorter month), or
 * null when it would leave the four-digit years.
 */
export function nextDueDate(due: string, repeat: Recurrence): string | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(due);
  if (!m) return null;
  let year = Number(m[1]);
  let month = Number(m[2]);
  let day = Number(m[3]);
  if (!isCalendarDate(year, month, day)) return null;
  if (repeat.unit === 'day' || repeat.unit === 'week') {
    const days = repeat.every * (repeat.unit === 'week' ? 7 : 1);
    if (days > MAX_YEAR * 366) return null;
    const next = new Date(Date.UTC(year, month - 1, day));
    next.setUTCDate(next.getUTCDate() + days);
    year = next.getUTCFullYear();
    month = next.getUTCMonth() + 1;
    day = next.getUTCDate();
  } else {
    const months = repeat.every * (repeat.unit === 'year' ? 12 : 1);
    if (months > MAX_YEAR * 12) return null;
    const total = year * 12 + (month - 1) + months;
    year = Math.floor(total / 12);
    month = (total % 12) + 1;
    day = Math.min(day, daysInMonth(year, month));
  }
  if (year > MAX_YEAR) return null;
  return `${pad(year, 4)}-${pad(month, 2)}-${pad(day, 2)}`;
}

/** Clears the box of a done task on the given line; the text comes back unchanged otherwise. */
export function reopenTask(text: string, line: number, expectedText?: string): string {
  const lines = text.split('\n');
  if (!Number.isInteger(line) || line < 0 || line >= lines.length) return text;
  const original = lines[line] as string;
  const task = parseTaskLine(original);
  if (!task || !task.done) return text;
  if (expectedText !== undefined && expectedText !== task.text) return text;
  const box = original.search(/\[[xX]\]/);
  lines[line] = original.slice(0, box) + '[ ]' + original.slice(box + 3);
  return lines.join('\n');
}

/**
 * Ticks the task on the given line. A repeating task with a due date gets its next open copy
 * directly below. The text comes back unchanged when the line is not the expected open task.
 */
export function completeTask(text: string, line: number, expectedText?: string): string {
  const lines = text.split('\n');
  if (!Number.isInteger(line) || line < 0 || line >= lines.length) return text;
  const original = lines[line] as string;
  const task = parseTaskLine(original);
  if (!task || task.done) return text;
  if (expectedText !== undefined && expectedText !== task.text) return text;

  const box = original.indexOf('[ ]');
  const done = original.slice(0, box) + '[x]' + original.slice(box + 3);
  const next = [done];
  if (task.recurrence && task.due) {
    const nextDue = nextDueDate(task.due, task.recurrence);
    const d = DUE.exec(original);
    if (nextDue && d) {
      const at = d.index + '📅'.length + (d[1] ?? '').length;
      next.push(original.slice(0, at) + nextDue + original.slice(at + 10));
    }
  }
  lines.splice(line, 1, ...next);
  return lines.join('\n');
}
