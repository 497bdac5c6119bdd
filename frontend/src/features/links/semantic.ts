// What the knowledge screens need from the AI service clients: whether the embedding model is
// installed, meaning-based passage search, and one chat turn. The screens take this seam as an
// input (tests of the screens hand in their own), and the window's one is made of the AI
// doorway's clients, never a second client of its own.

import { embeddingModelPath, embeddingModelState, hasChatModel, makeGenerator, retrieveNotePassages, streamChat } from '../ai';
import type { ChatAsk } from '../health/health';
import { noteName } from './mentions';

export interface SemanticSeam {
  /** "installed" when the embedding model can be used; anything else means it cannot. */
  embeddingModelState(): Promise<string>;
  /** Passages nearest in meaning to a text, one per note, best first. */
  retrieveNotePassages?(text: string): Promise<{ path: string; name: string; quote?: string; startOffset?: number; endOffset?: number }[]>;
  /** A chat model is available for checks such as contradictions. */
  chatAvailable?(): Promise<boolean>;
  chat?: ChatAsk;
}

/** Meaning-based features hidden (for tests and before anything is installed). */
export const NO_SEMANTICS: SemanticSeam = {
  embeddingModelState: async () => 'absent',
};

/** The seam over the window's AI clients. */
export function aiSemantics(): SemanticSeam {
  const generate = makeGenerator(streamChat, true);
  return {
    embeddingModelState: () => embeddingModelState(),
    retrieveNotePassages: async (text) => {
      const model = await embeddingModelPath();
      if (!model) return [];
      const seen = new Set<string>();
      const out: { path: string; name: string; quote?: string; startOffset?: number; endOffset?: number }[] = [];
      for (const p of await retrieveNotePassages(text, model)) {
        if (seen.has(p.path)) continue;
        seen.add(p.path);
        out.push({ path: p.path, name: noteName(p.path), quote: p.text, startOffset: p.startOffset ?? undefined, endOffset: p.endOffset ?? undefined });
      }
      return out;
    },
    chatAvailable: () => hasChatModel(),
    chat: (system, user, maxTokens, signal) => generate({ system, user, maxTokens, signal }),
  };
}
