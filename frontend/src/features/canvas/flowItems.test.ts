import { describe, expect, it } from 'vitest';
import type { CanvasEdge, CanvasNode } from '../../base/canvas/format';
import { cardHandles, FlowItems, HANDLE_BOX } from './flowItems';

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

describe('FlowItems', () => {
  const none = new Set<string>();

  it('hands back the items the flow holds for what did not change, and new ones only for what did', () => {
    const items = new FlowItems();
    const doc = [card('a'), card('b'), card('g', { type: 'group' })];
    const first = items.nodeList(doc, [], none, null);
    expect(first.map((n) => n.id)).toEqual(['g', 'a', 'b']);
    expect(first[1]).toMatchObject({ measured: { width: 260, height: 140 }, width: 260, height: 140, position: { x: 0, y: 0 } });

    expect(items.nodeList(doc, first, none, null)).toEqual(first);
    const same = items.nodeList(doc, first, none, null);
    same.forEach((n, i) => expect(n).toBe(first[i]));

    // The document changes its cards in place.
    doc[1]!.text = 'changed';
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
    const items = new FlowItems();
    const doc = [card('a'), card('b')];
    const held = items.nodeList(doc, [], new Set(), null);
    const next = again(items, doc, held);
    expect(next[0]).not.toBe(held[0]);
    expect(next[1]).toBe(held[1]);
  });

  it('an edited card is not draggable and a selected one is selected', () => {
    const items = new FlowItems();
    const [a, b] = items.nodeList([card('a'), card('b')], [], new Set(['b']), 'a');
    expect(a).toMatchObject({ draggable: false, selected: false });
    expect(b).toMatchObject({ selected: true });
    expect(b).not.toHaveProperty('draggable');
  });

  it('keeps unchanged connections and builds a relabelled or reselected one anew', () => {
    const items = new FlowItems();
    const doc = [link('x', 'a', 'b'), link('y', 'b', 'a', { fromSide: 'bottom', toSide: 'weird' })];
    const first = items.edgeList(doc, [], none);
    expect(first[1]).toMatchObject({ source: 'b', target: 'a', sourceHandle: 'bottom', targetHandle: 'left' });
    doc[0]!.label = 'because';
    const next = items.edgeList(doc, first, new Set(['y']));
    expect(next[0]).toMatchObject({ label: 'because' });
    expect(next[0]).not.toBe(first[0]);
    expect(next[1]).toMatchObject({ selected: true });
    expect(items.edgeList(doc, next, new Set(['y']))[1]).toBe(next[1]);
  });
});
