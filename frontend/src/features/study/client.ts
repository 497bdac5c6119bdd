// The study client, the rebuild that brings the decks up to date, and the counter that tells open study screens to reload.
import { writable } from 'svelte/store';
import { study } from '../../base/bridge/clients';
import type { ReviewResult } from '../../base/bridge/commands';
import { leitnerStep, type LeitnerState } from './leitner';

export { study };

/** Rises after every rebuild, failed or not; study screens and the Studio reload their decks on it. */
export const studyDataVersion = writable(0);

/** Brings the decks up to date with the sync folders; a failure only goes to the console. */
export async function rebuildStudy(): Promise<void> {
  try {
    await study.rebuild();
  } catch (e) {
    console.error('Study rebuild failed:', e);
  } finally {
    studyDataVersion.update((n) => n + 1);
  }
}

/**
 * Stores one answer with the card's next box and due time; null when it could not be stored,
 * so the session leaves the card unanswered.
 */
export async function recordReview(card: LeitnerState & { id: number }, result: ReviewResult): Promise<LeitnerState | null> {
  const next = leitnerStep(card, result, Math.floor(Date.now() / 1000));
  try {
    await study.record(card.id, result, next.box, next.dueAt);
    return next;
  } catch (e) {
    console.error('Recording the answer failed:', e);
    return null;
  }
}
