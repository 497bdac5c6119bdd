// What the chat view shows for each message, and what an answer carries besides its text.
import type { WebResult } from '../../../base/model';
import type { NoteSource, Scope } from '../chat';
import type { OrientedContext } from '../reading';
import type { Proposal, ProposalContext } from '../review/proposal';

export interface ViewMessage {
  id: string;
  role: 'user' | 'assistant';
  content: string;
  ordinal: number;
  reasoning?: string;
  sources?: WebResult[];
  noteSources?: NoteSource[];
  noNotesYet?: boolean;
  notePartial?: boolean;
  /** What the answer proposes; only while it is shown, never stored. */
  proposal?: Proposal | null;
  noteOrientedParts?: number[];
  noteOrientedTotal?: number;
  summaryParts?: number;
  summarySkipped?: number;
  summaryFromCache?: boolean;
}

/** Everything an answer is shown with, fixed when its question was sent. */
export interface AnswerExtras {
  sources: WebResult[];
  noteSources: NoteSource[];
  contextPaths: string[];
  noNotesYet: boolean;
  notePartial: boolean;
  oriented?: OrientedContext | null;
  proposalContext?: ProposalContext;
}

/** What the panel shows while a question waits for its answer. */
export type ChatStatus = '' | 'web' | 'notes' | 'thinking';

export type { Scope };
