import { describe, expect, it } from 'vitest';
import { getBezierPath, Position } from '@xyflow/svelte';
import type { CanvasEdge, CanvasNode } from '../../base/canvas/format';
import { flowEdge, flowNode, titleOf } from './flowItems';
import { edgeCurve, edgeStroke, fitTitle, handlePoint, hitAt, plan, viewRect, type Looks } from './lowDetail';

const card = (id: string, x: number, y: number, extra: Partial<CanvasNode> = {}): CanvasNode => ({ id, type: 'text', x, y, width: 200, height: 100, text: id, ...extra });
const link = (id: string, fromNode: string, toNode: string, extra: Partial<CanvasEdge> = {}): CanvasEdge => ({ id, fromNode, toNode, fromSide: 'right', toSide: 'left', ...extra });

describe('edgeCurve', () => {
  // The drawing must lay each connection exactly where the flow draws it once the view zooms in.
  const sides = ['top', 'right', 'bottom', 'left'] as const;
  const cases = sides.flatMap((a) => sides.map((b) => [a, b] as const));
  it.each(cases)('from %s to %s, as the flow computes the path', (fromSide, toSide) => {
    const pairs: [{ x: number; y: number }, { x: number; y: number }][] = [
      [{ x: 0, y: 0 }, { x: 400, y: 120 }],
      [{ x: 400, y: 300 }, { x: -50, y: 10 }],
    ];
    for (const [from, to] of pairs) {
      const [path] = getBezierPath({ sourceX: from.x, sourceY: from.y, sourcePosition: fromSide as Position, targetX: to.x, targetY: to.y, targetPosition: toSide as Position });
      const c = edgeCurve(from, fromSide, to, toSide);
      expect(path).toBe(`M${c[0]},${c[1]} C${c[2]},${c[3]} ${c[4]},${c[5]} ${c[6]},${c[7]}`);
    }
  });

  it('starts and ends where the flow places the handles of a card the flow was given', () => {
    const n = flowNode(card('a', 10, 20), false, false);
    for (const h of n.handles!) {
      // The flow's anchor: the handle box's outer side (see getHandlePosition).
      const x = 10 + h.x + (h.position === Position.Right ? h.width! : h.position === Position.Left ? 0 : h.width! / 2);
      const y = 20 + h.y + (h.position === Position.Bottom ? h.height! : h.position === Position.Top ? 0 : h.height! / 2);
      expect(handlePoint({ x: 10, y: 20, width: 200, height: 100 }, h.position as 'top')).toEqual({ x, y });
    }
  });
});

describe('plan', () => {
  const nodes = [
    flowNode(card('g', 0, 0, { type: 'group', width: 1000, height: 600 }), false, false),
    flowNode(card('a', 0, 0), false, false),
    flowNode(card('b', 300, 0), true, false),
    flowNode(card('far', 5000, 5000), false, false),
    flowNode(card('edit', 600, 0), false, true),
  ];
  const edges = [flowEdge(link('ab', 'a', 'b'), false), flowEdge(link('a-far', 'a', 'far'), false), flowEdge(link('far-far', 'far', 'far'), false), flowEdge(link('gone', 'a', 'missing'), false)];
  const view = { x: -50, y: -50, width: 1200, height: 800 };

  it('draws groups, connections and cards in view, and leaves the selected and the edited card to the flow', () => {
    const p = plan(nodes, edges, nodes.length, edges.length, view);
    expect(p.groups.map((n) => n.id)).toEqual(['g']);
    expect(p.cards.map((n) => n.id)).toEqual(['a']);
    // A connection of a selected card is still drawn; one far off, or to a card not there, is not;
    // one crossing the view from a card outside it is.
    expect(p.edges.map((e) => e.edge.id)).toEqual(['ab', 'a-far']);
  });

  it('draws only the parts of a first drawing shown so far', () => {
    const p = plan(nodes, edges, 2, 1, view);
    expect(p.cards.map((n) => n.id)).toEqual(['a']);
    // 'b' is not shown yet, so neither is the connection to it.
    expect(p.edges).toEqual([]);
  });

  it('takes the view from the flow transform', () => {
    expect(viewRect({ x: 100, y: -50, zoom: 0.5 }, 800, 600)).toEqual({ x: -200, y: 100, width: 1600, height: 1200 });
  });
});

describe('what a card and a connection look like', () => {
  const looks = { edge: 'grey', edgeSelected: 'dark', colour: (c: string) => `resolved ${c}` } as unknown as Looks;
  it.each([
    ['a plain connection', link('e', 'a', 'b'), false, { colour: 'grey', width: 1 }],
    ['a selected one', link('e', 'a', 'b'), true, { colour: 'dark', width: 1 }],
    ['a preset colour', link('e', 'a', 'b', { color: '3' }), false, { colour: 'resolved var(--canvas-tint-3)', width: 2 }],
    ['a hex colour, selected', link('e', 'a', 'b', { color: '#123456' }), true, { colour: 'resolved #123456', width: 2 }],
  ])('%s', (_, e, selected, want) => {
    expect(edgeStroke(flowEdge(e, selected), looks)).toEqual(want);
  });

  it.each([
    ['a text card: its first line without the heading marks', card('a', 0, 0, { text: '\n## Plans  \nmore' }), 'Plans'],
    ['an empty text card', card('a', 0, 0, { text: '' }), 'Untitled'],
    ['a file card: the file name', card('a', 0, 0, { type: 'file', file: 'Notes/Deep/Plan.md' }), 'Plan.md'],
    ['a link card: the host', card('a', 0, 0, { type: 'link', url: 'https://example.com/a?b' }), 'example.com'],
    ['a link that is no URL: as written', card('a', 0, 0, { type: 'link', url: 'not a url' }), 'not a url'],
    ['a group without a label', card('a', 0, 0, { type: 'group' }), 'Group'],
  ])('the title of %s', (_, n, want) => {
    expect(titleOf(n)).toBe(want);
  });

  // One unit per character: easy to check by eye.
  const measure = (s: string) => [...s].length;
  it.each([
    ['fits whole', 'abcdef', 6, 'abcdef'],
    ['cut with an ellipsis inside the width', 'abcdefgh', 6, 'abcde…'],
    ['nothing but the ellipsis in a tiny card', 'abcdef', 1, '…'],
    ['never splits a character of two code units', '😀😀😀😀', 3, '😀😀…'],
  ])('a title that %s', (_, text, max, want) => {
    const got = fitTitle(text, max, measure);
    expect(got).toBe(want);
    expect(measure(got) <= max || got === '…').toBe(true);
  });
});

describe('hitAt', () => {
  // A group holding card 'a', a card 'b' over part of 'a', and a connection from 'a' to 'c' that
  // runs straight along y = 50 (right side to left side at the same height).
  const nodes = [
    flowNode(card('g', -100, -100, { type: 'group', width: 1200, height: 500 }), false, false),
    flowNode(card('a', 0, 0), false, false),
    flowNode(card('b', 150, 50), false, false),
    flowNode(card('c', 600, 0), false, false),
  ];
  const edges = [flowEdge(link('ac', 'a', 'c'), false)];
  it.each([
    ['inside a card', { x: 20, y: 20 }, { kind: 'node', id: 'a' }],
    ['on the later card where two overlap', { x: 170, y: 70 }, { kind: 'node', id: 'b' }],
    ['on a handle sticking out of its card', { x: 100, y: -5 }, { kind: 'node', id: 'a' }],
    ['on a connection, over the group', { x: 450, y: 50 }, { kind: 'edge', id: 'ac' }],
    ['near a connection, within its hit stroke', { x: 450, y: 58 }, { kind: 'edge', id: 'ac' }],
    ['in the group away from the rest', { x: 450, y: 300 }, { kind: 'node', id: 'g' }],
    ['on bare canvas', { x: 2000, y: 2000 }, null],
  ])('%s', (_, p, want) => {
    expect(hitAt(nodes, edges, nodes.length, edges.length, p)).toEqual(want);
  });

  it('misses the cards and connections of parts not shown yet', () => {
    expect(hitAt(nodes, edges, 3, 0, { x: 650, y: 50 })).toEqual({ kind: 'node', id: 'g' });
    expect(hitAt(nodes, edges, 3, 1, { x: 450, y: 50 })).toEqual({ kind: 'node', id: 'g' });
  });
});
