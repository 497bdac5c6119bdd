// What the knowledge screens need from the AI service clients: whether the embedding model is
// installed, meaning-based passage search, and one chat turn. The screens take this seam as an
// input, so they never hold a second client of their own.

import type { ChatAsk } from '../health/health';

export interface SemanticSeam {
  /** "installed" when the embedding model can be used; anything else means it cannot. */
  embeddingModelState(): Promise<string>;
  /** Passages nearest in meaning to a text, one per note, best first. */
  retrieveNotePassages?(text: string): Promise<{ path: string; name: string; quote?: string; startOffset?: number; endOffset?: number }[]>;
  /** A chat model is available for checks such as contradictions. */
  chatAvailable?(): boolean;
  chat?: ChatAsk;
}

/** Until the AI clients are present in the window, meaning-based features stay hidden. */
export const NO_SEMANTICS: SemanticSeam = {
  embeddingModelState: async () => 'absent',
};
