// The study decks as the Studio sees them: listed, renamed, removed and made through the study module.
import { contextSize } from '../ai';
import type { StudyDeckSummary } from '../../base/bridge/commands';
import { generateDeck, study, type CardCount, type CardType, type Difficulty } from '../study';

export type { CardCount, CardType, Difficulty };
export type DeckSummary = Pick<StudyDeckSummary, 'id' | 'title' | 'sourcePath' | 'deckType' | 'cardCount' | 'dueCount' | 'boxSum' | 'createdAt'>;

export interface DeckRequest {
  cardType: CardType;
  difficulty: Difficulty;
  count: CardCount;
  source: string;
  focus?: string;
  sourcePath: string;
  fallbackTitle: string;
  titleOverride?: string;
}

export const decks = {
  list: (): Promise<DeckSummary[]> => study.list(),
  rename: (deckId: number, title: string) => study.rename(deckId, title),
  remove: (deckId: number) => study.remove(deckId),
  generate: (r: DeckRequest) => generateDeck({ ...r, ctxSize: contextSize() }),
};

export const COUNT_LABELS: Record<'fewer' | 'standard' | 'more', string> = { fewer: '5-8', standard: '10-15', more: '20-25' };
