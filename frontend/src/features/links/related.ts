// Notes close in meaning to the open one, and the forgotten ones among them worth revisiting.

import type { ResurfaceCandidate, SimilarNote } from '../../base/model';

export const STRONG_SCORE = 0.85;
export const RELATED_FLOOR = 0.7;
export const RELATED_MAX = 5;
export const REVISIT_MAX = 8;
const DAY_MS = 86_400_000;

export interface RelatedResult {
  strong: SimilarNote[];
  related: SimilarNote[];
}

export function splitRelated(
  similar: readonly SimilarNote[],
  strong = STRONG_SCORE,
  floor = RELATED_FLOOR,
  max = RELATED_MAX,
): RelatedResult {
  const kept = [...similar]
    .sort((a, b) => (b.score ?? -Infinity) - (a.score ?? -Infinity))
    .filter((n) => (n.score ?? -Infinity) >= floor)
    .slice(0, max);
  return { strong: kept.filter((n) => n.score! >= strong), related: kept.filter((n) => n.score! < strong) };
}

export function revisitLabel(openedAt: number, now: number): string {
  const days = Math.floor((now - openedAt) / DAY_MS);
  if (days >= 365) return 'not opened in over a year';
  if (days >= 60) return `not opened in ${Math.round(days / 30)} months`;
  const weeks = Math.max(1, Math.round(days / 7));
  return `not opened in ${weeks} ${weeks === 1 ? 'week' : 'weeks'}`;
}

export interface RevisitRow {
  path: string;
  name: string;
  score: number;
  openedAt: number;
  label: string;
}

export function revisitRows(
  similar: readonly SimilarNote[],
  candidates: readonly ResurfaceCandidate[],
  openPath: string,
  now: number,
  max = REVISIT_MAX,
): RevisitRow[] {
  const byPath = new Map(candidates.map((c) => [c.path, c]));
  const rows: RevisitRow[] = [];
  for (const n of [...similar].sort((a, b) => (b.score ?? -Infinity) - (a.score ?? -Infinity))) {
    if (rows.length >= max) break;
    const c = byPath.get(n.path);
    if (n.path === openPath || !c) continue;
    rows.push({ path: n.path, name: c.name, score: n.score ?? 0, openedAt: c.openedAt, label: revisitLabel(c.openedAt, now) });
  }
  return rows;
}
