// FocusLog.md: one "## <stamp> - <name>" entry per finished session.
import { format } from 'date-fns';
import type { FocusSnapshot } from './timer';

export const FOCUS_LOG_FILE = 'FocusLog.md';

export function logEntry(s: FocusSnapshot, at: Date): string {
  const lines = [`## ${format(at, 'yyyy-MM-dd HH:mm')} - ${s.name.trim() || 'Focus session'}`];
  if (s.goal) lines.push(`- Goal: ${s.goal}`);
  lines.push(`- Rounds: ${s.roundsCompleted} (${Math.round(s.focusedMs / 60_000)} min focused)`);
  lines.push(`- Parked: ${s.parkedCount}`);
  if (s.scopePath) lines.push(`- Note: [[${(s.scopePath.split('/').pop() ?? '').replace(/\.md$/i, '')}]]`);
  return lines.join('\n') + '\n';
}

export function appendEntry(old: string | null, entry: string): string {
  if (old === null || old.trim() === '') return `# Focus Log\n\n${entry}`;
  return `${old.replace(/(\r?\n)+$/, '')}\n\n${entry}`;
}

export interface LoggedSession {
  stamp: string;
  name: string;
  goal: string | null;
  rounds: number;
  minutes: number;
  parked: number;
  note: string | null;
}

const HEADING = /^##\s+(\d{4}-\d{2}-\d{2} \d{2}:\d{2})\s+-\s+(.*)$/;

export function readLog(text: string): LoggedSession[] {
  const out: LoggedSession[] = [];
  let cur: LoggedSession | null = null;
  for (const raw of text.split('\n')) {
    const line = raw.replace(/\r$/, '');
    const h = HEADING.exec(line);
    if (h) {
      cur = { stamp: h[1]!, name: h[2]!.trim(), goal: null, rounds: 0, minutes: 0, parked: 0, note: null };
      out.push(cur);
      continue;
    }
    if (!cur) continue;
    const lower = line.toLowerCase();
    if (lower.startsWith('- goal:')) cur.goal = line.slice(7).trim();
    else if (lower.startsWith('- rounds: ')) {
      const m = /^- rounds: (\d+)(?:.*?(\d+) min focused)?/i.exec(line);
      cur.rounds = Number(m?.[1] ?? 0);
      cur.minutes = Number(m?.[2] ?? 0);
    } else if (lower.startsWith('- parked: ')) cur.parked = Number(/(\d+)/.exec(line.slice(10))?.[1] ?? 0);
    else if (lower.startsWith('- note: [[')) cur.note = line.slice(10).replace(/\]\].*$/, '').trim();
  }
  return out;
}
