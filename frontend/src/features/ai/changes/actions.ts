// File actions the assistant proposes in agent mode: fenced JSON objects the user reviews and
// applies. This module parses and checks them; nothing here touches a file.

export type NoteVerb = 'createNote' | 'appendToNote' | 'editNote';
export type CanvasVerb = 'createCanvas' | 'addToCanvas';
export type Verb = NoteVerb | CanvasVerb;

export interface ActionCard {
  title: string;
  text: string;
}
export interface ActionEdge {
  from: number;
  to: number;
  label?: string;
}

export type AgentAction =
  | { verb: 'createNote' | 'appendToNote'; path: string; content: string }
  | { verb: 'editNote'; path: string; edits: string }
  | { verb: 'addToCanvas'; path: string; cards: ActionCard[] }
  | { verb: 'createCanvas'; path: string; cards: ActionCard[]; edges: ActionEdge[] };

export const MAX_ACTIONS = 10;
export const MAX_PATH_CHARS = 512;
export const MAX_TEXT_BYTES = 65536;
export const MAX_CARDS = 100;
export const MAX_EDGES = 100;
const QUOTE_CUT = 64;

export const ACTION_INFO = 'vellumly-action';

export const AGENT_INSTRUCTIONS = [
  'You can additionally propose file actions the user reviews and applies. When the user asks you to save, organize, or build something in their notes, emit one fenced block per action, language tag vellumly-action, containing ONLY one strict JSON object:',
  '```vellumly-action',
  '{ "verb": "createNote", "path": "folder/Name.md", "content": "markdown body" }',
  '```',
  'Verbs: createNote {path, content} makes a NEW markdown note (fails if the path exists); appendToNote {path, content} adds a section to the END of a note (creates it if missing); editNote {path, edits} changes part of an EXISTING note in place; createCanvas {path, cards: [{title, text}], edges: [{from, to, label}]} makes a NEW .canvas board from cards, with optional edges using card indices; addToCanvas {path, cards: [{title, text}]} adds cards to a canvas board (creates it if missing).',
  'Choosing the verb for a note that ALREADY EXISTS: any change to its existing text (rewording, fixing, restructuring, replacing or removing anything), including the note that is open right now, MUST use editNote. Never use createNote for a path that already exists. Use appendToNote only for pure additions at the end that leave every existing line untouched.',
  'editNote MUST be emitted as a vellumly-action JSON object exactly like every other verb, never as a bare SEARCH/REPLACE block on its own. Put the SEARCH/REPLACE blocks inside "edits" as one JSON string, with every newline escaped as \\n:',
  '```vellumly-action',
  '{ "verb": "editNote", "path": "folder/Name.md", "edits": "<<<<<<< SEARCH\\nthe exact existing text to find\\n=======\\nthe text to replace it with\\n>>>>>>> REPLACE" }',
  '```',
  'The shape inside the edits string of a vellumly-action editNote object is one or more SEARCH/REPLACE blocks, back to back, each in this exact form:',
  '<<<<<<< SEARCH',
  'the exact existing text to find',
  '=======',
  'the text to replace it with',
  '>>>>>>> REPLACE',
  'Each SEARCH block must match existing note text exactly (copy it verbatim, including indentation); an edit whose SEARCH text cannot be found is refused rather than applied. For several changes to one note, put several blocks in one edits string. When the user asks only to change a note, the whole reply is that single editNote block, with no prose first.',
  'Rules: paths are workspace-relative with forward slashes (notes end in .md, boards in .canvas); at most 10 actions per reply; you cannot delete, rename, or move anything; editNote changes a note in place and the user reviews every hunk before anything is written; keep prose outside the blocks; answer plain questions with plain answers and no blocks.',
  'Format: the ONLY way to propose an action is the fenced block shown above, and the fence info tag MUST be exactly vellumly-action. Never use json, yaml or bare fences for actions, never use native tool-call or function-call syntax, and never emit special tokens. The user must review and apply every action, so never claim you have created, added, or changed anything; say only that you are proposing it.',
].join('\n');

export type Validation = { ok: true; action: AgentAction } | { ok: false; reason: string };

const encoder = new TextEncoder();
const bytes = (s: string): number => encoder.encode(s).length;
const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const quoted = (s: string): string => `"${s.length > QUOTE_CUT ? `${s.slice(0, QUOTE_CUT)}...` : s}"`;
const NOTE_VERBS = new Set<string>(['createNote', 'appendToNote', 'editNote']);
const VERBS = new Set<string>([...NOTE_VERBS, 'createCanvas', 'addToCanvas']);

/** The first reason a path is refused, or null. */
export function pathProblem(path: unknown, extension: string): string | null {
  if (typeof path !== 'string' || path.trim() === '') return 'missing path';
  const problem = (() => {
    if (path.length > MAX_PATH_CHARS) return `is longer than ${MAX_PATH_CHARS} characters`;
    if (path.includes('\\')) return 'must use forward slashes';
    if (path.includes(':')) return 'must not contain a colon';
    if (path.startsWith('/')) return 'must be workspace-relative';
    if (path.split('/').some((s) => s === '..' || s === '.' || s === '')) return 'must not traverse upward';
    if (!path.toLowerCase().endsWith(extension)) return `must end with ${extension}`;
    const last = path.slice(path.lastIndexOf('/') + 1);
    if (last.trim().toLowerCase() === extension) return 'is missing a file name';
    return null;
  })();
  return problem === null ? null : `path ${quoted(path)} ${problem}`;
}

function textField(value: unknown, name: 'content' | 'edits'): string | { reason: string } {
  if (typeof value !== 'string' || value.trim() === '') return { reason: `missing ${name}` };
  if (bytes(value) > MAX_TEXT_BYTES) return { reason: `${name} is larger than 64 KB` };
  return value;
}

const TOO_LARGE = 'cards are larger than 64 KB in total';

function cardsField(value: unknown): { cards: ActionCard[]; total: number } | { reason: string } {
  if (!Array.isArray(value) || value.length === 0) return { reason: 'missing cards' };
  if (value.length > MAX_CARDS) return { reason: `more than ${MAX_CARDS} cards` };
  const cards: ActionCard[] = [];
  let total = 0;
  for (const c of value) {
    if (!isObject(c)) return { reason: 'malformed card' };
    if (typeof c.title !== 'string' || typeof c.text !== 'string') return { reason: 'card title and text must be strings' };
    if (c.title.trim() === '' && c.text.trim() === '') return { reason: 'empty card' };
    cards.push({ title: c.title, text: c.text });
    total += bytes(c.title) + bytes(c.text);
  }
  return { cards, total };
}

function edgesField(value: unknown, cardCount: number): { edges: ActionEdge[]; labels: number } | { reason: string } {
  if (value === undefined) return { edges: [], labels: 0 };
  if (!Array.isArray(value)) return { reason: 'malformed edges' };
  if (value.length > MAX_EDGES) return { reason: `more than ${MAX_EDGES} edges` };
  const edges: ActionEdge[] = [];
  let labels = 0;
  const index = (v: unknown) => Number.isInteger(v) && (v as number) >= 0 && (v as number) < cardCount;
  for (const e of value) {
    if (!isObject(e)) return { reason: 'malformed edge' };
    if (!index(e.from) || !index(e.to)) return { reason: 'edge points at a card index that does not exist' };
    if (e.label !== undefined && typeof e.label !== 'string') return { reason: 'edge label must be a string' };
    const edge: ActionEdge = { from: e.from as number, to: e.to as number };
    if (typeof e.label === 'string') {
      edge.label = e.label;
      labels += bytes(e.label);
    }
    edges.push(edge);
  }
  return { edges, labels };
}

export function validateAction(value: unknown): Validation {
  if (!isObject(value)) return { ok: false, reason: 'not a JSON object' };
  const verb = value.verb;
  if (typeof verb !== 'string' || !VERBS.has(verb)) return { ok: false, reason: `unknown verb ${quoted(String(verb))}` };
  const pathReason = pathProblem(value.path, NOTE_VERBS.has(verb) ? '.md' : '.canvas');
  if (pathReason) return { ok: false, reason: pathReason };
  const path = value.path as string;
  if (verb === 'createNote' || verb === 'appendToNote' || verb === 'editNote') {
    const name = verb === 'editNote' ? 'edits' : 'content';
    const text = textField(value[name], name);
    if (typeof text !== 'string') return { ok: false, reason: text.reason };
    return { ok: true, action: verb === 'editNote' ? { verb, path, edits: text } : { verb, path, content: text } };
  }
  const cards = cardsField(value.cards);
  if ('reason' in cards) return { ok: false, reason: cards.reason };
  if (verb === 'addToCanvas') {
    if (cards.total > MAX_TEXT_BYTES) return { ok: false, reason: TOO_LARGE };
    return { ok: true, action: { verb, path, cards: cards.cards } };
  }
  const edges = edgesField(value.edges, cards.cards.length);
  if ('reason' in edges) return { ok: false, reason: edges.reason };
  if (cards.total + edges.labels > MAX_TEXT_BYTES) return { ok: false, reason: TOO_LARGE };
  return { ok: true, action: { verb: 'createCanvas', path, cards: cards.cards, edges: edges.edges } };
}

const OPEN_FENCE = /^ {0,3}(`{3,}|~{3,})(.*)$/;

export interface ParsedActions {
  actions: AgentAction[];
  stripped: string;
  invalid: string[];
}

export function parseActionBlocks(answer: string): ParsedActions {
  const lines = answer.split('\n');
  const actions: AgentAction[] = [];
  const invalid: string[] = [];
  const taken: Array<[number, number]> = [];
  for (let i = 0; i < lines.length; i++) {
    const open = OPEN_FENCE.exec(lines[i]!);
    if (!open) continue;
    const fence = open[1]!;
    const closer = new RegExp(`^ {0,3}${fence[0] === '`' ? '`' : '~'}{${fence.length},}\\s*$`);
    let end = i + 1;
    while (end < lines.length && !closer.test(lines[end]!)) end++;
    const isAction = fence === '```' && open[2]!.trim() === ACTION_INFO;
    if (isAction) {
      let parsed: unknown;
      let json = true;
      try {
        parsed = JSON.parse(lines.slice(i + 1, end).join('\n'));
      } catch {
        json = false;
      }
      const result: Validation = json ? validateAction(parsed) : { ok: false, reason: 'block is not valid JSON' };
      if (!result.ok) invalid.push(result.reason);
      else if (actions.length >= MAX_ACTIONS) invalid.push(`more than ${MAX_ACTIONS} actions in one message`);
      else {
        actions.push(result.action);
        taken.push([i, Math.min(end, lines.length - 1)]);
      }
    }
    i = end;
  }
  return { actions, invalid, stripped: stripBlocks(lines, taken) };
}

const MARKER = Symbol('action');

/** Each accepted block becomes one marker; a run of markers and blank lines collapses to one blank line, or nothing. */
function stripBlocks(lines: string[], taken: Array<[number, number]>): string {
  const marked: Array<string | typeof MARKER> = [];
  let at = 0;
  for (const [from, to] of taken) {
    marked.push(...lines.slice(at, from), MARKER);
    at = to + 1;
  }
  marked.push(...lines.slice(at));
  const out: string[] = [];
  for (let i = 0; i < marked.length; ) {
    const item = marked[i]!;
    if (item !== MARKER && item.trim() !== '') {
      out.push(item);
      i++;
      continue;
    }
    let j = i;
    let hasMarker = false;
    let hasBlank = false;
    while (j < marked.length && (marked[j] === MARKER || (marked[j] as string).trim() === '')) {
      if (marked[j] === MARKER) hasMarker = true;
      else hasBlank = true;
      j++;
    }
    if (!hasMarker) out.push(...(marked.slice(i, j) as string[]));
    else if (hasBlank) out.push('');
    i = j;
  }
  return out.join('\n');
}

export function actionTitle(action: AgentAction): string {
  switch (action.verb) {
    case 'createNote':
      return `Create note ${action.path}`;
    case 'appendToNote':
      return `Add to note ${action.path}`;
    case 'editNote':
      return `Edit note ${action.path}`;
    case 'createCanvas':
      return `Create canvas ${action.path}`;
    case 'addToCanvas':
      return `Add cards to canvas ${action.path}`;
  }
}
