// The cards and connections as the flow library takes them, built from the canvas document.
//
// Each card carries its size and its four handles' places, so the flow can draw it and its
// connections without measuring it in the page first (measuring thousands of cards is most of
// what opening a large canvas would cost). And an item that did not change keeps the very object
// the flow already holds, so after an edit the flow redraws only what the edit touched.
import { Position, type Edge, type Node } from '@xyflow/svelte';
import { colourOf, sideOf, type CanvasEdge, type CanvasNode } from '../../base/canvas/format';
import { firstLineTitle } from '../../base/canvas/geometry';

/** A handle's drawn box: 10 px square with a 1 px border (see CardNode), centred on the card's edge. */
export const HANDLE_BOX = 12;

/** The four handles of a card `width` by `height`, where the page draws them, relative to the card. */
export function cardHandles(id: string, width: number, height: number): NonNullable<Node['handles']> {
  const h = HANDLE_BOX / 2;
  const at: [Position, number, number][] = [
    [Position.Top, width / 2 - h, -h],
    [Position.Right, width - h, height / 2 - h],
    [Position.Bottom, width / 2 - h, height - h],
    [Position.Left, -h, height / 2 - h],
  ];
  return at.map(([position, x, y]) => ({ id: position, nodeId: id, type: 'source', position, x, y, width: HANDLE_BOX, height: HANDLE_BOX }));
}

/** Groups come first so that they are drawn beneath the cards. */
export const drawOrder = (list: readonly CanvasNode[]) => [...list.filter((n) => n.type === 'group'), ...list.filter((n) => n.type !== 'group')];

/** What a card's title line shows while the card is simplified (see `CardNode.svelte`). */
export function titleOf(n: CanvasNode): string {
  if (n.type === 'text') return firstLineTitle(n.text ?? '') || 'Untitled';
  if (n.type === 'file') return (n.file ?? '').split('/').pop() ?? '';
  if (n.type === 'link') {
    try {
      return new URL(n.url ?? '').host || (n.url ?? '');
    } catch {
      return n.url ?? '';
    }
  }
  return n.label || 'Group';
}

export function flowNode(n: CanvasNode, selected: boolean, editing: boolean): Node {
  return {
    id: n.id,
    type: 'card',
    position: { x: n.x, y: n.y },
    width: n.width,
    height: n.height,
    measured: { width: n.width, height: n.height },
    handles: cardHandles(n.id, n.width, n.height),
    // A copy: the document changes its cards in place, and the card shown must change only
    // through a new item.
    data: { node: { ...n } },
    selected,
    // Its name for the keyboard and screen readers, also while zoomed out, where what it holds is
    // drawn instead of shown.
    ariaLabel: titleOf(n),
    zIndex: n.type === 'group' ? -1 : 0,
    ...(editing ? { draggable: false } : {}),
  };
}

export function flowEdge(e: CanvasEdge, selected: boolean): Edge {
  const c = colourOf(e.color);
  return {
    id: e.id,
    source: e.fromNode,
    target: e.toNode,
    sourceHandle: sideOf(e.fromSide, 'right'),
    targetHandle: sideOf(e.toSide, 'left'),
    label: typeof e.label === 'string' ? e.label : undefined,
    selected,
    style: c ? `stroke: ${c}; stroke-width: 2px` : undefined,
  };
}

/** How often a card or connection was changed in place (the document's `versionOf`). */
export type VersionOf = (item: CanvasNode | CanvasEdge) => number;

interface Held<T> {
  source: CanvasNode | CanvasEdge;
  version: number;
  state: number;
  item: T;
}

/**
 * Builds the flow's lists from the document, handing back the item the flow holds wherever the
 * card or connection is the same object at the same version, with its selection and its editing
 * as they were when that item was built. The document changes its items in place and counts each
 * change (`versionOf`), so telling what changed costs no look at their contents.
 */
export class FlowItems {
  private nodes = new Map<string, Held<Node>>();
  private edges = new Map<string, Held<Edge>>();

  constructor(private readonly versionOf: VersionOf) {}

  private unchanged(was: Held<unknown> | undefined, source: CanvasNode | CanvasEdge, version: number, state: number): boolean {
    if (!was || was.state !== state) return false;
    if (was.source === source) return was.version === version;
    // An equal copy in its place (undo, redo, a reload) keeps the item too: compared by content,
    // only for the items replaced, and only if the one it was built from is as it was then.
    return this.versionOf(was.source) === was.version && JSON.stringify(was.source) === JSON.stringify(source);
  }

  nodeList(list: readonly CanvasNode[], held: readonly Node[], selected: ReadonlySet<string>, editingId: string | null): Node[] {
    const holding = new Map(held.map((n) => [n.id, n]));
    const next = new Map<string, Held<Node>>();
    const out = drawOrder(list).map((n) => {
      const sel = selected.has(n.id);
      const editing = editingId === n.id;
      const state = (sel ? 1 : 0) | (editing ? 2 : 0);
      const version = this.versionOf(n);
      const was = this.nodes.get(n.id);
      const item = was && holding.get(n.id) === was.item && this.unchanged(was, n, version, state) ? was.item : flowNode(n, sel, editing);
      next.set(n.id, { source: n, version, state, item });
      return item;
    });
    this.nodes = next;
    return out;
  }

  edgeList(list: readonly CanvasEdge[], held: readonly Edge[], selected: ReadonlySet<string>): Edge[] {
    const holding = new Map(held.map((e) => [e.id, e]));
    const next = new Map<string, Held<Edge>>();
    const out = list.map((e) => {
      const state = selected.has(e.id) ? 1 : 0;
      const version = this.versionOf(e);
      const was = this.edges.get(e.id);
      const item = was && holding.get(e.id) === was.item && this.unchanged(was, e, version, state) ? was.item : flowEdge(e, state === 1);
      next.set(e.id, { source: e, version, state, item });
      return item;
    });
    this.edges = next;
    return out;
  }
}
