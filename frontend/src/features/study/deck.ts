// Making a flash-card or quiz deck from a note with the chat model, and storing it.
import { fnv1a32, streamChat, type ChatOptions } from '../ai';
import type { DeckCreatePayload } from '../../base/bridge/commands';
import type { ChatMsg } from '../../base/model';
import { study } from './client';

export type CardType = 'flashcard' | 'mcq';
export type Difficulty = 'easy' | 'medium' | 'hard';
export type CountPreset = 'fewer' | 'standard' | 'more';
export type CardCount = CountPreset | number;

export const SOURCE_CUT_CHARS = 14000;
/** A cut moves back to a paragraph or sentence end only when that keeps at least this much. */
const SOURCE_CUT_MIN_CHARS = 7000;
export const TOKENS_PER_CARD = 70;
export const COUNT_PRESETS: Readonly<Record<CountPreset, [number, number]>> = {
  fewer: [5, 8],
  standard: [10, 15],
  more: [20, 25],
};

export const RETRY_MESSAGE =
  'That was not in the required format. Produce valid cards in the exact format shown, one card per block separated by a line of three hyphens, and output nothing else.';
export const NO_CARDS_MESSAGE = 'No cards could be generated from this note. Try a longer source or a different focus.';

export interface GeneratedCard {
  cardType: CardType;
  prompt: string;
  answer: string;
  choices: string[];
  /** Index of the correct choice; -1 for flash cards. */
  answerIndex: number;
  source: string;
}

export function countRange(count: CardCount): [number, number] {
  return typeof count === 'number' ? [count, count] : COUNT_PRESETS[count];
}

/** The source as the model sees it: at most 14,000 characters, ending where a paragraph or sentence ends. */
export function cutSource(text: string): string {
  if (text.length <= SOURCE_CUT_CHARS) return text.trimEnd();
  let cut = text.slice(0, SOURCE_CUT_CHARS);
  const at = Math.max(cut.lastIndexOf('\n\n'), cut.lastIndexOf('. '));
  if (at > SOURCE_CUT_MIN_CHARS) cut = cut.slice(0, at + 1);
  return cut.trimEnd();
}

export function deckSystemPrompt(cardType: CardType, difficulty: Difficulty, count: CardCount): string {
  const quiz = cardType === 'mcq';
  const what = quiz ? 'multiple-choice quiz questions' : 'study flashcards';
  const items = quiz ? 'questions' : 'cards';
  const [min, max] = countRange(count);
  const format = quiz
    ? ['Q: <question>', 'A) <choice>', 'B) <choice>', 'C) <choice>', 'D) <choice>', 'CORRECT: <letter A to D>', 'SOURCE: <short verbatim excerpt>', '---']
    : ['Q: <question>', 'A: <answer>', 'SOURCE: <short verbatim excerpt>', '---'];
  return [
    `You write ${what} from a source document, to help someone study.`,
    `Produce between ${min} and ${max} ${items} at ${difficulty} difficulty.`,
    'Use only facts present in the source. Do not invent anything the source does not clearly support. If there is not enough material, produce fewer rather than padding the count with speculative items.',
    'Every card must end with a SOURCE line: a short verbatim excerpt, one sentence or less, copied from the source, that supports the answer.',
    ...(quiz
      ? [
          'Exactly one option may be correct. Every other option must be false against the source, not merely less complete or less relevant. Never ask a question whose options are all supported by the source, such as asking which items appear in a list the source gives more of than one option can hold; ask about the one thing the source says instead.',
        ]
      : []),
    'Begin your output with a single line "TITLE: <a short topic title, 2 to 6 words>". Then output the cards.',
    'Output only the cards, nothing else. Use exactly this format, one card per block, blocks separated by a line of three hyphens:',
    format.join('\n'),
  ].join('\n\n');
}

export function deckUserMessage(source: string, focus?: string): string {
  const parts = focus?.trim() ? [`Focus: ${focus.trim()}`] : [];
  return [...parts, 'Source:', cutSource(source)].join('\n\n');
}

type Field = 'prompt' | 'answer' | 'source' | `choice:${string}`;

function parseBlock(lines: string[], cardType: CardType): GeneratedCard | null {
  let prompt: string | null = null;
  let answer: string | null = null;
  let source: string | null = null;
  let correct: string | null = null;
  const choices = new Map<string, string>();
  let current: Field | null = null;
  const set = (f: Field, v: string) => {
    if (f === 'prompt') prompt = v;
    else if (f === 'answer') answer = v;
    else if (f === 'source') source = v;
    else choices.set(f.slice(7), v);
  };
  const get = (f: Field): string => (f === 'prompt' ? prompt : f === 'answer' ? answer : f === 'source' ? source : choices.get(f.slice(7))) ?? '';
  for (const raw of lines) {
    const line = raw.trimEnd();
    let m: RegExpExecArray | null;
    if ((m = /^q: ?(.*)$/i.exec(line))) set((current = 'prompt'), m[1] ?? '');
    else if ((m = /^a: ?(.*)$/i.exec(line))) set((current = 'answer'), m[1] ?? '');
    else if ((m = /^([a-d])[).] ?(.*)$/i.exec(line))) set((current = `choice:${(m[1] ?? '').toUpperCase()}`), m[2] ?? '');
    else if ((m = /^correct: ?(.*)$/i.exec(line))) {
      correct = (m[1] ?? '').trim().toUpperCase();
      current = null;
    } else if ((m = /^source: ?(.*)$/i.exec(line))) set((current = 'source'), m[1] ?? '');
    else if (line.trim() && current) set(current, `${get(current)}\n${line}`);
  }
  const q = (prompt ?? '').trim();
  const src = (source ?? '').trim();
  if (!q || !src) return null;
  if (cardType === 'flashcard') {
    const a = (answer ?? '').trim();
    return a ? { cardType, prompt: q, answer: a, choices: [], answerIndex: -1, source: src } : null;
  }
  const letters = [...choices.keys()];
  const answerIndex = correct === null ? -1 : letters.indexOf(correct);
  if (letters.length < 2 || answerIndex < 0) return null;
  const texts = [...choices.values()].map((t) => t.trim());
  return { cardType, prompt: q, answer: texts[answerIndex] ?? '', choices: texts, answerIndex, source: src };
}

/** Reads the model's answer: its title line and every well-formed card; other blocks are dropped. */
export function parseDeck(text: string, cardType: CardType): { title: string; cards: GeneratedCard[] } {
  const lines = text.split(/\r?\n/).filter((l) => !/^\s*(```|~~~)/.test(l));
  const titleLine = lines.find((l) => /^title:/i.test(l.trim()));
  const title = titleLine ? titleLine.trim().slice('title:'.length).trim() : '';
  const blocks: string[][] = [[]];
  for (const line of lines) {
    if (/^-{3,}$/.test(line.trim())) blocks.push([]);
    else blocks[blocks.length - 1]?.push(line);
  }
  const cards = blocks.map((b) => parseBlock(b, cardType)).filter((c): c is GeneratedCard => c !== null);
  return { title, cards };
}

export interface GenerateDeckOptions {
  cardType: CardType;
  difficulty: Difficulty;
  count: CardCount;
  source: string;
  focus?: string;
  ctxSize?: number;
  sourcePath: string;
  fallbackTitle: string;
  titleOverride?: string;
  /** The chat stream; the doorway's by default. */
  chat?: (o: ChatOptions) => Promise<void>;
  /** Stores the deck; the study command by default. */
  create?: (payload: DeckCreatePayload) => Promise<number>;
}

export interface GeneratedDeck {
  deckId: number;
  aidType: CardType;
  title: string;
}

async function ask(chat: (o: ChatOptions) => Promise<void>, messages: ChatMsg[], maxTokens: number, ctxSize?: number): Promise<string> {
  let text = '';
  await chat({ messages, thinking: false, maxTokens, ...(ctxSize !== undefined ? { ctxSize } : {}), onToken: (piece) => (text += piece) });
  return text;
}

/**
 * Asks the model for a deck, once more when nothing usable came back, and stores it. A failed
 * model call rejects with the engine's message and stores nothing.
 */
export async function generateDeck(o: GenerateDeckOptions): Promise<GeneratedDeck> {
  const chat = o.chat ?? streamChat;
  const create = o.create ?? study.create;
  const maxTokens = countRange(o.count)[1] * TOKENS_PER_CARD;
  const messages: ChatMsg[] = [
    { role: 'system', content: deckSystemPrompt(o.cardType, o.difficulty, o.count) },
    { role: 'user', content: deckUserMessage(o.source, o.focus) },
  ];
  const first = await ask(chat, messages, maxTokens, o.ctxSize);
  let parsed = parseDeck(first, o.cardType);
  if (!parsed.cards.length) {
    const retry: ChatMsg[] = [...messages, { role: 'assistant', content: first }, { role: 'user', content: RETRY_MESSAGE }];
    parsed = parseDeck(await ask(chat, retry, maxTokens, o.ctxSize), o.cardType);
  }
  if (!parsed.cards.length) throw new Error(NO_CARDS_MESSAGE);
  const title = o.titleOverride?.trim() || parsed.title || o.fallbackTitle;
  const deckType: CardType = o.cardType === 'mcq' ? 'mcq' : 'flashcard';
  const deckId = await create({
    title,
    sourcePath: o.sourcePath,
    sourceKind: 'note',
    sourceHash: fnv1a32(o.source).toString(16),
    deckType,
    cards: parsed.cards.map((c) => ({
      cardType: c.cardType,
      prompt: c.prompt,
      answer: c.answer,
      choices: c.cardType === 'mcq' ? JSON.stringify(c.choices) : null,
      sourceExcerpt: c.source,
    })),
  });
  return { deckId, aidType: o.cardType, title };
}
