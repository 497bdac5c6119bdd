// The pure side of the review screens: CSV export, mastery, retake lists and shuffling.
import type { ReviewResult, StudyCard, StudyStats } from '../../base/bridge/commands';

export interface LogEntry {
  cardId: number;
  result: ReviewResult;
}
export type RetakeScope = 'missed' | 'all' | 'same';

/** What the study tab hands a flash-card or quiz session. */
export interface SessionProps {
  deckTitle: string;
  cards: StudyCard[];
  sourcePath: string;
  onrename: (e: { title: string }) => void;
  onfinish: (e: { log: LogEntry[] }) => void;
}

export const CSV_TYPE = 'text/csv;charset=utf-8;';

/**
 * Card text comes from notes and a model; a cell a spreadsheet would read as a formula ("=", "+",
 * "-", "@", or a leading tab or carriage return) is marked as text with a leading apostrophe.
 */
function csvField(value: string | number): string {
  const text = typeof value === 'string' && /^[=+\-@\t\r]/.test(value) ? `'${value}` : String(value);
  return `"${text.replace(/"/g, '""')}"`;
}

export function deckCsv(cards: readonly Pick<StudyCard, 'prompt' | 'answer' | 'sourceExcerpt' | 'box'>[]): string {
  const rows = [['Question', 'Answer', 'Source', 'Box'], ...cards.map((c) => [c.prompt, c.answer, c.sourceExcerpt ?? '', c.box])];
  return rows.map((r) => r.map(csvField).join(',')).join('\r\n');
}

export function csvFileName(title: string): string {
  return `${title.replace(/[^\p{L}\p{N}_-]+/gu, '-') || 'deck'}.csv`;
}

export function masteredPct(stats: StudyStats | null): number {
  if (!stats || stats.total <= 0) return 0;
  return Math.min(100, Math.max(0, Math.round((stats.mastered / stats.total) * 100)));
}

/** The quiz options of a card: its stored JSON list, or none when that cannot be read. */
export function cardChoices(card: Pick<StudyCard, 'choices'>): string[] {
  if (!card.choices) return [];
  try {
    const v = JSON.parse(card.choices) as unknown;
    return Array.isArray(v) ? v.map((x) => String(x)) : [];
  } catch {
    return [];
  }
}

export function shuffled<T>(items: readonly T[], random: () => number = Math.random): T[] {
  const out = [...items];
  for (let i = out.length - 1; i > 0; i--) {
    const j = Math.floor(random() * (i + 1));
    [out[i], out[j]] = [out[j] as T, out[i] as T];
  }
  return out;
}

export function byOrd<T extends { ord: number }>(cards: readonly T[]): T[] {
  return [...cards].sort((a, b) => a.ord - b.ord);
}

/** The cards of the next round: the ones missed, the same set reshuffled, or the whole deck. */
export function retakeCards<T extends { id: number; ord: number }>(scope: RetakeScope, deck: readonly T[], log: readonly LogEntry[], random?: () => number): T[] {
  if (scope === 'all') return byOrd(deck);
  const ids = new Set(log.filter((e) => scope === 'same' || e.result === 'incorrect').map((e) => e.cardId));
  const picked = byOrd(deck.filter((c) => ids.has(c.id)));
  return scope === 'same' ? shuffled(picked, random) : picked;
}

export function tally(log: readonly LogEntry[]): { got: number; missed: number } {
  const got = log.filter((e) => e.result === 'correct').length;
  return { got, missed: log.length - got };
}

/** Keys typed into a field are the user's text, not review commands. */
export function isTypingTarget(target: EventTarget | null): boolean {
  const el = target as HTMLElement | null;
  if (!el || typeof el.tagName !== 'string') return false;
  return el.tagName === 'INPUT' || el.tagName === 'TEXTAREA' || el.tagName === 'SELECT' || el.isContentEditable;
}

export function downloadText(text: string, name: string, type: string): void {
  const url = URL.createObjectURL(new Blob([text], { type }));
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 0);
}
