// What the Home tab shows: the greeting and digest, where to pick up, due tasks, the inbox,
// recent files and today's focus time, built from plain data so it can be checked with a clock.

import type { IndexedTask } from '../../base/model';
import { groupTasksByDue, isInboxPath, localDate } from '../tasks/query';

export const FOCUS_TARGET_MINUTES = 90;
export const HOME_INBOX_ROWS = 8;
export const HOME_RECENT_ROWS = 5;
export const EXCERPT_CHARS = 220;

export interface FocusEntry {
  stamp: string;
  name: string;
  rounds: number;
  focusedMin: number;
  parked: number;
  goal: string;
  note: string;
}

export interface RecentInput {
  path: string;
  name?: string | null;
  lastActivity?: number | null;
  text?: string;
}

export interface HomeFile {
  path: string;
  title: string;
  folder: string;
  kind: 'note' | 'canvas' | 'pdf';
  relative: string;
}

export interface HomeData {
  greeting: string;
  dateline: string;
  digest: string;
  resume: { path: string; title: string; folder: string; editedRelative: string; preview: string } | null;
  inbox: IndexedTask[];
  inboxCount: number;
  /** `due` counts both lists: what Home lists under "Due Today". */
  tasks: { overdue: IndexedTask[]; today: IndexedTask[]; counts: { overdue: number; today: number; due: number } };
  focus: { todayMinutes: number; sessionsToday: number; targetMinutes: number };
  recent: HomeFile[];
}

const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

export function greetingFor(now: Date): string {
  const h = now.getHours();
  return h < 12 ? 'Good morning' : h < 18 ? 'Good afternoon' : 'Good evening';
}

// Each toLocaleDateString call builds its formatter anew (milliseconds at start); these are built once.
let weekdayFormat: Intl.DateTimeFormat | undefined;
let monthFormat: Intl.DateTimeFormat | undefined;

export function datelineFor(now: Date): string {
  weekdayFormat ??= new Intl.DateTimeFormat('en-GB', { weekday: 'long' });
  monthFormat ??= new Intl.DateTimeFormat('en-GB', { month: 'long' });
  const weekday = weekdayFormat.format(now);
  const month = monthFormat.format(now);
  return `${weekday}, ${now.getDate()} ${month} ${now.getFullYear()}`;
}

/** "9:05 am" */
export function clockTime(now: Date): string {
  const h = now.getHours();
  return `${h % 12 === 0 ? 12 : h % 12}:${String(now.getMinutes()).padStart(2, '0')} ${h < 12 ? 'am' : 'pm'}`;
}

/**
 * Tasks due today and overdue ones are told apart: eight tasks from last week are not "due today".
 * "1 task due today, 2 overdue", "8 tasks overdue", "Nothing due today".
 */
export function dueDigest(today: number, overdue: number): string {
  if (today === 0) return overdue === 0 ? 'Nothing due today' : plural(overdue, 'task overdue', 'tasks overdue');
  return plural(today, 'task due today', 'tasks due today') + (overdue > 0 ? `, ${overdue} overdue` : '');
}

export function homeDigest(today: number, overdue: number, inboxCount: number, focusMinutes: number): string {
  let s = dueDigest(today, overdue);
  if (inboxCount > 0) s += `, ${inboxCount} to sort in your inbox`;
  if (focusMinutes > 0) s += `, ${plural(focusMinutes, 'minute focused so far', 'minutes focused so far')}`;
  return s + '.';
}

function localMidnight(t: number): number {
  const d = new Date(t);
  return new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
}

export function relativeTime(ts: number | null | undefined, now: number): string {
  if (ts === null || ts === undefined || !Number.isFinite(ts)) return 'recently';
  const diff = now - ts;
  if (diff < 45_000) return 'just now';
  const minutes = Math.round(diff / 60_000);
  if (minutes < 60) return plural(minutes, 'minute ago', 'minutes ago');
  const hours = Math.round(diff / 3_600_000);
  if (hours < 24) return plural(hours, 'hour ago', 'hours ago');
  const days = Math.round((localMidnight(now) - localMidnight(ts)) / 86_400_000);
  return days <= 1 ? 'yesterday' : `${days} days ago`;
}

export function noteExcerpt(text: string, max = EXCERPT_CHARS): string {
  let t = text.replace(/^\uFEFF?---[ \t]*\r?\n[\s\S]*?\r?\n---[ \t]*(?:\r?\n|$)/, '');
  t = t.replace(/```[\s\S]*?(?:```|$)/g, ' ');
  t = t.replace(/!\[\[[^\]\n]*\]\]/g, ' ').replace(/!\[[^\]\n]*\]\([^)\n]*\)/g, ' ');
  t = t.replace(/\[([^\]\n]*)\]\([^)\n]*\)/g, '$1');
  t = t.replace(/\[\[([^\]|\n]*)\|([^\]\n]*)\]\]/g, '$2').replace(/\[\[([^\]\n]*)\]\]/g, '$1');
  t = t
    .split('\n')
    .map((l) =>
      l
        .replace(/^\s*#{1,6}\s+/, '')
        .replace(/^\s*(?:>\s?)+/, '')
        .replace(/^\s*[-*+]\s+(?:\[[ xX]\]\s+)?/, '')
        .replace(/^\s*\d+[.)]\s+/, ''),
    )
    .join('\n');
  t = t.replace(/(\*\*|__)(.+?)\1/g, '$2').replace(/(\*|_)(.+?)\1/g, '$2').replace(/`([^`]*)`/g, '$1');
  t = t.replace(/\s+/g, ' ').trim();
  if (t.length <= max) return t;
  const cut = t.slice(0, max);
  const space = cut.lastIndexOf(' ');
  return (space > 0 ? cut.slice(0, space) : cut) + '…';
}

function fileKind(path: string): HomeFile['kind'] {
  const lower = path.toLowerCase();
  return lower.endsWith('.canvas') ? 'canvas' : lower.endsWith('.pdf') ? 'pdf' : 'note';
}

function titleOf(path: string, name?: string | null): string {
  if (name) return name;
  const file = path.slice(Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\')) + 1);
  const dot = file.lastIndexOf('.');
  return dot > 0 ? file.slice(0, dot) : file;
}

export function homeFolder(path: string, root: string | null): string {
  let rel = path.replaceAll('\\', '/');
  if (root) {
    const r = root.replaceAll('\\', '/').replace(/\/+$/, '') + '/';
    if (rel.startsWith(r)) rel = rel.slice(r.length);
  }
  return rel.split('/').slice(0, -1).filter((p) => p !== '').join(' / ');
}

export function buildHomeData(o: {
  now: Date;
  root: string | null;
  allTasks: readonly IndexedTask[];
  focusEntries: readonly FocusEntry[];
  resume: RecentInput | null;
  recent: readonly RecentInput[];
}): HomeData {
  const nowMs = o.now.getTime();
  const today = localDate(o.now);
  const open = o.allTasks.filter((t) => !t.done);
  const inbox = open.filter((t) => isInboxPath(t.path));
  const groups = groupTasksByDue(
    open.filter((t) => !isInboxPath(t.path)),
    today,
  );
  const todays = o.focusEntries.filter((e) => e.stamp.startsWith(today));
  const todayMinutes = todays.reduce((s, e) => s + e.focusedMin, 0);
  const r = o.resume;
  return {
    greeting: greetingFor(o.now),
    dateline: datelineFor(o.now),
    digest: homeDigest(groups.today.length, groups.overdue.length, inbox.length, todayMinutes),
    resume: r
      ? {
          path: r.path,
          title: titleOf(r.path, r.name),
          folder: homeFolder(r.path, o.root),
          editedRelative: relativeTime(r.lastActivity, nowMs),
          preview: fileKind(r.path) === 'note' ? noteExcerpt(r.text ?? '') : '',
        }
      : null,
    inbox: inbox.slice(0, HOME_INBOX_ROWS),
    inboxCount: inbox.length,
    tasks: { overdue: groups.overdue, today: groups.today, counts: { overdue: groups.overdue.length, today: groups.today.length, due: groups.overdue.length + groups.today.length } },
    focus: { todayMinutes, sessionsToday: todays.length, targetMinutes: FOCUS_TARGET_MINUTES },
    recent: o.recent.slice(0, HOME_RECENT_ROWS).map((f) => ({
      path: f.path,
      title: titleOf(f.path, f.name),
      folder: homeFolder(f.path, o.root),
      kind: fileKind(f.path),
      relative: relativeTime(f.lastActivity, nowMs),
    })),
  };
}

/** The count beside "Due Today": "1 task, 2 overdue", "8 overdue", "Nothing due". */
export function dueCountText(today: number, overdue: number): string {
  if (today === 0) return overdue === 0 ? 'Nothing due' : `${overdue} overdue`;
  return plural(today, 'task', 'tasks') + (overdue > 0 ? `, ${overdue} overdue` : '');
}

export function focusCaption(minutes: number): string {
  return `${minutes} of ${FOCUS_TARGET_MINUTES} minutes toward today's quiet target`;
}

export function focusPercent(minutes: number): number {
  return Math.min(100, Math.round((minutes / FOCUS_TARGET_MINUTES) * 100));
}

/** The entries of "FocusLog.md". */
export function parseFocusLog(text: string): FocusEntry[] {
  const entries: FocusEntry[] = [];
  let cur: FocusEntry | null = null;
  for (const raw of text.split('\n')) {
    const line = raw.replace(/\r$/, '');
    const head = /^##\s+(\d{4}-\d{2}-\d{2} \d{2}:\d{2})\s+-\s+(.*)$/.exec(line);
    if (head) {
      cur = { stamp: head[1]!, name: head[2]!.trim(), rounds: 0, focusedMin: 0, parked: 0, goal: '', note: '' };
      entries.push(cur);
      continue;
    }
    if (!cur) continue;
    let m: RegExpExecArray | null;
    if ((m = /^- goal:\s*(.*)$/i.exec(line))) cur.goal = m[1]!.trim();
    else if ((m = /^- rounds:\s*(\d+)?(?:\s*\((\d+(?:\.\d+)?)\s*min focused\))?/i.exec(line))) {
      cur.rounds = Number(m[1] ?? 0);
      cur.focusedMin = Number(m[2] ?? 0);
    } else if ((m = /^- parked:\s*(\d+)?/i.exec(line))) cur.parked = Number(m[1] ?? 0);
    else if ((m = /^- note:\s*\[\[(.*?)\]\]/i.exec(line))) cur.note = m[1]!;
  }
  return entries;
}
