// The steps of one question, from the checks before it is sent to the stored answer. The panel
// owns what is on screen; these steps reach the model, the search and the history only through
// what they are handed, so each can be tried with stand-ins.
import { errorText } from '../../../base/bridge';
import type { ChatMsg, WebResult } from '../../../base/model';
import { mapCitations, questionTooLong, streamErrorText, titleFromMessage, type Hit, type NoteSource, type Scope } from '../chat';
import type { OrientedContext } from '../reading';
import { proposalFor } from '../review/proposal';
import { accumulate } from '../stream';
import type { AnswerExtras, ChatStatus, ViewMessage } from './types';

export const NO_MODEL_TEXT = 'No AI model is set up yet. Choose one in Settings.';
export const QUESTION_NOT_SAVED_TEXT =
  'Your message could not be saved, so it was not sent. Your text is back in the box — please try again.';
export const TITLE_NOT_SAVED_TEXT =
  'Your chat history could not be updated, so your message was not sent. Your text is back in the box — please try again.';
export const THOUGHT_WITHOUT_ANSWER_TEXT = 'The model finished thinking but did not produce an answer. Please try again.';
export const NO_ANSWER_TEXT = 'The model returned no answer. Please try again, and if it keeps happening try a shorter question.';

/** Answers from library passages stay short on a local model; a cloud model can afford more. */
export const LOCAL_LIBRARY_MAX_TOKENS = 400;
export const CLOUD_LIBRARY_MAX_TOKENS = 2048;

export type SendGate = { kind: 'go'; budget: number } | { kind: 'refuse'; message: string } | { kind: 'consent' };

/** Whether a question may go now: a local model must be set up, a cloud one agreed to, and the question must fit. */
export function gateQuestion(q: {
  question: string;
  cloudId: string | null;
  modelError: string;
  modelPath: string | null;
  consented: boolean;
  cloudBudget: number;
  localBudget: number;
}): SendGate {
  if (q.cloudId === null) {
    if (q.modelError) return { kind: 'refuse', message: q.modelError };
    if (!q.modelPath) return { kind: 'refuse', message: NO_MODEL_TEXT };
  } else if (!q.consented) {
    return { kind: 'consent' };
  }
  const budget = q.cloudId !== null ? q.cloudBudget : q.localBudget;
  if (q.question.length > budget) return { kind: 'refuse', message: questionTooLong(q.question.length, budget) };
  return { kind: 'go', budget };
}

/** The part of the chat history the steps write to. */
export interface MessageStore {
  addMessage(sessionId: string, role: 'user' | 'assistant', content: string, ordinal: number): Promise<string>;
  renameSession(id: string, title: string): Promise<void>;
  touchSession(id: string): Promise<void>;
}

/**
 * Stores the question, and for a chat's first question its title. `id` is set once the question
 * is stored; `problem` says why it must not be sent (the user gets the text back to retry).
 */
export async function saveQuestion(
  store: MessageStore,
  sessionId: string,
  question: string,
  ordinal: number,
): Promise<{ id: string | null; title: string | null; problem: string | null }> {
  let id: string;
  try {
    id = await store.addMessage(sessionId, 'user', question, ordinal);
  } catch (e) {
    console.error('Storing the question failed:', e);
    return { id: null, title: null, problem: QUESTION_NOT_SAVED_TEXT };
  }
  if (ordinal !== 0) return { id, title: null, problem: null };
  try {
    const title = titleFromMessage(question);
    await store.renameSession(sessionId, title);
    return { id, title, problem: null };
  } catch (e) {
    console.error('Setting the title failed:', e);
    return { id, title: null, problem: TITLE_NOT_SAVED_TEXT };
  }
}

export interface ContextIo {
  webSearch(question: string): Promise<WebResult[]>;
  retrieve(question: string, embedPath: string): Promise<Hit[]>;
  /** The search model's file and how many passages are indexed, read when they are needed. */
  embedPath(): string | null;
  indexedChunks(): number;
  onStatus(status: ChatStatus): void;
  onSearchKeyMissing(): void;
  /** False once the question was stopped or another one sent. */
  current(): boolean;
}

export interface GatheredContext {
  web: WebResult[];
  hits: Hit[];
  noNotesYet: boolean;
  /** The library was searched and nothing in it matched. */
  notCovered: boolean;
}

/** Web results and library passages for a question; null when the question was given up meanwhile. */
export async function gatherContext(question: string, webOn: boolean, scope: Scope, io: ContextIo): Promise<GatheredContext | null> {
  let web: WebResult[] = [];
  if (webOn) {
    io.onStatus('web');
    try {
      web = await io.webSearch(question);
    } catch (e) {
      if (errorText(e).includes('no-search-key')) io.onSearchKeyMissing();
      else console.error('Web search failed:', e);
    }
  }
  if (!io.current()) return null;
  let hits: Hit[] = [];
  let noNotesYet = false;
  let notCovered = false;
  if (scope === 'library') {
    const embedPath = io.embedPath();
    if (!embedPath || io.indexedChunks() === 0) noNotesYet = true;
    else {
      io.onStatus('notes');
      try {
        hits = await io.retrieve(question, embedPath);
        notCovered = hits.length === 0;
      } catch (e) {
        console.error('Retrieval failed:', e);
      }
    }
  }
  if (!io.current()) return null;
  return { web, hits, noNotesYet, notCovered };
}

/** A cap on the answer's length when it is built from library passages; none otherwise. */
export function maxTokensFor(hits: number, cloud: boolean): number | undefined {
  if (!hits) return undefined;
  return cloud ? CLOUD_LIBRARY_MAX_TOKENS : LOCAL_LIBRARY_MAX_TOKENS;
}

export interface StreamRequest {
  messages: ChatMsg[];
  thinking: boolean;
  maxTokens?: number;
}

export interface StreamIo {
  stream(o: StreamRequest & { onToken: (piece: string) => void; onReasoning: (piece: string) => void }): Promise<void>;
  current(): boolean;
  /** The whole answer so far, after each piece. */
  onText(whole: string): void;
  onReasoning(piece: string): void;
}

/** Streams one answer; a failure comes back as its text, with whatever arrived before it. */
export async function streamAnswer(
  request: StreamRequest,
  io: StreamIo,
): Promise<{ answer: string; reasoning: string; failure: string | null }> {
  let answer = '';
  let reasoning = '';
  let failure: string | null = null;
  try {
    await io.stream({
      ...request,
      onToken: accumulate((whole) => {
        if (!io.current()) return;
        answer = whole;
        io.onText(whole);
      }),
      onReasoning: (piece) => {
        if (!io.current()) return;
        reasoning += piece;
        io.onReasoning(piece);
      },
    });
  } catch (e) {
    failure = errorText(e);
  }
  return { answer, reasoning, failure };
}

/** The line shown under a finished stream: its failure, or why there is nothing to show; '' when fine. */
export function answerProblem(failure: string | null, answer: string, reasoning: string): string {
  if (failure !== null) return streamErrorText(failure);
  if (answer.trim()) return '';
  return reasoning.trim() ? THOUGHT_WITHOUT_ANSWER_TEXT : NO_ANSWER_TEXT;
}

/** The answer as stored: its citations renumbered to the notes it actually cites. */
export function citeAnswer(answer: string, extras: AnswerExtras): { text: string; noteSources: NoteSource[] } {
  if (!extras.noteSources.length) return { text: answer, noteSources: extras.noteSources };
  const { content, sources } = mapCitations(answer, extras.contextPaths, extras.noteSources);
  return { text: content, noteSources: sources };
}

export function orientedFlags(o: OrientedContext | null | undefined): Partial<ViewMessage> {
  return o ? { noteOrientedParts: o.usedParts, noteOrientedTotal: o.totalParts } : {};
}

/** A stored answer as the view shows it, with what it proposes to change. */
export function answerMessage(
  a: { id: string; text: string; ordinal: number; reasoning: string; noteSources: NoteSource[] },
  extras: AnswerExtras,
): ViewMessage {
  return {
    id: a.id,
    role: 'assistant',
    content: a.text,
    ordinal: a.ordinal,
    reasoning: a.reasoning || undefined,
    sources: extras.sources,
    noteSources: a.noteSources,
    noNotesYet: extras.noNotesYet,
    notePartial: extras.notePartial,
    ...orientedFlags(extras.oriented),
    proposal: extras.proposalContext ? proposalFor(a.text, extras.proposalContext) : null,
  };
}
