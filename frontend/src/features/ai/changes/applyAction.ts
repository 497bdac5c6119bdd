// Carrying out one reviewed agent action through the file and window operations the application
// root hands over. Every write to a file the assistant names goes through exclusive creation or a
// guarded rewrite, so a file that appeared or changed meanwhile is never overwritten blindly.
import { errorText } from '../../../base/bridge';
import { parse_canvas, serialize_canvas, type CanvasDoc, type CanvasEdge } from '../../../base/canvas/format';
import { agentCardNodes } from '../../../base/canvas/geometry';
import type { ActionCard, AgentAction } from './actions';
import { parseEditBlocks } from './editBlocks';
import { applyHunks, matchEditBlocks } from './match';

export interface AgentFileOps {
  /** The absolute path of a workspace-relative one; throws the refusal text. */
  resolve(path: string): Promise<string>;
  exists(path: string): Promise<boolean>;
  read(path: string): Promise<string>;
  /** Creates the file (and its folders) with `text`; false when it already exists. */
  create(path: string, text: string): Promise<boolean>;
  /** Rewrites an existing file from its current text; `change` may run twice after a conflict. */
  update(path: string, change: (old: string) => string): Promise<string>;
}

export interface AgentUiOps {
  open(path: string): Promise<void>;
  isOpenTab(path: string): boolean;
  isDirtyNote(path: string): boolean;
  refreshOpenNote(path: string, text: string): void;
  applyToOpenNote(path: string, text: string, label: string): Promise<'applied' | 'queued' | null>;
  /** Absent where the window cannot show a review. */
  reviewEditInNote?(path: string, fullText: string, label: string): Promise<boolean>;
  isActiveCanvas(path: string): boolean;
  addToActiveCanvas(path: string, cards: ActionCard[]): boolean;
  resolveOpenCanvasPath(path: string): string | null;
}

export type ApplyResult = { ok: true } | { ok: false; reason: string };

export const REWROTE_LABEL = 'The assistant rewrote this note';
export const ADDED_LABEL = 'The assistant added a section';
export const EDITED_LABEL = 'The assistant edited this note';
const SNIPPET_CUT = 80;

const snippet = (search: string): string => {
  const flat = search.replace(/\s+/g, ' ').trim();
  return `"${flat.length > SNIPPET_CUT ? `${flat.slice(0, SNIPPET_CUT)}...` : flat}"`;
};

/** A note with a section added at its end. */
export function appendSection(note: string, content: string): string {
  const body = note.replace(/\n+$/, '');
  const added = content.replace(/\n+$/, '');
  return body.trim() === '' ? `${added}\n` : `${body}\n\n${added}\n`;
}

/** Trimmed card texts, as they are shown under their title. */
const cardTexts = (cards: ActionCard[]): ActionCard[] => cards.map((c) => ({ title: c.title, text: c.title.trim() ? c.text.trim() : c.text }));

export function newCanvasDoc(cards: ActionCard[], edges: { from: number; to: number; label?: string }[]): CanvasDoc {
  const nodes = agentCardNodes([], cardTexts(cards));
  const canvasEdges: CanvasEdge[] = edges.map((e, i) => {
    const edge: CanvasEdge = { id: `agent-edge-${i + 1}`, fromNode: nodes[e.from]!.id, toNode: nodes[e.to]!.id };
    if (e.label !== undefined) edge.label = e.label;
    return edge;
  });
  return { nodes, edges: canvasEdges };
}

/** The canvas text with the cards added below what it holds; throws the reader's or writer's message. */
export function addCardsToCanvasText(text: string, cards: ActionCard[]): string {
  const parsed = parse_canvas(text);
  if (!parsed.ok) throw new Error(parsed.error.message);
  const doc = parsed.doc;
  doc.nodes = [...doc.nodes, ...agentCardNodes(doc.nodes, cardTexts(cards))];
  return serialized(doc);
}

function serialized(doc: CanvasDoc): string {
  const out = serialize_canvas(doc);
  if (!out.ok) throw new Error(out.message);
  return out.text;
}

async function openQuietly(ui: AgentUiOps, path: string): Promise<void> {
  // The file is written; a tab that fails to open must not turn the action into a failure.
  await ui.open(path).catch((e) => console.error('Opening the written file failed:', e));
}

const fail = (reason: string): ApplyResult => ({ ok: false, reason });

async function createNote(a: { path: string; content: string }, abs: string, files: AgentFileOps, ui: AgentUiOps): Promise<ApplyResult> {
  if (!(await files.exists(abs)) && (await files.create(abs, a.content))) {
    await openQuietly(ui, abs);
    return { ok: true };
  }
  if (!ui.reviewEditInNote) return fail(`${a.path} already exists.`);
  if (!(await ui.reviewEditInNote(abs, a.content, REWROTE_LABEL))) return fail(`Could not open ${a.path} to review the change.`);
  return { ok: true };
}

async function appendToNote(a: { path: string; content: string }, abs: string, files: AgentFileOps, ui: AgentUiOps): Promise<ApplyResult> {
  if (!(await files.exists(abs)) && (await files.create(abs, a.content))) {
    await openQuietly(ui, abs);
    return { ok: true };
  }
  if ((await ui.applyToOpenNote(abs, a.content, ADDED_LABEL)) !== null) return { ok: true };
  if (ui.isDirtyNote(abs)) return fail(`${a.path} has unsaved changes. Save or close it first.`);
  const text = await files.update(abs, (old) => appendSection(old, a.content));
  ui.refreshOpenNote(abs, text);
  return { ok: true };
}

async function editNote(a: { path: string; edits: string }, abs: string, files: AgentFileOps, ui: AgentUiOps): Promise<ApplyResult> {
  if (!(await files.exists(abs))) return fail(`${a.path} does not exist.`);
  const blocks = parseEditBlocks(a.edits);
  if (blocks.length === 0) return fail(`No SEARCH/REPLACE edit blocks were found for ${a.path}.`);
  const note = await files.read(abs);
  const hunks = matchEditBlocks(note, blocks);
  const lost = hunks.find((h) => !h.matched);
  if (lost) return fail(`Could not locate the text to edit in ${a.path}: ${snippet(lost.search)}`);
  const unsure = hunks.find((h) => h.ambiguous || h.overlaps);
  if (unsure) {
    return fail(
      `The text to edit in ${a.path} is ambiguous (appears more than once) or overlaps another edit; make the SEARCH blocks unique: ${snippet(unsure.search)}`,
    );
  }
  if (!ui.reviewEditInNote) return fail('Editing a note in place is not available here.');
  if (!(await ui.reviewEditInNote(abs, applyHunks(note, hunks), EDITED_LABEL))) return fail(`Could not open ${a.path} to review the edit.`);
  return { ok: true };
}

async function createCanvas(a: Extract<AgentAction, { verb: 'createCanvas' }>, abs: string, files: AgentFileOps, ui: AgentUiOps): Promise<ApplyResult> {
  const exists = `${a.path} already exists.`;
  if (await files.exists(abs)) return fail(exists);
  if (!(await files.create(abs, serialized(newCanvasDoc(a.cards, a.edges))))) return fail(exists);
  await openQuietly(ui, abs);
  return { ok: true };
}

async function addToCanvas(a: Extract<AgentAction, { verb: 'addToCanvas' }>, abs: string, files: AgentFileOps, ui: AgentUiOps): Promise<ApplyResult> {
  const target = ui.resolveOpenCanvasPath(a.path) ?? abs;
  if (ui.isActiveCanvas(target) && ui.addToActiveCanvas(target, cardTexts(a.cards))) return { ok: true };
  if (ui.isOpenTab(target)) return fail(`${a.path} is open. Close the canvas first.`);
  if (!(await files.exists(target)) && (await files.create(target, serialized(newCanvasDoc(a.cards, []))))) {
    await openQuietly(ui, target);
    return { ok: true };
  }
  await files.update(target, (old) => addCardsToCanvasText(old, a.cards));
  return { ok: true };
}

export async function applyAgentAction(action: AgentAction, files: AgentFileOps, ui: AgentUiOps): Promise<ApplyResult> {
  try {
    let abs: string;
    try {
      abs = await files.resolve(action.path);
    } catch (e) {
      return fail(errorText(e) || 'The action could not be applied.');
    }
    switch (action.verb) {
      case 'createNote':
        return await createNote(action, abs, files, ui);
      case 'appendToNote':
        return await appendToNote(action, abs, files, ui);
      case 'editNote':
        return await editNote(action, abs, files, ui);
      case 'createCanvas':
        return await createCanvas(action, abs, files, ui);
      case 'addToCanvas':
        return await addToCanvas(action, abs, files, ui);
    }
  } catch (e) {
    return fail(errorText(e) || 'The action could not be applied.');
  }
}
