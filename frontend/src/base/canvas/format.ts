// The ".canvas" file: one JSON object with "nodes" and "edges". Keys we do not know stay where they
// were and are written back unchanged, so a canvas made elsewhere survives a round trip.

export const CANVAS_MAX_BYTES = 5 * 1024 * 1024;
export const EMPTY_CANVAS_TEXT = '{"nodes":[],"edges":[]}\n';

export type CanvasNodeType = 'text' | 'file' | 'link' | 'group';
export type Side = 'top' | 'right' | 'bottom' | 'left';
export const SIDES: readonly Side[] = ['top', 'right', 'bottom', 'left'];

export interface AiRecord {
  model: string;
  prompt: string;
  sourceNodeIds: string[];
  generatedAt: number;
  kind?: 'expand';
}

export interface CanvasNode {
  id: string;
  type: CanvasNodeType;
  x: number;
  y: number;
  width: number;
  height: number;
  color?: string;
  text?: string;
  file?: string;
  subpath?: string;
  url?: string;
  label?: string;
  vellumly?: { ai?: AiRecord };
  [key: string]: unknown;
}

export interface CanvasEdge {
  id: string;
  fromNode: string;
  toNode: string;
  fromSide?: string;
  toSide?: string;
  label?: string;
  color?: string;
  [key: string]: unknown;
}

/** The whole file; other top-level keys ride along in `[key]`. */
export interface CanvasDoc {
  nodes: CanvasNode[];
  edges: CanvasEdge[];
  [key: string]: unknown;
}

export type CanvasLoadErrorKind = 'too-large' | 'invalid-json' | 'invalid-shape';
export interface CanvasLoadError {
  kind: CanvasLoadErrorKind;
  message: string;
}
export type ParseResult = { ok: true; doc: CanvasDoc } | { ok: false; error: CanvasLoadError };
export type SerializeResult = { ok: true; text: string } | { ok: false; message: string };

export const CANVAS_MESSAGES = {
  tooLarge: 'This canvas file is larger than 5 MB and cannot be opened.',
  invalidJson: 'This canvas file is not valid JSON.',
  notCanvas: 'This canvas file does not contain a canvas document.',
  malformedLists: 'This canvas file has malformed nodes or edges.',
  cannotSave: 'This canvas could not be saved.',
  tooLargeToSave: 'This canvas has grown past 5 MB and cannot be saved. Remove some content.',
} as const;

const encoder = new TextEncoder();
export const utf8Length = (text: string): number => encoder.encode(text).length;

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);
const NODE_TYPES = new Set(['text', 'file', 'link', 'group']);

function nodeProblem(node: unknown, i: number): string | null {
  if (!isObject(node)) return `Node ${i} is malformed.`;
  if (typeof node.id !== 'string' || node.id === '') return `Node ${i} has no id.`;
  if (typeof node.type !== 'string' || !NODE_TYPES.has(node.type)) return `Node ${i} has an unsupported type.`;
  if (![node.x, node.y, node.width, node.height].every(finite)) return `Node ${i} is missing its position or size.`;
  if (node.type === 'text' && typeof node.text !== 'string') return `Node ${i} is a text card without text.`;
  if (node.type === 'file' && (typeof node.file !== 'string' || node.file === '')) return `Node ${i} is a file card without a file path.`;
  if (node.type === 'link' && (typeof node.url !== 'string' || node.url === '')) return `Node ${i} is a link card without a url.`;
  return null;
}

export function parse_canvas(text: string): ParseResult {
  const shape = (message: string): ParseResult => ({ ok: false, error: { kind: 'invalid-shape', message } });
  // A string's UTF-16 length bounds its UTF-8 size from below by a third, so most texts skip encoding.
  if (text.length > CANVAS_MAX_BYTES || (text.length * 3 > CANVAS_MAX_BYTES && utf8Length(text) > CANVAS_MAX_BYTES)) {
    return { ok: false, error: { kind: 'too-large', message: CANVAS_MESSAGES.tooLarge } };
  }
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return { ok: false, error: { kind: 'invalid-json', message: CANVAS_MESSAGES.invalidJson } };
  }
  if (!isObject(value)) return shape(CANVAS_MESSAGES.notCanvas);
  if (('nodes' in value && !Array.isArray(value.nodes)) || ('edges' in value && !Array.isArray(value.edges))) {
    return shape(CANVAS_MESSAGES.malformedLists);
  }
  const nodes = (value.nodes ?? []) as unknown[];
  const edges = (value.edges ?? []) as unknown[];
  const nodeIds = new Set<string>();
  for (let i = 0; i < nodes.length; i++) {
    const problem = nodeProblem(nodes[i], i);
    if (problem) return shape(problem);
    const id = (nodes[i] as CanvasNode).id;
    if (nodeIds.has(id)) return shape(`Two cards share the id "${id}".`);
    nodeIds.add(id);
  }
  const edgeIds = new Set<string>();
  for (let i = 0; i < edges.length; i++) {
    const edge = edges[i];
    if (!isObject(edge) || typeof edge.id !== 'string' || edge.id === '') return shape(`Edge ${i} is malformed.`);
    if (edgeIds.has(edge.id)) return shape(`Two connections share the id "${edge.id}".`);
    edgeIds.add(edge.id);
    const ends = [edge.fromNode, edge.toNode];
    if (!ends.every((end) => typeof end === 'string' && nodeIds.has(end))) return shape(`Edge ${i} points at a card that does not exist.`);
  }
  // Missing lists are added after the keys the file already has.
  const doc = value as CanvasDoc;
  if (!('nodes' in value)) doc.nodes = [];
  if (!('edges' in value)) doc.edges = [];
  return { ok: true, doc };
}

export function serialize_canvas(doc: CanvasDoc): SerializeResult {
  let text: string | undefined;
  try {
    text = JSON.stringify(doc, null, 2);
  } catch {
    return { ok: false, message: CANVAS_MESSAGES.cannotSave };
  }
  if (typeof text !== 'string') return { ok: false, message: CANVAS_MESSAGES.cannotSave };
  text += '\n';
  if (utf8Length(text) > CANVAS_MAX_BYTES) return { ok: false, message: CANVAS_MESSAGES.tooLargeToSave };
  return { ok: true, text };
}

/** How a missing or unknown side is shown. */
export function sideOf(value: unknown, fallback: Side): Side {
  return typeof value === 'string' && (SIDES as readonly string[]).includes(value) ? (value as Side) : fallback;
}

const PRESET = /^[1-6]$/;
const HEX = /^#[0-9a-fA-F]{6}$/;
/** A CSS colour for a stored colour value; other values are kept in the file but not shown. */
export function colourOf(value: unknown): string | null {
  if (typeof value !== 'string') return null;
  if (PRESET.test(value)) return `var(--canvas-tint-${value})`;
  if (HEX.test(value)) return value;
  return null;
}
