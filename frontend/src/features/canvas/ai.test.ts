import { describe, expect, it } from 'vitest';
import type { Generate, GenerateOptions } from '../ai';
import { CanvasDocument } from './document';
import { cardSpec, expandCard, generateCard, NO_SOURCE_TEXT, NO_USABLE_CARDS, NOTHING_TO_EXPAND } from './ai';
import type { CanvasNode } from '../../base/canvas/format';

const text = (id: string, x: number, y: number, body: string): CanvasNode => ({ id, type: 'text', x, y, width: 250, height: 150, text: body });
const file = (id: string, path: string): CanvasNode => ({ id, type: 'file', x: 0, y: 500, width: 320, height: 220, file: path });

function model(reply: string) {
  const calls: GenerateOptions[] = [];
  const chat: Generate = async (o) => (calls.push(o), reply);
  return { chat, calls };
}
const io = { model: 'gemma.gguf', now: () => 1700000000000, readNote: async (f: string) => (f === 'Plants.md' ? 'Roots drink water.' : '') };

describe('a card from selected cards', () => {
  it('reads text and Markdown file cards, skips the rest, and places the card right of the selection', async () => {
    const m = model('Roots and leaves work together to keep the plant alive.');
    const made = (await generateCard([text('a', 0, 40, 'Leaves make sugar.'), file('b', 'Plants.md'), file('c', 'photo.png'), text('d', 300, 10, '  ')], 'Connect them', m.chat, io))!;
    expect(made).toMatchObject({ x: 610, y: 10, skipped: 2, record: { model: 'gemma.gguf', prompt: 'Connect them', sourceNodeIds: ['a', 'b', 'c', 'd'], generatedAt: 1700000000000 } });
    expect(m.calls[0]!.system.startsWith(`${cardSpec('Connect them').prompt} The source material combines several notes`)).toBe(true);
    expect(m.calls[0]!.user).toBe('## card:a\n\nLeaves make sugar.\n\n## card:b\n\nRoots drink water.');
    expect(m.calls[0]!.maxTokens).toBe(1200);
  });

  it('refuses cards without text', async () => {
    await expect(generateCard([file('c', 'photo.png')], 'x', model('').chat, io)).rejects.toThrow(NO_SOURCE_TEXT);
  });
});

describe('expanding a card', () => {
  let n = 0;
  const ids = { ...io, newId: () => `new-${++n}` };
  it('places the cards centred beside the source and connects each one', async () => {
    const reply = '```json\n[{"title":"Roots","text":"Drink."},{"title":"Stem","text":"Carries."},{"title":"Leaves","text":"Make sugar."},{"title":"Seeds","text":"Spread."}]\n```';
    const made = (await expandCard(text('s', 100, 400, 'Plants'), model(reply).chat, ids))!;
    expect(made.nodes.map((c) => [c.x, c.y, c.text])).toEqual([
      [470, 145, '## Roots\n\nDrink.'],
      [470, 315, '## Stem\n\nCarries.'],
      [470, 485, '## Leaves\n\nMake sugar.'],
      [470, 655, '## Seeds\n\nSpread.'],
    ]);
    expect(made.nodes[0]!.vellumly).toEqual({ ai: { model: 'gemma.gguf', prompt: 'Expand: Roots', sourceNodeIds: ['s'], generatedAt: 1700000000000, kind: 'expand' } });
    expect(made.edges.every((e) => e.fromNode === 's' && e.fromSide === 'right' && e.toSide === 'left')).toBe(true);

    const doc = new CanvasDocument({ write: async () => {}, newId: () => `e${++n}`, setTimer: () => 0, clearTimer: () => {} });
    doc.load(JSON.stringify({ nodes: [text('s', 100, 400, 'Plants'), text('new-1', 0, 0, 'taken')], edges: [] }));
    doc.addNodesWithEdges(made.nodes, made.edges);
    const added = doc.doc!.edges.map((e) => e.toNode);
    expect(added).toHaveLength(4);
    expect(added.every((id) => doc.doc!.nodes.some((x) => x.id === id && x.text?.startsWith('## ')))).toBe(true);
    doc.undo();
    expect(doc.doc!.nodes).toHaveLength(2);
    expect(doc.doc!.edges).toHaveLength(0);
  });

  it.each([
    ['no text', text('s', 0, 0, ''), 'x', NOTHING_TO_EXPAND],
    ['a reply without cards', text('s', 0, 0, 'Plants'), 'The model had nothing structured to say about this one.', NO_USABLE_CARDS],
  ])('fails on %s', async (_n, source, reply, message) => {
    await expect(expandCard(source, model(reply).chat, ids)).rejects.toThrow(message);
  });
});
