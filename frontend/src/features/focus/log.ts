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
