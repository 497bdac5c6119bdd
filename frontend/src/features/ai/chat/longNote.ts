// Notes longer than the chat's budget. A request to summarise one is answered by the background
// reading: at once from its cache, with a note that it is busy with another note, or with a note
// that it has started (and, on a slow computer with a local model, the note's outline to go on
// with). Any other question about such a note is answered from the parts the reading has already
// summarised. The panel stores the replies these return; nothing here writes to the chat.
import { asksForSummary, noteName, type Scope } from '../chat';
import { REFUSED_MESSAGE, startDocumentSummary, startMessage, takePendingResults, type StartResult, type StartSummary } from '../background.svelte';
import { deviceClass, type DeviceClass } from '../budget';
import { documentOutline, engineKey, orientedContext, readSummary, type OrientedContext, type ReadChat } from '../reading';
import { makeGenerator, streamChat } from '../stream';
import type { ViewMessage } from './types';

/** The question and the note it is about, as the panel has them when it is sent. */
export interface LongNoteAsk {
  scope: Scope;
  /** The open note is the chat's note. */
  noteAvailable: boolean;
  path: string | null;
  content: string;
  question: string;
  budget: number;
  cloudId: string | null;
  modelPath: string | null;
}

/** A reply the assistant writes itself, without a model call, with the flags its message shows. */
export interface LongNoteReply {
  text: string;
  flags: Partial<ViewMessage>;
}

/** The background reading's chat turns: marked as background so a foreground reply goes first. */
export const backgroundChat: ReadChat = (o) => makeGenerator((co) => streamChat({ ...co, background: true }), o.thinking ?? false)(o);

export interface ReadingDeps {
  start: (o: StartSummary) => StartResult;
  compute: () => DeviceClass;
}

const liveReading: ReadingDeps = { start: startDocumentSummary, compute: deviceClass };

const isLong = (ask: LongNoteAsk) => ask.scope === 'note' && ask.noteAvailable && ask.content.length > ask.budget;

/** The reply to a request to summarise a long note; null when the question is no such request. */
export function readingReply(sessionId: string, ask: LongNoteAsk, deps: ReadingDeps = liveReading): LongNoteReply | null {
  if (!isLong(ask) || !ask.path || !asksForSummary(ask.question)) return null;
  const compute = deps.compute();
  const started = deps.start({
    sessionId,
    docPath: ask.path,
    title: noteName(ask.path),
    text: ask.content,
    userRequest: ask.question,
    budget: ask.budget,
    engineKey: engineKey(ask),
    compute,
    chat: backgroundChat,
  });
  if (started.kind === 'cached') return { text: started.answer, flags: { summaryFromCache: true } };
  if (started.kind === 'refused') return { text: REFUSED_MESSAGE(started.runningTitle), flags: {} };
  const outline = ask.cloudId === null && compute === 'cpu-slow' ? documentOutline(ask.content) : null;
  return { text: startMessage(started.parts, started.cachedParts, started.etaText, outline), flags: {} };
}

/** For a question about a long note: the parts already summarised, nearest the question first. */
export function orientFor(ask: LongNoteAsk): OrientedContext | null {
  if (!isLong(ask)) return null;
  const key = engineKey(ask);
  return orientedContext(ask.content, ask.budget, ask.question, (part) => readSummary('p', key, part));
}

/** The summaries the background reading finished for a chat, as replies, each taken once. */
export function pendingReplies(sessionId: string): LongNoteReply[] {
  return takePendingResults(sessionId).map((r) => ({ text: r.answer, flags: { summaryParts: r.parts, summarySkipped: r.skipped } }));
}
