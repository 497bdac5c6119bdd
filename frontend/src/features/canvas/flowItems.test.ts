import { describe, expect, it } from 'vitest';
import type { CanvasEdge, CanvasNode } from '../../base/canvas/format';
import { cardHandles, FlowItems, HANDLE_BOX } from './flowItems';
import { CanvasDocument } from './document';

const card = (id: string, extra: Partial<CanvasNode> = {}): CanvasNode => ({ id, type: 'text', x: 0, y: 0, width: 260, height: 140, text: id, ...extra });
const link = (id: string, fromNode: string, toNode: string, extra: Partial<CanvasEdge> = {}): CanvasEdge => ({ id, fromNode, toNode, fromSide: 'right', toSide: 'left', ...extra });

describe('cardHandles', () => {
  // The flow draws a connection from its handle's box, so each box must be centred on the middle
  // of its side, as the page draws the handles.
  it.each([
    ['top', 130, 0],
    ['right', 260, 70],
    ['bottom', 130, 140],
    ['left', 0, 70],
  ])('puts the %s handle on the middle of that side', (side, cx, cy) => {
    const h = cardHandles('a', 260, 140).find((x) => x.id === side)!;
    expect(h).toMatchObject({ type: 'source', position: side, nodeId: 'a', width: HANDLE_BOX, height: HANDLE_BOX });
    expect([h.x + h.width! / 2, h.y + h.height! / 2]).toEqual([cx, cy]);
  });
});

// Cards and connections changed in place, counted the way the document counts them.
const versions = new WeakMap<object, number>();
const versionOf = (x: object) => versions.get(x) ?? 0;
const changed = <T extends object>(x: T, edit: (x: T) => void) => {
  edit(x);
  versions.set(x, versionOf(x) + 1);
};

describe('FlowItems', () => {
  const none = new Set<string>();

  it('hands back the items the flow holds for what did not change, and new ones only for what did', () => {
    const items = new FlowItems(versionOf);
    const doc = [card('a'), card('b'), card('g', { type: 'group' })];
    const first = items.nodeList(doc, [], none, null);
    expect(first.map((n) => n.id)).toEqual(['g', 'a', 'b']);
    expect(first[1]).toMatchObject({ measured: { width: 260, height: 140 }, width: 260, height: 140, position: { x: 0, y: 0 } });

    expect(items.nodeList(doc, first, none, null)).toEqual(first);
    const same = items.nodeList(doc, first, none, null);
    same.forEach((n, i) => expect(n).toBe(first[i]));

    // The document changes its cards in place.
    changed(doc[1]!, (n) => (n.text = 'changed'));
    const next = items.nodeList(doc, same, none, null);
    expect(next[0]).toBe(first[0]);
    expect(next[1]).toBe(first[1]);
    expect(next[2]).not.toBe(first[2]);
    expect((next[2]!.data.node as CanvasNode).text).toBe('changed');
    // The item shown keeps its own copy of the card until it is built again.
    expect((first[2]!.data.node as CanvasNode).text).toBe('b');
  });

  it.each([
    ['selected', (items: FlowItems, doc: CanvasNode[], held: ReturnType<FlowItems['nodeList']>) => items.nodeList(doc, held, new Set(['a']), null)],
    ['edited', (items: FlowItems, doc: CanvasNode[], held: ReturnType<FlowItems['nodeList']>) => items.nodeList(doc, held, new Set(), 'a')],
    ['moved', (items: FlowItems, doc: CanvasNode[], held: ReturnType<FlowItems['nodeList']>) => items.nodeList([{ ...doc[0]!, x: 40 }, doc[1]!], held, new Set(), null)],
    ['replaced by the flow', (items: FlowItems, doc: CanvasNode[], held: ReturnType<FlowItems['nodeList']>) => items.nodeList(doc, [{ ...held[0]!, dragging: true }, held[1]!], new Set(), null)],
  ])('builds a card anew once it is %s', (_, again) => {
    const items = new FlowItems(versionOf);
    const doc = [card('a'), card('b')];
    const held = items.nodeList(doc, [], new Set(), null);
    const next = again(items, doc, held);
    expect(next[0]).not.toBe(held[0]);
    expect(next[1]).toBe(held[1]);
  });

  it('an edited card is not draggable and a selected one is selected', () => {
    const items = new FlowItems(versionOf);
    const [a, b] = items.nodeList([card('a'), card('b')], [], new Set(['b']), 'a');
    expect(a).toMatchObject({ draggable: false, selected: false });
    expect(b).toMatchObject({ selected: true });
    expect(b).not.toHaveProperty('draggable');
  });

  it('keeps unchanged connections and builds a relabelled or reselected one anew', () => {
    const items = new FlowItems(versionOf);
    const doc = [link('x', 'a', 'b'), link('y', 'b', 'a', { fromSide: 'bottom', toSide: 'weird' })];
    const first = items.edgeList(doc, [], none);
    expect(first[1]).toMatchObject({ source: 'b', target: 'a', sourceHandle: 'bottom', targetHandle: 'left' });
    changed(doc[0]!, (e) => (e.label = 'because'));
    const next = items.edgeList(doc, first, new Set(['y']));
    expect(next[0]).toMatchObject({ label: 'because' });
    expect(next[0]).not.toBe(first[0]);
    expect(next[1]).toMatchObject({ selected: true });
    expect(items.edgeList(doc, next, new Set(['y']))[1]).toBe(next[1]);
  });
});

describe('FlowItems over the document', () => {
  const TEXT = JSON.stringify({
    nodes: [
      { id: 'g', type: 'group', x: 0, y: 0, width: 600, height: 400 },
      { id: 'a', type: 'text', x: 1000, y: 0, width: 260, height: 140, text: 'A' },
      { id: 'b', type: 'text', x: 1400, y: 0, width: 260, height: 140, text: 'B' },
      { id: 'c', type: 'text', x: 1800, y: 0, width: 260, height: 140, text: 'C', color: '2' },
    ],
    edges: [
      { id: 'x', fromNode: 'a', fromSide: 'right', toNode: 'b', toSide: 'left' },
      { id: 'y', fromNode: 'b', fromSide: 'right', toNode: 'c', toSide: 'left' },
    ],
  });
  // Each edit through the document builds anew the items of what it changed, and only those.
  it.each<[string, (d: CanvasDocument) => void, string[], string[]]>([
    ['a text edit', (d) => d.updateText('a', 'new'), ['a'], []],
    ['a move', (d) => d.moveNodes([{ id: 'b', x: 5, y: 5 }]), ['b'], []],
    ['a move to where the card is', (d) => d.moveNodes([{ id: 'b', x: 1400, y: 0 }]), [], []],
    ['a resize', (d) => d.resizeNode('c', 300, 200), ['c'], []],
    ['a colour', (d) => d.setColor({ nodeIds: ['a'], edgeIds: ['y'] }, '3'), ['a'], ['y']],
    ['a colour taken off', (d) => d.setColor({ nodeIds: ['a', 'c'], edgeIds: [] }, null), ['c'], []],
    ['a label', (d) => d.updateEdgeLabel('x', 'why'), [], ['x']],
    ['a card put in a group', (d) => d.moveIntoGroup('c', 'g'), ['g', 'c'], []],
    ['a card taken out to the top level', (d) => d.moveToTopLevel('a'), ['a'], []],
    ['an undo of a move, whose cards are all copies', (d) => (d.moveNodes([{ id: 'b', x: 5, y: 5 }]), d.undo()), ['b'], []],
    ['a deletion', (d) => d.deleteSelection({ nodeIds: ['c'], edgeIds: [] }), [], []],
  ])('%s', (_, edit, nodes, edges) => {
    const doc = new CanvasDocument({ write: async () => {}, newId: () => 'new', setTimer: () => 0, clearTimer: () => {} });
    doc.load(TEXT);
    const items = new FlowItems((x) => doc.versionOf(x));
    const heldNodes = items.nodeList(doc.doc!.nodes, [], new Set(), null);
    const heldEdges = items.edgeList(doc.doc!.edges, [], new Set());
    // Built once more unchanged, to see that a second look changes nothing either.
    items.nodeList(doc.doc!.nodes, heldNodes, new Set(), null);
    items.edgeList(doc.doc!.edges, heldEdges, new Set());
    edit(doc);
    const before = new Set<object>([...heldNodes, ...heldEdges]);
    const fresh = (list: { id: string }[]) => list.filter((i) => !before.has(i)).map((i) => i.id);
    expect(fresh(items.nodeList(doc.doc!.nodes, heldNodes, new Set(), null))).toEqual(nodes);
    expect(fresh(items.edgeList(doc.doc!.edges, heldEdges, new Set()))).toEqual(edges);
  });
});
