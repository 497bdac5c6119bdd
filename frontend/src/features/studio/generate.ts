// One Studio generation: fit the sources into one prompt (through per-note summaries when a folder
// is too large), ask the model once, and repair what it wrote.
import { chunkNote, runUnits, type Generate } from '../ai';
import { noteTitle } from '../../base/model';
import { generatorFor, SUMMARY_PROMPT, systemPrompt, type GeneratorKind } from './generators';
import { checkPracticeExam, cleanCitations, CUT_SHORT_NOTICE, isUsable, UNUSABLE_MESSAGE, unwrapDocumentFence } from './repair';
import { mindmapOutline, repairPrompt, REPAIR_MAX_TOKENS, stripDiagramFences, styleMindmap, validateWithMermaid } from './mindmap';

export const SOURCE_BUDGET = 8000;
export const SUMMARY_TOTAL_BUDGET = 20000;
export const SUMMARY_MAX_TOKENS = 400;

export interface Source {
  path: string;
  text: string;
}

export interface CustomSpec {
  label: string;
  prompt: string;
  kind: GeneratorKind;
  maxTokens: number;
  minChars?: number;
}

export interface GenerationOptions {
  onProgress?: (done: number, total: number) => void;
  onSourceTruncated?: (percent: number) => void;
  signal?: AbortSignal;
  validate?: (diagram: string) => Promise<void>;
  promptOverride?: string;
  custom?: CustomSpec;
}

export interface GenerationResult {
  body: string;
  usedPaths: string[];
  fallback: boolean;
  excludedCount: number;
  sourceUsedPercent: number | null;
  truncated: boolean;
}

export interface SourceContext {
  context: string;
  usedPaths: string[];
  truncated: boolean;
  /** Share of the sources' text that made it in, when some was left out. */
  percent: number | null;
}

export const usedShare = (used: number, total: number) => Math.min(100, Math.max(1, Math.floor((used / Math.max(1, total)) * 100)));

/**
 * Fits the sources into one budget directly: one note by its start, several by whole chunks in
 * order. Null when some note of several got no chunk (the caller summarises instead).
 */
export function directContext(sources: Source[], budget = SOURCE_BUDGET): SourceContext | null {
  const total = sources.reduce((n, s) => n + s.text.length, 0);
  if (sources.length === 1) {
    const s = sources[0]!;
    const context = s.text.slice(0, budget);
    const truncated = context.length < s.text.length;
    return { context, usedPaths: [s.path], truncated, percent: truncated ? usedShare(context.length, total) : null };
  }
  const blocks: string[] = [];
  const used: string[] = [];
  let left = budget;
  let truncated = false;
  outer: for (const s of sources) {
    const chunks = chunkNote(s.text);
    for (let i = 0; i < chunks.length; i++) {
      const text = chunks[i]!.text;
      const piece = i === 0 ? `## ${noteTitle(s.path)}\n\n${text}` : text;
      const cost = piece.length + (blocks.length ? 2 : 0);
      if (cost > left) {
        truncated = true;
        break outer;
      }
      left -= cost;
      blocks.push(piece);
      if (i === 0) used.push(s.path);
    }
  }
  if (used.length < sources.length) return null;
  const context = blocks.join('\n\n');
  return { context, usedPaths: used, truncated, percent: truncated ? usedShare(context.length, total) : null };
}

/** Large folders: one short summary per note, kept in order while they fit the overall cap. */
export async function summaryContext(
  sources: Source[],
  chat: Generate,
  signal: AbortSignal | undefined,
  onProgress?: (done: number, total: number) => void,
): Promise<{ context: string; usedPaths: string[]; excludedCount: number } | null> {
  const units = sources.map((s) => ({ system: SUMMARY_PROMPT, user: s.text.slice(0, SOURCE_BUDGET) }));
  const summaries = await runUnits(units, chat, SUMMARY_MAX_TOKENS, signal, { onProgress });
  if (!summaries) return null;
  const blocks: string[] = [];
  const used: string[] = [];
  let size = 0;
  for (let i = 0; i < sources.length; i++) {
    const source = sources[i]!;
    const block = `## ${noteTitle(source.path)}\n\n${(summaries[i] ?? '').trim()}`;
    const cost = block.length + (blocks.length ? 2 : 0);
    if (size + cost > SUMMARY_TOTAL_BUDGET) break;
    size += cost;
    blocks.push(block);
    used.push(source.path);
  }
  return { context: blocks.join('\n\n'), usedPaths: used, excludedCount: sources.length - used.length };
}

/** The mind map's own path: unwrap, check, one repair, colour; an outline when it stays broken. */
async function finishMindmap(text: string, chat: Generate, validate: (d: string) => Promise<void>, signal: AbortSignal | undefined): Promise<{ body: string; fallback: boolean } | null> {
  let diagram = stripDiagramFences(text);
  let error: unknown = null;
  try {
    await validate(diagram);
    return { body: '```mermaid\n' + styleMindmap(diagram) + '\n```', fallback: false };
  } catch (e) {
    error = e;
  }
  const message = error instanceof Error ? error.message : String(error);
  const repaired = await chat({ system: '', user: repairPrompt(diagram, message), maxTokens: REPAIR_MAX_TOKENS, signal });
  if (signal?.aborted) return null;
  const fixed = stripDiagramFences(repaired);
  try {
    await validate(fixed);
    return { body: '```mermaid\n' + styleMindmap(fixed) + '\n```', fallback: false };
  } catch (e) {
    console.error('Mind map could not be drawn after a repair:', e);
    // The repaired text may be worse than the first answer; the outline is built from whichever yields one.
    diagram = mindmapOutline(fixed) ? fixed : diagram;
    return { body: mindmapOutline(diagram) || diagram, fallback: true };
  }
}

export async function runGeneration(type: string, sources: Source[], chat: Generate, o: GenerationOptions = {}): Promise<GenerationResult | null> {
  if (type === 'custom' && !o.custom) throw new Error('runGeneration: type "custom" requires a custom spec');
  const spec = type === 'custom' ? o.custom! : generatorFor(type);
  const signal = o.signal;
  if (signal?.aborted) return null;

  let context: string;
  let usedPaths: string[];
  let excludedCount = 0;
  let percent: number | null = null;
  const direct = directContext(sources);
  if (direct) {
    ({ context, usedPaths } = direct);
    percent = direct.percent;
    if (percent !== null) o.onSourceTruncated?.(percent);
  } else {
    const summarised = await summaryContext(sources, chat, signal, o.onProgress);
    if (!summarised) return null;
    ({ context, usedPaths, excludedCount } = summarised);
  }

  let finish = '';
  const text = await chat({
    system: systemPrompt(o.promptOverride ?? spec.prompt, sources.length),
    user: context,
    maxTokens: spec.maxTokens,
    onFinish: (reason) => (finish = reason),
    signal,
  });
  if (signal?.aborted) return null;
  const cutShort = finish === 'length';
  const withNotice = (body: string) => (cutShort ? `${body}\n\n${CUT_SHORT_NOTICE}` : body);

  if (spec.kind === 'mindmap') {
    const map = await finishMindmap(text, chat, o.validate ?? validateWithMermaid, signal);
    if (!map) return null;
    return { body: withNotice(map.body), usedPaths, fallback: map.fallback, excludedCount, sourceUsedPercent: percent, truncated: cutShort };
  }

  const minChars = 'minChars' in spec ? spec.minChars : undefined;
  if (!isUsable(text, minChars)) throw new Error(UNUSABLE_MESSAGE);
  let body = unwrapDocumentFence(text);
  body = cleanCitations(body, type === 'faq');
  if (type === 'practiceExam') body = checkPracticeExam(body);
  return { body: withNotice(body), usedPaths, fallback: false, excludedCount, sourceUsedPercent: percent, truncated: cutShort };
}
