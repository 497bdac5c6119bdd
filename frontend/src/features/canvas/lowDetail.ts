// The canvas zoomed out, drawn as one picture. Below the zoom where a card's text is too small to
// read, the cards, their stand-in handles and the connections are painted into one 2-D canvas
// behind the flow, which follows the view; the flow's own cards and connections stay in the page
// (hit by the pointer as before) but are not painted. Painting thousands of page elements again in
// every frame of a pan or zoom is what made those frames slow; a few thousand rectangles on a 2-D
// canvas take a few milliseconds.
//
// Everything here is drawn in the canvas's own coordinates with the view's transform, from the
// flow's items as the flow holds them (a card being dragged moves in them), with the looks of
// `CardNode.svelte` at that zoom: its box, fill, border and colour, its title, its four handles.
import type { Edge, Node } from '@xyflow/svelte';
import type { CanvasNode } from '../../base/canvas/format';
import { colourOf } from '../../base/canvas/format';
import { HANDLE_BOX, titleOf } from './flowItems';

type Side = 'top' | 'right' | 'bottom' | 'left';
export interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}
export interface View {
  x: number;
  y: number;
  zoom: number;
}

/** The looks the drawing takes from the page, resolved to plain colours and pixel sizes. */
export interface Looks {
  card: string;
  border: string;
  text: string;
  muted: string;
  edge: string;
  edgeSelected: string;
  handleFill: string;
  handleBorder: string;
  accent: string;
  /** A card's title font (`font` shorthand), its padding and its title's line. */
  font: string;
  padX: number;
  padY: number;
  ascent: number;
  lineHeight: number;
  /** The "AI" badge's font, padding and line. */
  badge: { font: string; padX: number; height: number; ascent: number };
  /** A link card's button, as the page's buttons look; `ascent` is the label's baseline from the button's top. */
  button: { fill: string; border: string; font: string; padX: number; height: number; ascent: number; radius: number };
  /** Any colour a card or connection names (a preset's variable or a hex code) as drawn. */
  colour(css: string): string;
}

/** The longest start of `text` that fits `max` with an ellipsis after it, as `text-overflow: ellipsis` cuts it. */
export function fitTitle(text: string, max: number, measure: (s: string) => number): string {
  if (measure(text) <= max) return text;
  const chars = [...text];
  let lo = 0;
  let hi = chars.length;
  while (lo < hi) {
    const mid = Math.ceil((lo + hi) / 2);
    if (measure(chars.slice(0, mid).join('') + '…') <= max) lo = mid;
    else hi = mid - 1;
  }
  return chars.slice(0, lo).join('') + '…';
}

/** Where a connection meets the card: the outer side of that side's handle box, as the flow computes it. */
export function handlePoint(r: Rect, side: Side): { x: number; y: number } {
  const h = HANDLE_BOX / 2;
  switch (side) {
    case 'top':
      return { x: r.x + r.width / 2, y: r.y - h };
    case 'bottom':
      return { x: r.x + r.width / 2, y: r.y + r.height + h };
    case 'left':
      return { x: r.x - h, y: r.y + r.height / 2 };
    default:
      return { x: r.x + r.width + h, y: r.y + r.height / 2 };
  }
}

const controlOffset = (distance: number) => (distance >= 0 ? 0.5 * distance : 0.25 * 25 * Math.sqrt(-distance));
function control(side: Side, x1: number, y1: number, x2: number, y2: number): [number, number] {
  switch (side) {
    case 'left':
      return [x1 - controlOffset(x1 - x2), y1];
    case 'right':
      return [x1 + controlOffset(x2 - x1), y1];
    case 'top':
      return [x1, y1 - controlOffset(y1 - y2)];
    default:
      return [x1, y1 + controlOffset(y2 - y1)];
  }
}

/** The flow's default (bezier) connection between two handles: start, two control points, end. */
export function edgeCurve(from: { x: number; y: number }, fromSide: Side, to: { x: number; y: number }, toSide: Side): number[] {
  const [c1x, c1y] = control(fromSide, from.x, from.y, to.x, to.y);
  const [c2x, c2y] = control(toSide, to.x, to.y, from.x, from.y);
  return [from.x, from.y, c1x, c1y, c2x, c2y, to.x, to.y];
}

const SIDE_SET = new Set<string>(['top', 'right', 'bottom', 'left']);
const sideOr = (v: unknown, fallback: Side): Side => (typeof v === 'string' && SIDE_SET.has(v) ? (v as Side) : fallback);
const overlaps = (a: Rect, b: Rect) => a.x < b.x + b.width && a.x + a.width > b.x && a.y < b.y + b.height && a.y + a.height > b.y;
const rectOf = (n: Node): Rect => ({ x: n.position.x, y: n.position.y, width: n.width ?? 0, height: n.height ?? 0 });

/** The cards the flow shows itself over the drawing: selected (with their resize grips) or being edited. */
export const keptInPage = (n: Node) => !!n.selected || n.draggable === false;

/** The part of the canvas a view of `width` by `height` screen pixels shows, in the canvas's coordinates. */
export const viewRect = (v: View, width: number, height: number): Rect => ({ x: -v.x / v.zoom, y: -v.y / v.zoom, width: width / v.zoom, height: height / v.zoom });

/** What one drawing paints: the cards and connections in view, in the order the flow stacks them. */
export interface Plan {
  groups: Node[];
  edges: { edge: Edge; curve: number[] }[];
  cards: Node[];
}

/** A shown connection's curve between its cards' handles, or null where it is hidden or an end is missing. */
function curveOf(e: Edge, byId: ReadonlyMap<string, Node>): number[] | null {
  const s = byId.get(e.source);
  const t = byId.get(e.target);
  if (!s || !t || e.hidden) return null;
  const fs = sideOr(e.sourceHandle, 'right');
  const ts = sideOr(e.targetHandle, 'left');
  return edgeCurve(handlePoint(rectOf(s), fs), fs, handlePoint(rectOf(t), ts), ts);
}

/**
 * Picks what a view shows: the first `nodeCount` cards and `edgeCount` connections of the flow's
 * lists (the parts of a first drawing shown so far) but for the first `skip` of each (those the
 * flow shows again itself as the view leaves the low detail), those in or crossing the view, groups
 * first, then the connections, then the other cards, the flow's stacking. Cards the flow shows
 * itself are left to it; their connections are drawn.
 */
export function plan(nodes: readonly Node[], edges: readonly Edge[], nodeCount: number, edgeCount: number, view: Rect, skip = 0): Plan {
  const margin = HANDLE_BOX;
  const seen: Rect = { x: view.x - margin, y: view.y - margin, width: view.width + 2 * margin, height: view.height + 2 * margin };
  const out: Plan = { groups: [], edges: [], cards: [] };
  const byId = new Map<string, Node>();
  const count = Math.min(nodeCount, nodes.length);
  for (let i = 0; i < count; i++) {
    const n = nodes[i]!;
    byId.set(n.id, n);
    if (i < skip || keptInPage(n) || n.hidden || !overlaps(rectOf(n), seen)) continue;
    if ((n.data.node as CanvasNode).type === 'group') out.groups.push(n);
    else out.cards.push(n);
  }
  const ecount = Math.min(edgeCount, edges.length);
  for (let i = skip; i < ecount; i++) {
    const e = edges[i]!;
    const curve = curveOf(e, byId);
    if (!curve) continue;
    // A bezier lies inside the box of its four points.
    const xs = [curve[0]!, curve[2]!, curve[4]!, curve[6]!];
    const ys = [curve[1]!, curve[3]!, curve[5]!, curve[7]!];
    const box = { x: Math.min(...xs), y: Math.min(...ys), width: Math.max(...xs) - Math.min(...xs) + 1, height: Math.max(...ys) - Math.min(...ys) + 1 };
    if (overlaps(box, seen)) out.edges.push({ edge: e, curve });
  }
  return out;
}

/** A connection's colour and width, as the flow's stylesheet and the item's own style give them. */
export function edgeStroke(e: Edge, looks: Looks): { colour: string; width: number } {
  const m = typeof e.style === 'string' ? /stroke:\s*([^;]+)/.exec(e.style) : null;
  if (m) return { colour: looks.colour(m[1]!.trim()), width: 2 };
  return { colour: e.selected ? looks.edgeSelected : looks.edge, width: 1 };
}

/** Titles cut to their cards' widths, kept per item (the flow's items are replaced when they change). */
export type TitleCache = WeakMap<Node, string>;

/** Paints `p` on `ctx` for the view `v` at `scale` device pixels per CSS pixel. */
export function paint(ctx: CanvasRenderingContext2D, p: Plan, v: View, scale: number, looks: Looks, titles: TitleCache): void {
  const k = v.zoom * scale;
  ctx.setTransform(k, 0, 0, k, v.x * scale, v.y * scale);
  ctx.textBaseline = 'alphabetic';
  for (const g of p.groups) drawCard(ctx, g, looks, titles);
  drawHandles(ctx, p.groups, looks);
  for (const { edge, curve } of p.edges) {
    const s = edgeStroke(edge, looks);
    ctx.strokeStyle = s.colour;
    ctx.lineWidth = s.width;
    ctx.beginPath();
    ctx.moveTo(curve[0]!, curve[1]!);
    ctx.bezierCurveTo(curve[2]!, curve[3]!, curve[4]!, curve[5]!, curve[6]!, curve[7]!);
    ctx.stroke();
  }
  // Cards in runs of one look each: the fill and border of every uncoloured card in one path.
  const plain = p.cards.filter((n) => colourOf((n.data.node as CanvasNode).color) === null);
  const tinted = p.cards.filter((n) => colourOf((n.data.node as CanvasNode).color) !== null);
  ctx.beginPath();
  for (const n of plain) ctx.roundRect(n.position.x + 0.5, n.position.y + 0.5, (n.width ?? 0) - 1, (n.height ?? 0) - 1, 7.5);
  ctx.fillStyle = looks.card;
  ctx.fill();
  ctx.strokeStyle = looks.border;
  ctx.lineWidth = 1;
  ctx.stroke();
  for (const n of tinted) drawCard(ctx, n, looks, titles);
  ctx.font = looks.font;
  ctx.fillStyle = looks.text;
  for (const n of plain) drawTitle(ctx, n, looks, titles);
  for (const n of p.cards) drawExtras(ctx, n, looks);
  drawHandles(ctx, p.cards, looks);
}

// The four handles of every card in `list`, in one path.
function drawHandles(ctx: CanvasRenderingContext2D, list: readonly Node[], looks: Looks) {
  if (list.length === 0) return;
  const r = HANDLE_BOX / 2 - 0.5;
  ctx.beginPath();
  for (const n of list) {
    const { x, y } = n.position;
    const w = n.width ?? 0;
    const h = n.height ?? 0;
    for (const [cx, cy] of [
      [x + w / 2, y],
      [x + w, y + h / 2],
      [x + w / 2, y + h],
      [x, y + h / 2],
    ] as const) {
      ctx.moveTo(cx + r, cy);
      ctx.arc(cx, cy, r, 0, Math.PI * 2);
    }
  }
  ctx.fillStyle = looks.handleFill;
  ctx.fill();
  ctx.strokeStyle = looks.handleBorder;
  ctx.lineWidth = 1;
  ctx.stroke();
}

function drawCard(ctx: CanvasRenderingContext2D, n: Node, looks: Looks, titles: TitleCache) {
  const c = n.data.node as CanvasNode;
  const tint = colourOf(c.color);
  const { x, y } = n.position;
  const w = n.width ?? 0;
  const h = n.height ?? 0;
  if (c.type === 'group') {
    ctx.beginPath();
    ctx.roundRect(x + 0.5, y + 0.5, w - 1, h - 1, 7.5);
    if (tint) {
      ctx.globalAlpha = 0.14;
      ctx.fillStyle = looks.colour(tint);
      ctx.fill();
      ctx.globalAlpha = 0.45;
      ctx.strokeStyle = looks.colour(tint);
      ctx.setLineDash([]);
    } else {
      ctx.strokeStyle = looks.border;
      ctx.setLineDash([3, 3]);
    }
    ctx.lineWidth = 1;
    ctx.stroke();
    ctx.globalAlpha = 1;
    ctx.setLineDash([]);
  } else {
    // A coloured card's border is 2 px of its colour.
    ctx.beginPath();
    ctx.roundRect(x + 1, y + 1, w - 2, h - 2, 7);
    ctx.fillStyle = looks.card;
    ctx.fill();
    ctx.strokeStyle = tint ? looks.colour(tint) : looks.border;
    ctx.lineWidth = 2;
    ctx.stroke();
  }
  ctx.font = looks.font;
  ctx.fillStyle = c.type === 'group' ? looks.muted : looks.text;
  drawTitle(ctx, n, looks, titles);
}

function drawTitle(ctx: CanvasRenderingContext2D, n: Node, looks: Looks, titles: TitleCache) {
  const c = n.data.node as CanvasNode;
  const border = colourOf(c.color) && c.type !== 'group' ? 2 : 1;
  let t = titles.get(n);
  if (t === undefined) {
    const max = (n.width ?? 0) - 2 * border - 2 * looks.padX;
    t = fitTitle(titleOf(c), max, (s) => ctx.measureText(s).width);
    titles.set(n, t);
  }
  if (!t) return;
  const x = n.position.x + border + looks.padX;
  const top = n.position.y + border + looks.padY;
  // Clipped to the card (as the card clips its content) only where the line would overflow it.
  const inner = (n.height ?? 0) - 2 * border;
  if (looks.padY + looks.lineHeight <= inner) {
    ctx.fillText(t, x, top + looks.ascent);
    return;
  }
  ctx.save();
  ctx.beginPath();
  ctx.rect(n.position.x + border, n.position.y + border, (n.width ?? 0) - 2 * border, inner);
  ctx.clip();
  ctx.fillText(t, x, top + looks.ascent);
  ctx.restore();
}

// The AI badge of a generated card and a link card's button.
function drawExtras(ctx: CanvasRenderingContext2D, n: Node, looks: Looks) {
  const c = n.data.node as CanvasNode;
  const { x, y } = n.position;
  const w = n.width ?? 0;
  if (c.type === 'text' && c.vellumly?.ai) {
    const b = looks.badge;
    ctx.font = b.font;
    const tw = ctx.measureText('AI').width;
    const bw = tw + 2 * b.padX;
    const bx = x + w - 6 - bw;
    ctx.beginPath();
    ctx.roundRect(bx, y + 4, bw, b.height, 4);
    ctx.fillStyle = looks.accent;
    ctx.fill();
    ctx.fillStyle = '#fff';
    ctx.fillText('AI', bx + b.padX, y + 4 + b.ascent);
  } else if (c.type === 'link') {
    const b = looks.button;
    const border = colourOf(c.color) ? 2 : 1;
    ctx.font = b.font;
    const label = 'Open in browser';
    const bw = ctx.measureText(label).width + 2 * b.padX + 2;
    const bx = x + border + looks.padX;
    const by = y + border + looks.padY + looks.lineHeight;
    const web = /^https?:\/\//i.test(c.url ?? '');
    ctx.save();
    ctx.beginPath();
    ctx.rect(x + border, y + border, w - 2 * border, (n.height ?? 0) - 2 * border);
    ctx.clip();
    ctx.globalAlpha = web ? 1 : 0.5;
    ctx.beginPath();
    ctx.roundRect(bx + 0.5, by + 0.5, bw - 1, b.height - 1, b.radius);
    ctx.fillStyle = b.fill;
    ctx.fill();
    ctx.strokeStyle = b.border;
    ctx.lineWidth = 1;
    ctx.stroke();
    ctx.fillStyle = looks.text;
    ctx.fillText(label, bx + 1 + b.padX, by + b.ascent);
    ctx.restore();
  }
  ctx.font = looks.font;
  ctx.fillStyle = looks.text;
}

/** What the pointer is over in the drawing, so that the flow's own item there can take the pointer. */
export type Hit = { kind: 'node' | 'edge'; id: string } | null;

// How close to a connection the pointer hits it: half the flow's own hit stroke (20 px wide).
const EDGE_REACH = 10;
const CURVE_STEPS = 24;

function nearCurve(c: number[], px: number, py: number, reach: number): boolean {
  const [x0, y0, x1, y1, x2, y2, x3, y3] = c as [number, number, number, number, number, number, number, number];
  if (px < Math.min(x0, x1, x2, x3) - reach || px > Math.max(x0, x1, x2, x3) + reach || py < Math.min(y0, y1, y2, y3) - reach || py > Math.max(y0, y1, y2, y3) + reach) return false;
  let ax = x0;
  let ay = y0;
  for (let i = 1; i <= CURVE_STEPS; i++) {
    const t = i / CURVE_STEPS;
    const u = 1 - t;
    const bx = u * u * u * x0 + 3 * u * u * t * x1 + 3 * u * t * t * x2 + t * t * t * x3;
    const by = u * u * u * y0 + 3 * u * u * t * y1 + 3 * u * t * t * y2 + t * t * t * y3;
    // Distance from the point to the segment a-b.
    const dx = bx - ax;
    const dy = by - ay;
    const len = dx * dx + dy * dy;
    const s = len === 0 ? 0 : Math.max(0, Math.min(1, ((px - ax) * dx + (py - ay) * dy) / len));
    const ex = ax + s * dx - px;
    const ey = ay + s * dy - py;
    if (ex * ex + ey * ey <= reach * reach) return true;
    ax = bx;
    ay = by;
  }
  return false;
}

/**
 * The card or connection at `p` (canvas coordinates) as the flow stacks them: a card (its handles
 * reach past its edges) over a connection over a group, the later card over the earlier.
 */
export function hitAt(nodes: readonly Node[], edges: readonly Edge[], nodeCount: number, edgeCount: number, p: { x: number; y: number }): Hit {
  const m = HANDLE_BOX / 2 + 1;
  const count = Math.min(nodeCount, nodes.length);
  let group: Node | null = null;
  const byId = new Map<string, Node>();
  for (let i = count - 1; i >= 0; i--) {
    const n = nodes[i]!;
    byId.set(n.id, n);
    if (n.hidden) continue;
    const r = rectOf(n);
    if (p.x < r.x - m || p.x > r.x + r.width + m || p.y < r.y - m || p.y > r.y + r.height + m) continue;
    if ((n.data.node as CanvasNode).type !== 'group') return { kind: 'node', id: n.id };
    group ??= n;
  }
  const ecount = Math.min(edgeCount, edges.length);
  for (let i = ecount - 1; i >= 0; i--) {
    const e = edges[i]!;
    const curve = curveOf(e, byId);
    if (curve && nearCurve(curve, p.x, p.y, EDGE_REACH)) return { kind: 'edge', id: e.id };
  }
  return group ? { kind: 'node', id: group.id } : null;
}
