// Spaced repetition in five boxes: the page decides the next box and due time, the back end
// only stores them.
import type { ReviewResult } from '../../base/bridge/commands';

export const LEITNER_BOXES = 5;
/** Days until a card is due again, by the box it has just moved into. */
export const BOX_INTERVAL_DAYS: Readonly<Record<number, number>> = { 1: 0, 2: 1, 3: 3, 4: 7, 5: 16 };
export const DAY_SECONDS = 86400;

export interface LeitnerState {
  box: number;
  dueAt: number;
  consecutiveCorrect: number;
}

export function leitnerStep(card: LeitnerState, result: ReviewResult, nowSeconds: number): LeitnerState {
  if (result === 'incorrect') return { box: 1, dueAt: nowSeconds, consecutiveCorrect: 0 };
  const box = Math.min(Math.max(1, card.box) + 1, LEITNER_BOXES);
  return { box, dueAt: nowSeconds + (BOX_INTERVAL_DAYS[box] ?? 0) * DAY_SECONDS, consecutiveCorrect: card.consecutiveCorrect + 1 };
}
