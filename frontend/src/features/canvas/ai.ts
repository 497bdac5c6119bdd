// AI cards on a canvas: a card written from the selected cards, or one card expanded into several,
// both through the Studio's generation run.
import type { Generate } from '../ai';
import { runGeneration, type CustomSpec, type Source } from '../studio/generate';
import type { CanvasEdge, CanvasNode } from '../../base/canvas/format';
import { expandPlacement, isMarkdownFile, readExpandReply, SIZES } from '../../base/canvas/geometry';

export const NO_ENGINE = 'The AI engine is not ready. Download or select a model in Studio first.';
export const NO_SOURCE_TEXT = 'The selected cards have no readable text to work from.';
export const CARD_FAILED = 'The card could not be generated.';
export const NOTHING_TO_EXPAND = 'This card has no readable text to expand from.';
export const NO_USABLE_CARDS = 'The model did not return usable cards. Try again.';
export const CARDS_FAILED = 'The cards could not be generated.';
export const EXPAND_COUNT = 3;
export const AI_CARD_GAP = 60;

export const skippedMessage = (n: number) => `${n} selected card(s) had no readable text and were not used.`;

export function cardSpec(task: string): CustomSpec {
  return {
    label: 'Canvas card',
    kind: 'markdown',
    maxTokens: 1200,
    minChars: 20,
    prompt: `You are writing one concise markdown card for a visual canvas. Answer using ONLY the provided source cards; say so plainly if they are insufficient. No preamble, no closing remarks, markdown body only.\n\nTask: ${task}`,
  };
}

export function expandSpec(n = EXPAND_COUNT): CustomSpec {
  return {
    label: 'Canvas expand',
    kind: 'markdown',
    maxTokens: 1000,
    minChars: 20,
    prompt: `You expand one idea card into ${n} related idea cards. Respond with ONLY a JSON array, no code fence, no prose: [{"title": "...", "text": "..."}] with exactly ${n} items. Each text is 1-3 sentences of markdown grounded in the source card.`,
  };
}

/** The readable text of the cards: text cards and Markdown file cards; the rest is counted as skipped. */
export async function cardSources(selected: readonly CanvasNode[], readNote: (file: string) => Promise<string>): Promise<{ sources: Source[]; skipped: number }> {
  const sources: Source[] = [];
  let skipped = 0;
  for (const n of selected) {
    let text = '';
    if (n.type === 'text') text = n.text ?? '';
    else if (n.type === 'file' && n.file && isMarkdownFile(n.file)) text = await readNote(n.file).catch(() => '');
    if (text.trim()) sources.push({ path: `card:${n.id}`, text });
    else skipped++;
  }
  return { sources, skipped };
}

export interface AiRecord {
  model: string;
  prompt: string;
  sourceNodeIds: string[];
  generatedAt: number;
  kind?: 'expand';
}

/** One new card written from the selected cards, placed right of them; null when stopped. */
export async function generateCard(
  selected: readonly CanvasNode[],
  task: string,
  chat: Generate,
  o: { model: string; now: () => number; readNote: (file: string) => Promise<string>; signal?: AbortSignal },
): Promise<{ x: number; y: number; text: string; record: AiRecord; skipped: number } | null> {
  const { sources, skipped } = await cardSources(selected, o.readNote);
  if (!sources.length) throw new Error(NO_SOURCE_TEXT);
  const result = await runGeneration('custom', sources, chat, { custom: cardSpec(task), signal: o.signal });
  if (!result) return null;
  return {
    x: Math.max(...selected.map((n) => n.x + n.width)) + AI_CARD_GAP,
    y: Math.min(...selected.map((n) => n.y)),
    text: result.body,
    record: { model: o.model, prompt: task, sourceNodeIds: selected.map((n) => n.id), generatedAt: o.now() },
    skipped,
  };
}

/** Related cards beside one card, each connected from it; null when stopped. */
export async function expandCard(
  source: CanvasNode,
  chat: Generate,
  o: { model: string; now: () => number; readNote: (file: string) => Promise<string>; signal?: AbortSignal; newId: () => string },
): Promise<{ nodes: CanvasNode[]; edges: Omit<CanvasEdge, 'id'>[] } | null> {
  const { sources } = await cardSources([source], o.readNote);
  if (!sources.length) throw new Error(NOTHING_TO_EXPAND);
  const result = await runGeneration('custom', sources, chat, { custom: expandSpec(), signal: o.signal });
  if (!result) return null;
  const cards = readExpandReply(result.body);
  if (!cards.length) throw new Error(NO_USABLE_CARDS);
  const at = expandPlacement(source, cards.length);
  const generatedAt = o.now();
  const nodes: CanvasNode[] = cards.map((c, i) => ({
    id: o.newId(),
    type: 'text',
    x: Math.round(at[i]!.x),
    y: Math.round(at[i]!.y),
    ...SIZES.ai,
    text: `## ${c.title}\n\n${c.text.trim()}`,
    vellumly: { ai: { model: o.model, prompt: `Expand: ${c.title}`, sourceNodeIds: [source.id], generatedAt, kind: 'expand' } },
  }));
  const edges = nodes.map((n) => ({ fromNode: source.id, fromSide: 'right', toNode: n.id, toSide: 'left' }));
  return { nodes, edges };
}
