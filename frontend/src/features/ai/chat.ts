// The assistant's conversation rules: scopes and their session keys, titles, the prompts and the
// context sent with a question, citations, and the texts shown around an answer.
import { fileName } from '../../base/model';
import type { ChatMsg, WebResult } from '../../base/model';

export type Scope = 'note' | 'library' | 'general';
export const LIBRARY_KEY = '__vellumly_library__';
export const GENERAL_KEY = '__vellumly_general__';
export const SCOPES: { id: Scope; button: string; description: string }[] = [
  { id: 'note', button: 'This Note', description: 'Answers from the open note' },
  { id: 'library', button: 'Your Library', description: 'Searches your whole Library' },
  { id: 'general', button: 'General', description: 'Plain chat, no notes' },
];

export function sessionKey(scope: Scope, boundPath: string | null): string {
  if (scope === 'library') return LIBRARY_KEY;
  if (scope === 'note' && boundPath) return boundPath;
  return GENERAL_KEY;
}

/** The scope shown: the user's pick, unless it is the note scope with no note bound. */
export function effectiveScope(picked: Scope | null, noteAvailable: boolean, indexHasChunks: boolean): Scope {
  if (picked && (picked !== 'note' || noteAvailable)) return picked;
  if (noteAvailable) return 'note';
  return indexHasChunks ? 'library' : 'general';
}

export const NEW_CHAT_TITLE = 'New chat';
export const TITLE_MAX = 40;
export const RENAME_MAX = 80;

export function titleFromMessage(text: string): string {
  const t = text.replace(/\s+/g, ' ').trim();
  if (!t) return NEW_CHAT_TITLE;
  return t.length > TITLE_MAX ? `${t.slice(0, TITLE_MAX).trimEnd()}…` : t;
}

const MINUTE = 60;
const HOUR = 3600;
const DAY = 86400;
const WEEK_DAYS = 7;

/** The database writes CURRENT_TIMESTAMP, which is UTC without a zone. */
export function parseDbTime(text: string): Date {
  return new Date(/^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/.test(text) ? `${text.replace(' ', 'T')}Z` : text);
}

export function relativeTime(updatedAt: string, now: Date = new Date()): string {
  const then = parseDbTime(updatedAt);
  const seconds = Math.floor((now.getTime() - then.getTime()) / 1000);
  if (!Number.isFinite(seconds) || seconds < MINUTE) return 'now';
  if (seconds < HOUR) return `${Math.floor(seconds / MINUTE)}m`;
  if (seconds < DAY) return `${Math.floor(seconds / HOUR)}h`;
  const days = Math.floor(seconds / DAY);
  if (days === 1) return 'yesterday';
  if (days < WEEK_DAYS) return `${days}d`;
  return then.toLocaleDateString(undefined, { month: 'short', day: 'numeric' });
}

/** Whether a question asks for a summary of the whole note. */
export function asksForSummary(question: string): boolean {
  const q = question.toLowerCase();
  return (
    /\bsummar/.test(q) ||
    /\b(overview|key points?|main (idea|point|takeaway)|tl;dr|tldr|gist|outline)\b/.test(q) ||
    /\bwhat(\s+is|'s|’s)\s+(this(\s+(document|doc|file|text))?|the\s+(document|doc|file|text))\s+about\b/.test(q)
  );
}

const STOP_WORDS = new Set(
  'a an the is are was were be been being do does did have has had in on at to for of and or but not with this that it its from by as if so my your we he she they what which who how when where why can will would could should may might me you us them'.split(
    ' ',
  ),
);

export function questionWords(question: string): string[] {
  return question
    .toLowerCase()
    .split(/\W+/)
    .filter((w) => w && (w.length > 2 || /^\d+$/.test(w)) && !STOP_WORDS.has(w));
}

function sections(text: string): string[] {
  const lines = text.split('\n');
  const out: string[] = [];
  let current: string[] = [];
  for (const line of lines) {
    if (/^#{1,6} /.test(line) && current.length) {
      out.push(current.join('\n'));
      current = [];
    }
    current.push(line);
  }
  out.push(current.join('\n'));
  if (out.length > 1) return out;
  return text.split(/\n{2,}/).filter((p) => p.trim());
}

/** The parts of a long note most related to the question, within the budget. */
export function chooseNoteSections(text: string, question: string, budget: number): string {
  if (text.length <= budget) return text;
  const head = text.slice(0, budget);
  if (asksForSummary(question)) return head;
  const parts = sections(text);
  if (parts.length <= 1) return head;
  const words = questionWords(question);
  const scored = parts.slice(1).map((s, i) => {
    const lower = s.toLowerCase();
    return { index: i + 1, score: words.filter((w) => lower.includes(w)).length };
  });
  if (!scored.some((s) => s.score > 0)) return head;
  const first = parts[0] ?? '';
  const kept = [0];
  let total = first.length;
  for (const s of scored.filter((x) => x.score > 0).sort((a, b) => b.score - a.score || a.index - b.index)) {
    const len = (parts[s.index] ?? '').length;
    if (total + len + 2 > budget) continue;
    kept.push(s.index);
    total += len + 2;
  }
  return kept
    .sort((a, b) => a - b)
    .map((i) => parts[i])
    .join('\n\n');
}

export const NOTE_PROMPT =
  'You are a helpful reading assistant for the open note. Answer the question fully, clearly, and specifically, grounded in the note. Answer only from what the note actually says: if the note does not contain the answer, say so plainly instead of guessing. Use well-structured GitHub-flavored Markdown (short paragraphs, lists, bold for key terms) where it aids clarity, and be substantive rather than padded. Use plain Markdown with Unicode symbols only; do not use LaTeX or math notation (no $...$ and no backslash commands).';
export const EDIT_INSTRUCTIONS =
  'When the reader asks you to change, rewrite, shorten, expand, fix, or add to the note (not merely answer a question about it), do not paste the whole note back. Instead reply with one or more edit blocks in EXACTLY this format, and keep each SEARCH snippet short and copied verbatim from the note so it can be located:\n<<<<<<< SEARCH\nthe exact existing text\n=======\nthe new text\n>>>>>>> REPLACE\nYou may include a short sentence of explanation before the blocks. For a pure deletion, leave the replacement empty. Write the <<<<<<< SEARCH, =======, and >>>>>>> REPLACE marker lines exactly as shown, directly in your reply — never inside a ``` code fence. Never reply with a rewritten copy of the note or of a section: every change must be inside an edit block.';
export const LIBRARY_PROMPT =
  "You are a helpful assistant answering from the user's own notes. Use the provided notes as your primary grounding, answer fully and specifically, and cite which notes you drew on. If your notes do not cover the question, say so and answer from general knowledge. Use well-structured GitHub-flavored Markdown. Use plain Markdown with Unicode symbols only; no LaTeX or math notation.";
export const GENERAL_PROMPT =
  'You are a helpful assistant. Answer the question fully, clearly, and specifically. Use well-structured GitHub-flavored Markdown where it aids clarity. Use plain Markdown with Unicode symbols only; no LaTeX or math notation.';
export const TUTOR_PROMPT =
  'You are a patient one-on-one tutor helping the reader master the open note. Ask one open-ended question at a time about a concept actually present in the note. After the reader answers, give brief feedback grounded in the note: affirm what is right, gently correct what is wrong, and point to the part of the note that supports the correction. Then ask the next question. Never dump a full explanation unprompted. If the reader explicitly asks to be told the answer, answer directly instead of asking another question. Never invent facts that are not in the note. Use well-structured GitHub-flavored Markdown. Use plain Markdown with Unicode symbols only; no LaTeX or math notation.';
export const NOT_COVERED_PROMPT = 'Your notes do not cover this question. Answer from your general knowledge and say so.';
export const NOTE_PARTIAL_TEXT = 'Answered from the first part of this note (it is larger than the context window).';

export function noteName(path: string): string {
  return fileName(path).replace(/\.(md|markdown)$/i, '');
}

export interface Hit {
  path: string;
  text: string;
  startOffset: number | null;
  endOffset: number | null;
}

export function libraryExcerptsPrompt(hits: Hit[]): string {
  const blocks = hits.map((h, i) => `[${i + 1}] ${noteName(h.path)}\n${h.text}`.trim());
  return `Answer the question using these excerpts from the user's own notes. Prefer them when relevant, answer in your own words, and cite the notes you used by number, like [1]. If the notes do not help, say so and answer from what you know.\n\nNotes:\n\n${blocks.join('\n\n')}`;
}

export function webContextPrompt(results: WebResult[]): string {
  const blocks = results.map((r, i) => `[${i + 1}] ${r.title}\nURL: ${r.url}\n${r.snippet}`.trim());
  return `Online mode is on. Use these web search results to answer the question. Prefer them when they are relevant, answer in your own words, and cite the sources you used by their number, like [1]. If the results do not help, answer from what you know.\n\nWeb search results:\n\n${blocks.join('\n\n')}`;
}

/** The instructions of the current scope and modes, without any note or library context. */
export function basePrompt(scope: Scope, tutor: boolean, agent: boolean, agentInstructions = ''): string {
  let system: string;
  if (scope === 'note' && tutor) system = TUTOR_PROMPT;
  else if (scope === 'note') system = agent ? NOTE_PROMPT : `${NOTE_PROMPT}\n\n${EDIT_INSTRUCTIONS}`;
  else system = scope === 'library' ? LIBRARY_PROMPT : GENERAL_PROMPT;
  return agent && agentInstructions ? `${system}\n\n${agentInstructions}` : system;
}

export interface NoteSource {
  path: string;
  name: string;
  quote: string;
  startOffset: number | null;
  endOffset: number | null;
}

export interface PayloadInput {
  scope: Scope;
  noteAvailable: boolean;
  content: string;
  question: string;
  budget: number;
  tutor: boolean;
  agent: boolean;
  agentInstructions?: string;
  /** The session's messages, the new question last. */
  history: ChatMsg[];
  hits: Hit[];
  notCovered: boolean;
  web: WebResult[];
  /** The relevant parts of a long note, chosen from an earlier reading's summaries (note scope). */
  oriented?: string | null;
}

export interface Payload {
  messages: ChatMsg[];
  /** The note of each excerpt number, in order: [n] cites contextPaths[n-1]. */
  contextPaths: string[];
  noteSources: NoteSource[];
  notePartial: boolean;
}

export function buildChatPayload(p: PayloadInput): Payload {
  const useNote = p.scope !== 'general' && p.noteAvailable && p.content.trim() !== '';
  const oriented = p.scope === 'note' && p.oriented ? p.oriented : null;
  const noteText = useNote ? (oriented ?? chooseNoteSections(p.content, p.question, p.budget)) : '';
  let system = basePrompt(p.scope, p.tutor, p.agent, p.agentInstructions);
  const contextPaths: string[] = [];
  const noteSources: NoteSource[] = [];
  if (p.scope === 'note' && noteText) system = `${system}\n\nThe note:\n\n${noteText}`;
  if (p.scope === 'library') {
    let room = p.budget - noteText.length;
    const taken: Hit[] = [];
    for (const h of p.hits) {
      if (h.text.length > room) break;
      taken.push(h);
      room -= h.text.length;
    }
    const blocks: string[] = [];
    if (noteText) blocks.push(`The open note:\n\n${noteText}`);
    if (taken.length) blocks.push(libraryExcerptsPrompt(taken));
    if (blocks.length) system = `${system}\n\n${blocks.join('\n\n')}`;
    for (const h of taken) {
      contextPaths.push(h.path);
      if (!noteSources.some((s) => s.path === h.path)) {
        noteSources.push({ path: h.path, name: noteName(h.path), quote: h.text, startOffset: h.startOffset, endOffset: h.endOffset });
      }
    }
  }
  const messages: ChatMsg[] = [{ role: 'system', content: system }, ...p.history.slice(0, -1)];
  if (p.web.length) messages.push({ role: 'system', content: webContextPrompt(p.web) });
  if (p.notCovered) messages.push({ role: 'system', content: NOT_COVERED_PROMPT });
  messages.push(...p.history.slice(-1));
  const notePartial = p.scope === 'note' && useNote && !oriented && p.content.length > p.budget;
  return { messages, contextPaths, noteSources, notePartial };
}

/**
 * Keeps the note sources an answer cites, in their order, and renumbers its markers to match;
 * an answer that cites none (or only unknown numbers) keeps every source and its text.
 */
export function mapCitations(answer: string, contextPaths: string[], sources: NoteSource[]): { content: string; sources: NoteSource[] } {
  const cited = new Set<string>();
  for (const m of answer.matchAll(/\[(\d{1,2})\]/g)) {
    const path = contextPaths[Number(m[1]) - 1];
    if (path) cited.add(path);
  }
  const shown = cited.size ? sources.filter((s) => cited.has(s.path)) : sources;
  if (!cited.size || !shown.length) return { content: answer, sources };
  const content = answer.replace(/\[(\d{1,2})\]/g, (whole, n: string) => {
    const path = contextPaths[Number(n) - 1];
    const at = path ? shown.findIndex((s) => s.path === path) : -1;
    return at >= 0 ? `[${at + 1}]` : whole;
  });
  return { content, sources: shown };
}

export const ENGINE_OUTPUT_MARK = '\n\nEngine output:\n';
export const ENGINE_TAIL_CHARS = 300;
export const EMPTY_ERROR_TEXT = "Couldn't reach the model. Try again, and if it keeps failing check Settings → Local Models.";

/** What a stream failure shows: the engine's output cut to its last lines. */
export function streamErrorText(message: string): string {
  if (!message) return EMPTY_ERROR_TEXT;
  const at = message.indexOf(ENGINE_OUTPUT_MARK);
  if (at < 0) return message;
  const output = message.slice(at + ENGINE_OUTPUT_MARK.length);
  const tail = output.length > ENGINE_TAIL_CHARS ? `…${output.slice(-ENGINE_TAIL_CHARS)}` : output;
  return message.slice(0, at) + ENGINE_OUTPUT_MARK + tail;
}

export function questionTooLong(length: number, limit: number): string {
  const f = (n: number) => n.toLocaleString();
  return `Your question is too long for the model to read in one go (${f(length)} characters; the limit here is about ${f(limit)}). Shorten it, or save the text as a note and ask about that note.`;
}

const LATEX: [string, string][] = [
  ['leftrightarrow', '↔'],
  ['Rightarrow', '⇒'],
  ['rightarrow', '→'],
  ['Leftarrow', '⇐'],
  ['leftarrow', '←'],
  ['mapsto', '↦'],
  ['times', '×'],
  ['approx', '≈'],
  ['cdot', '·'],
  ['neq', '≠'],
  ['to', '→'],
  ['le', '≤'],
  ['ge', '≥'],
];

/** Replaces the few LaTeX symbols models write anyway, alone or between single dollars. */
export function replaceLatex(text: string): string {
  let out = text;
  for (const [name, symbol] of LATEX) {
    out = out.replace(new RegExp(`\\$\\s*\\\\${name}\\s*\\$|\\\\${name}(?![A-Za-z])`, 'g'), symbol);
  }
  return out;
}

/** The name a saved answer gets unless the user picks one. */
export function defaultAnswerName(answer: string, today: Date = new Date()): string {
  const cleaned = answer.replace(/[#*_`>[\]()!\\]/g, ' ').replace(/[<>:"/|?*]/g, '');
  const words = cleaned.split(/\s+/).filter(Boolean).slice(0, 6).join(' ');
  const name = `Chat - ${words}`.slice(0, 60).replace(/[.\s]+$/, '');
  return name || today.toISOString().slice(0, 10);
}

/** A saved answer: the answer and, when it has sources, a list of them. */
export function answerNoteText(answer: string, noteSources: { name: string }[], webSources: WebResult[]): string {
  const body = answer.trim();
  if (!noteSources.length && !webSources.length) return `${body}\n`;
  const lines = [...noteSources.map((s) => `- ${s.name}`), ...webSources.map((w) => `- ${w.title} (${w.url})`)];
  return `${body}\n\n---\n\nSources:\n\n${lines.join('\n')}\n`;
}
