// Pure rules of a canvas: group membership, slots, titles, the exported note, the outline's order
// and reading the AI's replies.
import type { CanvasDoc, CanvasEdge, CanvasNode } from './format';

export const SIZES = {
  text: { width: 250, height: 150 },
  group: { width: 400, height: 300 },
  file: { width: 320, height: 220 },
  ai: { width: 320, height: 220 },
  link: { width: 250, height: 70 },
} as const;
export const MIN_SIZES = { text: { width: 120, height: 60 }, file: { width: 140, height: 80 }, group: { width: 200, height: 150 } } as const;
export const SLOT = { inset: 16, top: 32, step: 150 + 16, pad: 16 } as const;
export const BELOW_GAP = 60;

type Rect = Pick<CanvasNode, 'x' | 'y' | 'width' | 'height'>;
const inside = (a: Rect, g: Rect) => a.x >= g.x && a.y >= g.y && a.x + a.width <= g.x + g.width && a.y + a.height <= g.y + g.height;

/** Every card inside the group, whatever other groups hold it too. */
export function groupMemberIds(nodes: readonly CanvasNode[], group: CanvasNode): string[] {
  return nodes.filter((n) => n.type !== 'group' && inside(n, group)).map((n) => n.id);
}

/** The smallest group holding the card (earlier in the list on a tie). */
export function groupOfNode(nodes: readonly CanvasNode[], node: CanvasNode): CanvasNode | null {
  if (node.type === 'group') return null;
  let best: CanvasNode | null = null;
  for (const g of nodes) {
    if (g.type !== 'group' || !inside(node, g)) continue;
    if (!best || g.width * g.height < best.width * best.height) best = g;
  }
  return best;
}

/** Where the group's next card goes, and the group's height grown to hold it. */
export function slotIn(nodes: readonly CanvasNode[], group: CanvasNode, card: { id: string; height: number }): { x: number; y: number; groupHeight: number } {
  const n = groupMemberIds(nodes, group).filter((id) => id !== card.id).length;
  const x = group.x + SLOT.inset;
  const y = group.y + SLOT.top + n * SLOT.step;
  const bottom = y + card.height;
  return { x, y, groupHeight: bottom > group.y + group.height ? bottom - group.y + SLOT.pad : group.height };
}

/** Below everything else: the smallest x and the lowest bottom plus a gap. */
export function belowAll(nodes: readonly CanvasNode[], except?: string): { x: number; y: number } {
  const others = nodes.filter((n) => n.id !== except);
  if (others.length === 0) return { x: 0, y: 0 };
  return { x: Math.min(...others.map((n) => n.x)), y: Math.max(...others.map((n) => n.y + n.height)) + BELOW_GAP };
}

export function firstLineTitle(text: string): string {
  const line = text.split('\n').find((l) => l.trim() !== '');
  return line ? line.trim().replace(/^#+\s*/, '').trim() : '';
}

const fileName = (path: string) => path.split('/').pop() ?? path;
export const isMarkdownFile = (path: string) => /\.(md|markdown|mdx)$/i.test(path);

export function nodeTitle(n: CanvasNode): string {
  if (n.type === 'text') return firstLineTitle(n.text ?? '') || 'Untitled card';
  if (n.type === 'file') return fileName(n.file ?? '');
  if (n.type === 'link') return n.url ?? '';
  return n.label || 'Group';
}

function cardBlock(n: CanvasNode): string | null {
  if (n.type === 'text') return (n.text ?? '').trim() || null;
  if (n.type === 'file') return isMarkdownFile(n.file ?? '') ? `- [[${fileName(n.file ?? '').replace(/\.[^.]+$/, '')}]]` : `- ${n.file}`;
  if (n.type === 'link') return `- <${n.url}>`;
  return null;
}

/** The canvas as a Markdown note: groups, loose cards, then the connections. */
export function canvas_to_note(doc: CanvasDoc, name: string): string {
  const blocks = [`# ${name}`];
  const groups = doc.nodes.filter((n) => n.type === 'group').sort((a, b) => a.y - b.y || a.x - b.x || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
  const order = (list: CanvasNode[]) => [...list].sort((a, b) => a.y - b.y || a.x - b.x || (a.id < b.id ? -1 : 1));
  for (const g of groups) {
    const members = order(doc.nodes.filter((n) => n.type !== 'group' && inside(n, g)));
    const cards = members.map(cardBlock).filter((b): b is string => b !== null);
    if (cards.length) blocks.push(`## ${g.label || 'Group'}`, ...cards);
  }
  const loose = order(doc.nodes.filter((n) => n.type !== 'group' && !groups.some((g) => inside(n, g))));
  const looseBlocks = loose.map(cardBlock).filter((b): b is string => b !== null);
  if (looseBlocks.length) {
    if (groups.length) blocks.push('## Notes');
    blocks.push(...looseBlocks);
  }
  if (doc.edges.length) {
    const byId = new Map(doc.nodes.map((n) => [n.id, n]));
    const lines = doc.edges.map((e) => {
      const from = byId.get(e.fromNode);
      const to = byId.get(e.toNode);
      const label = typeof e.label === 'string' && e.label.trim() ? `: ${e.label.trim()}` : '';
      return `- ${from ? nodeTitle(from) : e.fromNode} -> ${to ? nodeTitle(to) : e.toNode}${label}`;
    });
    blocks.push('## Connections', lines.join('\n'));
  }
  return blocks.join('\n\n') + '\n';
}

export type OutlineRow =
  | { kind: 'group'; id: string; title: string; children: OutlineRow[] }
  | { kind: 'card'; id: string; title: string; children: OutlineRow[] }
  | { kind: 'edge'; id: string; title: string; children: [] }
  | { kind: 'loose'; id: 'loose'; title: 'Loose cards'; children: OutlineRow[] };

function edgeRows(edges: readonly CanvasEdge[], from: string, byId: Map<string, CanvasNode>): OutlineRow[] {
  return edges
    .filter((e) => e.fromNode === from)
    .map((e) => {
      const target = byId.get(e.toNode);
      const label = typeof e.label === 'string' && e.label.trim() ? `, labelled ${e.label.trim()}` : '';
      return { kind: 'edge' as const, id: e.id, title: `linked to ${target ? nodeTitle(target) : e.toNode}${label}`, children: [] as [] };
    });
}

/** A set of cards in path order: roots first, each followed depth-first by what it leads to. */
function pathOrder(ids: readonly string[], edges: readonly CanvasEdge[], roots: readonly string[]): string[] {
  const set = new Set(ids);
  const seen = new Set<string>();
  const out: string[] = [];
  const visit = (id: string) => {
    if (seen.has(id)) return;
    seen.add(id);
    out.push(id);
    for (const e of edges) if (e.fromNode === id && set.has(e.toNode)) visit(e.toNode);
  };
  roots.forEach(visit);
  ids.forEach((id) => !seen.has(id) && out.push(id) && seen.add(id));
  return out;
}

export function outlineRows(doc: CanvasDoc): OutlineRow[] {
  const byId = new Map(doc.nodes.map((n) => [n.id, n]));
  const cardRow = (n: CanvasNode): OutlineRow => ({ kind: 'card', id: n.id, title: nodeTitle(n), children: edgeRows(doc.edges, n.id, byId) });
  const rows: OutlineRow[] = [];
  const groupOf = new Map(doc.nodes.map((n) => [n.id, groupOfNode(doc.nodes, n)?.id ?? null]));
  for (const g of doc.nodes.filter((n) => n.type === 'group')) {
    const members = doc.nodes.filter((n) => groupOf.get(n.id) === g.id).map((n) => n.id);
    const memberSet = new Set(members);
    const roots = members.filter((id) => !doc.edges.some((e) => e.toNode === id && memberSet.has(e.fromNode) && e.fromNode !== id));
    rows.push({ kind: 'group', id: g.id, title: g.label || 'Untitled group', children: pathOrder(members, doc.edges, roots).map((id) => cardRow(byId.get(id)!)) });
  }
  const ungrouped = doc.nodes.filter((n) => n.type !== 'group' && groupOf.get(n.id) === null);
  const ungroupedSet = new Set(ungrouped.map((n) => n.id));
  const connected = ungrouped.filter((n) => doc.edges.some((e) => e.fromNode === n.id || e.toNode === n.id));
  const done = new Set<string>();
  for (const start of connected) {
    if (done.has(start.id)) continue;
    // The connected part among ungrouped cards, either direction.
    const part: string[] = [];
    const stack = [start.id];
    while (stack.length) {
      const id = stack.pop()!;
      if (done.has(id)) continue;
      done.add(id);
      part.push(id);
      for (const e of doc.edges) {
        if (e.fromNode === id && ungroupedSet.has(e.toNode)) stack.push(e.toNode);
        if (e.toNode === id && ungroupedSet.has(e.fromNode)) stack.push(e.fromNode);
      }
    }
    const inPart = new Set(part);
    const fileOrder = doc.nodes.map((n) => n.id).filter((id) => inPart.has(id));
    const incoming = (id: string) => doc.edges.filter((e) => e.toNode === id && inPart.has(e.fromNode)).length;
    const root = fileOrder.reduce((best, id) => (incoming(id) < incoming(best) ? id : best), fileOrder[0]!);
    const rest = pathOrder(fileOrder, doc.edges, [root]).filter((id) => id !== root);
    const rootNode = byId.get(root)!;
    rows.push({ kind: 'card', id: root, title: nodeTitle(rootNode), children: [...rest.map((id) => cardRow(byId.get(id)!)), ...edgeRows(doc.edges, root, byId)] });
  }
  const loose = ungrouped.filter((n) => !connected.includes(n));
  if (loose.length) rows.push({ kind: 'loose', id: 'loose', title: 'Loose cards', children: loose.map(cardRow) });
  return rows;
}

export interface ExpandCard {
  title: string;
  text: string;
}
export const EXPAND_MAX = 5;

function fromJson(raw: string): ExpandCard[] {
  try {
    const value = JSON.parse(raw);
    if (!Array.isArray(value)) return [];
    return value
      .filter((v) => v && typeof v === 'object')
      .map((v) => ({ title: typeof v.title === 'string' ? v.title.trim() : '', text: typeof v.text === 'string' ? v.text.trim() : '' }))
      .filter((c) => c.title !== '' || c.text !== '')
      .slice(0, EXPAND_MAX);
  } catch {
    return [];
  }
}

/** The cards in an Expand reply: a JSON array, a fenced JSON block, or "## " sections. */
export function readExpandReply(reply: string): ExpandCard[] {
  const direct = fromJson(reply.trim());
  if (direct.length) return direct;
  const fence = /```(?:json)?[^\n]*\n([\s\S]*?)```/i.exec(reply);
  if (fence) {
    const fenced = fromJson(fence[1]!.trim());
    if (fenced.length) return fenced;
  }
  const out: ExpandCard[] = [];
  let cur: ExpandCard | null = null;
  for (const line of reply.split('\n')) {
    if (line.startsWith('## ')) {
      cur = { title: line.slice(3).trim(), text: '' };
      if (cur.title) out.push(cur);
      else cur = null;
    } else if (cur) cur.text += (cur.text ? '\n' : '') + line;
  }
  return out.map((c) => ({ title: c.title, text: c.text.trim() })).slice(0, EXPAND_MAX);
}

export const EXPAND_GAP_X = 120;
export const EXPAND_STEP_Y = 170;
/** Expanded cards stand right of the source, stacked and centred on its y. */
export function expandPlacement(source: Rect | null, n: number): { x: number; y: number }[] {
  const x = (source?.x ?? 0) + (source?.width ?? 250) + EXPAND_GAP_X;
  const y0 = (source?.y ?? 0) - ((n - 1) * EXPAND_STEP_Y) / 2;
  return Array.from({ length: n }, (_, i) => ({ x, y: y0 + i * EXPAND_STEP_Y }));
}

export const AGENT = { width: 320, height: 220, gap: 60, perRow: 3 } as const;
/** Agent cards in rows of three below what is there, ids "agent-<n>" with the smallest free n. */
export function agentCardNodes(existing: readonly CanvasNode[], cards: readonly { title: string; text: string }[]): CanvasNode[] {
  const start = existing.length ? { x: Math.min(...existing.map((n) => n.x)), y: Math.max(...existing.map((n) => n.y + n.height)) + AGENT.gap } : { x: 0, y: 0 };
  const taken = new Set(existing.map((n) => n.id));
  let next = 1;
  return cards.map((c, i) => {
    while (taken.has(`agent-${next}`)) next++;
    const id = `agent-${next}`;
    taken.add(id);
    const col = i % AGENT.perRow;
    const row = Math.floor(i / AGENT.perRow);
    return {
      id,
      type: 'text',
      x: start.x + col * (AGENT.width + AGENT.gap),
      y: start.y + row * (AGENT.height + AGENT.gap),
      width: AGENT.width,
      height: AGENT.height,
      text: c.title.trim() ? `## ${c.title.trim()}\n\n${c.text}` : c.text,
    };
  });
}

/** The viewport that shows every card in a pane, never enlarged, with a margin on each side. */
export function fitViewport(nodes: readonly Rect[], paneWidth: number, paneHeight: number, maxZoom = 1, padding = 0.15): { x: number; y: number; zoom: number } {
  if (nodes.length === 0 || paneWidth <= 0 || paneHeight <= 0) return { x: paneWidth / 2, y: paneHeight / 2, zoom: maxZoom };
  const minX = Math.min(...nodes.map((n) => n.x));
  const minY = Math.min(...nodes.map((n) => n.y));
  const width = Math.max(...nodes.map((n) => n.x + n.width)) - minX;
  const height = Math.max(...nodes.map((n) => n.y + n.height)) - minY;
  const zoom = Math.min(maxZoom, paneWidth / (width * (1 + 2 * padding)), paneHeight / (height * (1 + 2 * padding)));
  return { x: paneWidth / 2 - (minX + width / 2) * zoom, y: paneHeight / 2 - (minY + height / 2) * zoom, zoom };
}

/**
 * The part of the plane a pane of `paneWidth` x `paneHeight` shows at viewport `vp` (screen =
 * plane * zoom + x), widened on each side by `margin` times its own size.
 */
export function shownRect(vp: { x: number; y: number; zoom: number }, paneWidth: number, paneHeight: number, margin = 0.5): Rect {
  const width = paneWidth / vp.zoom;
  const height = paneHeight / vp.zoom;
  return { x: (0 - vp.x) / vp.zoom - width * margin, y: (0 - vp.y) / vp.zoom - height * margin, width: width * (1 + 2 * margin), height: height * (1 + 2 * margin) };
}

/** Whether two rectangles share any area (touching edges do not). */
export const overlaps = (a: Rect, b: Rect) => a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
