// The study decks as the Studio sees them. Deck generation and the study commands arrive with the
// study screens; until they are part of this build the Studio lists no decks and says so when asked
// for one.

export interface DeckSummary {
  id: number;
  title: string;
  sourcePath: string;
  deckType: 'flashcard' | 'mcq';
  cardCount: number;
  dueCount: number;
  boxSum: number;
  createdAt: number;
}

export type CardType = 'flashcard' | 'mcq';
export type Difficulty = 'easy' | 'medium' | 'hard';
export type CardCount = 'fewer' | 'standard' | 'more' | number;

export interface DeckRequest {
  cardType: CardType;
  difficulty: Difficulty;
  count: CardCount;
  source: string;
  focus?: string;
  ctxSize?: number;
  sourcePath: string;
  fallbackTitle: string;
  titleOverride?: string;
}

export const DECKS_UNAVAILABLE = 'Study decks are not available in this build yet.';

export const decks = {
  available: false,
  list: async (): Promise<DeckSummary[]> => [],
  rename: async (_deckId: number, _title: string): Promise<void> => {
    throw new Error(DECKS_UNAVAILABLE);
  },
  remove: async (_deckId: number): Promise<void> => {
    throw new Error(DECKS_UNAVAILABLE);
  },
  generate: async (_request: DeckRequest): Promise<{ deckId: number; aidType: CardType; title: string }> => {
    throw new Error(DECKS_UNAVAILABLE);
  },
};

export const COUNT_LABELS: Record<'fewer' | 'standard' | 'more', string> = { fewer: '5-8', standard: '10-15', more: '20-25' };
