import { describe, expect, it } from 'vitest';
import { CanvasDocument, type CanvasIo } from './document';
import { freeCanvasPath } from '../../state/workspace/canvasHost';
import type { CanvasDoc, CanvasNode } from '../../base/canvas/format';
import { agentCardNodes, canvas_to_note, expandPlacement, fitViewport, groupMemberIds, groupOfNode, outlineRows, readExpandReply } from '../../base/canvas/geometry';

/** A document whose timers are run by hand and whose disk is a string. */
function harness(text = '{"nodes":[],"edges":[]}\n') {
  const timers: (() => void)[] = [];
  const disk = { text, writes: 0, fail: null as string | null };
  let n = 0;
  const io: CanvasIo = {
    write: async (t, expected) => {
      if (disk.fail) throw disk.fail;
      if (expected !== null && expected !== disk.text) throw 'CONFLICT_ON_DISK: the file changed on disk since you last loaded it.';
      disk.text = t;
      disk.writes++;
    },
    newId: () => (++n === 2 ? 'id-1' : `id-${n}`),
    setTimer: (fn) => timers.push(fn),
    clearTimer: () => undefined,
  };
  const doc = new CanvasDocument(io);
  doc.load(text);
  return { doc, disk, runTimers: async () => { for (const t of timers.splice(0)) t(); await doc.flushSave(); } };
}
const node = (id: string, x: number, y: number, w: number, h: number, type: CanvasNode['type'] = 'text'): CanvasNode => ({ id, type, x, y, width: w, height: h, ...(type === 'text' ? { text: id } : {}) });

describe('CanvasDocument', () => {
  it('refuses work before a document is loaded', () => {
    const { doc } = harness('[]');
    expect(doc.loadError?.message).toBe('This canvas file does not contain a canvas document.');
    expect(() => doc.addTextNode(0, 0)).toThrow('Canvas is not loaded.');
  });

  it('renames a colliding new id and counts changes only when something changed', () => {
    const { doc } = harness();
    const a = doc.addTextNode(0, 0);
    const b = doc.addTextNode(10, 10);
    expect([a, b]).toEqual(['id-1', 'id-1-2']);
    const rev = doc.revision;
    doc.moveNodes([{ id: a, x: 0, y: 0 }]);
    doc.updateText('missing', 'x');
    expect(doc.revision).toBe(rev);
    expect(doc.undoStack).toHaveLength(2);
  });

  it('makes one undo step of a whole drag gesture and of a delete with its connections', () => {
    const { doc } = harness();
    const g = doc.addGroup(0, 0);
    const members = [doc.addTextNodeInGroup(g)!, doc.addTextNodeInGroup(g)!, doc.addTextNodeInGroup(g)!];
    expect(doc.groupMemberIds(g)).toEqual(members);
    // the third slot grew the group to hold it
    expect(doc.doc!.nodes.find((n) => n.id === g)!.height).toBe(32 + 2 * 166 + 150 + 16);
    const steps = doc.undoStack.length;
    const ids = [g, ...members];
    for (const d of [5, 10, 15]) doc.moveNodes(ids.map((id) => ({ id, x: d, y: d })), true);
    doc.endGesture();
    expect(doc.undoStack.length).toBe(steps + 1);
    doc.undo();
    expect(doc.doc!.nodes.map((n) => n.x)).toEqual([0, 16, 16, 16]);
    doc.connectNodes(members[0]!, members[1]!);
    doc.connectNodes(members[1]!, members[2]!);
    doc.deleteSelection({ nodeIds: [members[1]!], edgeIds: [] });
    expect(doc.doc!.edges).toHaveLength(0);
    doc.undo();
    expect(doc.doc!.edges).toHaveLength(2);
    expect(doc.doc!.nodes).toHaveLength(4);
    doc.redo();
    expect(doc.doc!.edges).toHaveLength(0);
  });

  it('keeps at most 100 steps of history', () => {
    const { doc } = harness();
    const a = doc.addTextNode(0, 0);
    for (let i = 1; i <= 120; i++) doc.moveNodes([{ id: a, x: i, y: 0 }]);
    expect(doc.undoStack).toHaveLength(100);
  });

  it('saves after the quiet time with the text last read as the expected content', async () => {
    const h = harness();
    h.doc.addTextNode(1, 2);
    expect(h.doc.dirty).toBe(true);
    await h.runTimers();
    expect(h.disk.writes).toBe(1);
    expect(JSON.parse(h.disk.text).nodes[0]).toMatchObject({ x: 1, y: 2, type: 'text', text: '' });
    expect(h.doc.dirty).toBe(false);
    // our own write coming back from the watcher changes nothing
    h.doc.onExternalChange(h.disk.text);
    expect(h.doc.conflict).toBe(false);
  });

  it('turns an outside change under unsaved edits into a conflict, and "keep" writes over it', async () => {
    const h = harness();
    h.doc.addTextNode(0, 0);
    h.disk.text = '{"nodes":[],"edges":[],"theirs":true}\n';
    await h.runTimers();
    expect(h.doc.conflict).toBe(true);
    expect(h.disk.text).toContain('theirs');
    h.doc.resolveConflict({ kind: 'keep', diskText: h.disk.text });
    await h.runTimers();
    expect(h.doc.conflict).toBe(false);
    expect(JSON.parse(h.disk.text).nodes).toHaveLength(1);
  });

  it('reloads an outside change silently when nothing is unsaved, and reports a failed write', async () => {
    const h = harness();
    h.doc.onExternalChange('{"nodes":[{"id":"z","type":"group","x":0,"y":0,"width":1,"height":1}],"edges":[]}');
    expect(h.doc.doc!.nodes[0]!.id).toBe('z');
    h.disk.fail = 'disk full';
    h.doc.addTextNode(0, 0);
    await h.runTimers();
    expect(h.doc.saveError).toBe('The canvas could not be saved. Your changes are still here; retrying on the next edit.');
    expect(h.doc.dirty).toBe(true);
  });
});

describe('groups', () => {
  it.each([
    { card: node('c', 0, 0, 250, 150), inGroup: true },
    { card: node('c', 200, 0, 250, 150), inGroup: false },
  ])('a card at x $card.x belongs to a 400 x 300 group: $inGroup', ({ card, inGroup }) => {
    const g = node('g', 0, 0, 400, 300, 'group');
    expect(groupMemberIds([g, card], g)).toEqual(inGroup ? ['c'] : []);
  });

  it('puts a card in nested groups under both for members and export, under the smaller for the outline', () => {
    const big = { ...node('big', 0, 0, 1000, 1000, 'group'), label: 'Big' };
    const small = { ...node('small', 10, 10, 400, 300, 'group'), label: 'Small' };
    const card = node('c', 20, 20, 100, 100);
    const doc: CanvasDoc = { nodes: [big, small, card], edges: [] };
    expect(groupMemberIds(doc.nodes, big)).toEqual(['c']);
    expect(groupOfNode(doc.nodes, card)?.id).toBe('small');
    expect(canvas_to_note(doc, 'Plan')).toBe('# Plan\n\n## Big\n\nc\n\n## Small\n\nc\n');
    expect(outlineRows(doc).map((r) => [r.title, r.children.map((c) => c.id)])).toEqual([['Big', []], ['Small', ['c']]]);
  });
});

describe('export as note', () => {
  it('lists groups by position, loose cards under Notes, and the connections', () => {
    const doc: CanvasDoc = {
      nodes: [
        { ...node('g2', 0, 500, 400, 300, 'group') },
        { ...node('g1', 0, 0, 400, 300, 'group'), label: 'Ideas' },
        { ...node('t', 10, 10, 100, 100), text: '# Title\n\nBody  ' },
        { id: 'f', type: 'file', x: 10, y: 150, width: 100, height: 100, file: 'notes/Plan.md' },
        { id: 'p', type: 'file', x: 900, y: 0, width: 100, height: 100, file: 'img/a.png' },
        { id: 'l', type: 'link', x: 900, y: 200, width: 100, height: 50, url: 'https://example.com' },
        { ...node('e', 900, 400, 100, 100), text: '  ' },
      ],
      edges: [{ id: 'x', fromNode: 't', toNode: 'f', label: ' next ' }, { id: 'y', fromNode: 'l', toNode: 'e' }],
    };
    expect(canvas_to_note(doc, 'Board')).toBe(
      '# Board\n\n## Ideas\n\n# Title\n\nBody\n\n- [[Plan]]\n\n## Notes\n\n- img/a.png\n\n- <https://example.com>\n\n## Connections\n\n- Title -> Plan.md: next\n- https://example.com -> Untitled card\n',
    );
  });
});

describe('outline order', () => {
  it('walks connections from the card with the fewest incoming ones, then lists loose cards', () => {
    const doc: CanvasDoc = {
      nodes: [node('b', 0, 0, 10, 10), node('a', 0, 0, 10, 10), node('c', 0, 0, 10, 10), node('lone', 0, 0, 10, 10)],
      edges: [{ id: 'e1', fromNode: 'a', toNode: 'b' }, { id: 'e2', fromNode: 'b', toNode: 'c', label: 'then' }],
    };
    // the nodes overlap but there is no group, so all are ungrouped
    const rows = outlineRows(doc);
    expect(rows.map((r) => r.id)).toEqual(['a', 'loose']);
    expect(rows[0]!.children.map((c) => [c.kind, c.title])).toEqual([['card', 'b'], ['card', 'c'], ['edge', 'linked to b']]);
    expect(rows[0]!.children[0]!.children.map((c) => c.title)).toEqual(['linked to c, labelled then']);
    expect(rows[1]!.children.map((c) => c.id)).toEqual(['lone']);
  });
});

describe('AI replies and placement', () => {
  it.each([
    { name: 'a JSON array', reply: '[{"title":" A ","text":"one"},{"title":"","text":""},{"title":"B","text":"two"}]', titles: ['A', 'B'] },
    { name: 'a fenced block with four items', reply: 'Sure:\n```json\n[{"title":"1","text":"a"},{"title":"2","text":"b"},{"title":"3","text":"c"},{"title":"4","text":"d"}]\n```', titles: ['1', '2', '3', '4'] },
    { name: 'sections', reply: 'intro\n## One\nfirst\n## Two\nsecond\nmore\n## Three\nthird', titles: ['One', 'Two', 'Three'] },
    { name: 'at most five', reply: JSON.stringify(Array.from({ length: 7 }, (_, i) => ({ title: `${i}`, text: 'x' }))), titles: ['0', '1', '2', '3', '4'] },
    { name: 'nothing usable', reply: 'I cannot help with that.', titles: [] },
  ])('$name', ({ reply, titles }) => expect(readExpandReply(reply).map((c) => c.title)).toEqual(titles));

  it('centres expanded cards on the source', () => {
    expect(expandPlacement({ x: 100, y: 500, width: 250, height: 150 }, 4).map((p) => [p.x, p.y])).toEqual([[470, 245], [470, 415], [470, 585], [470, 755]]);
    expect(expandPlacement(null, 1)).toEqual([{ x: 370, y: 0 }]);
  });

  it('lays agent cards in rows of three below the canvas with the smallest free ids', () => {
    const cards = agentCardNodes([node('agent-1', 50, 0, 10, 100)], [{ title: 'T', text: 'body' }, { title: ' ', text: 'only' }, { title: 'c', text: '' }, { title: 'd', text: '' }]);
    expect(cards.map((c) => [c.id, c.x, c.y])).toEqual([['agent-2', 50, 160], ['agent-3', 430, 160], ['agent-4', 810, 160], ['agent-5', 50, 440]]);
    expect(cards[0]!.text).toBe('## T\n\nbody');
    expect(cards[1]!.text).toBe('only');
  });
});

describe('the first view', () => {
  const z = 1000 / (1300 * 1.3);
  it.each([
    { name: 'small cards are not enlarged', nodes: [node('a', 0, 0, 100, 100)], expected: { x: 450, y: 250, zoom: 1 } },
    { name: 'a wide canvas zooms out to fit with a margin', nodes: [node('a', 0, 0, 1300, 100)], expected: { x: 500 - 650 * z, y: 300 - 50 * z, zoom: z } },
    { name: 'an empty canvas centres the origin', nodes: [], expected: { x: 500, y: 300, zoom: 1 } },
  ])('$name', ({ nodes, expected }) => {
    const v = fitViewport(nodes, 1000, 600);
    expect([v.x, v.y, v.zoom].map((n) => n.toFixed(4))).toEqual([expected.x, expected.y, expected.zoom].map((n) => n.toFixed(4)));
  });
});

describe('new canvas names', () => {
  it.each([
    { taken: [], expected: '/L/Untitled.canvas' },
    { taken: ['/L/Untitled.canvas', '/L/Untitled 2.canvas'], expected: '/L/Untitled 3.canvas' },
    { taken: ['/L/Untitled.canvas', ...Array.from({ length: 48 }, (_, i) => `/L/Untitled ${i + 2}.canvas`)], expected: '/L/Untitled 50.canvas' },
  ])('with $taken.length taken', async ({ taken, expected }) => {
    const seen: string[] = [];
    const path = await freeCanvasPath('/L', async (p) => (seen.push(p), taken.includes(p)));
    expect(path).toBe(expected);
    // the fiftieth name is used without being tested
    expect(seen).not.toContain('/L/Untitled 50.canvas');
  });
});
