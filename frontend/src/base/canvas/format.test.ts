import { describe, expect, it } from 'vitest';
import { CANVAS_MAX_BYTES, EMPTY_CANVAS_TEXT, colourOf, parse_canvas, serialize_canvas, sideOf } from './format';

const text = (id: string, extra: object = {}) => ({ id, type: 'text', x: 0, y: 0, width: 250, height: 150, text: '', ...extra });
const j = (v: unknown) => JSON.stringify(v);

describe('parse_canvas refuses a bad file with the first problem found', () => {
  const cases: { name: string; input: string; kind: string; message: string }[] = [
    { name: 'not JSON', input: '{nodes:', kind: 'invalid-json', message: 'This canvas file is not valid JSON.' },
    { name: 'an array', input: '[]', kind: 'invalid-shape', message: 'This canvas file does not contain a canvas document.' },
    { name: 'null', input: 'null', kind: 'invalid-shape', message: 'This canvas file does not contain a canvas document.' },
    { name: 'nodes not a list', input: j({ nodes: {} }), kind: 'invalid-shape', message: 'This canvas file has malformed nodes or edges.' },
    { name: 'edges not a list', input: j({ nodes: [], edges: 'x' }), kind: 'invalid-shape', message: 'This canvas file has malformed nodes or edges.' },
    { name: 'node not an object', input: j({ nodes: [text('a'), 3] }), kind: 'invalid-shape', message: 'Node 1 is malformed.' },
    { name: 'node without id', input: j({ nodes: [text('')] }), kind: 'invalid-shape', message: 'Node 0 has no id.' },
    { name: 'unknown type', input: j({ nodes: [text('a', { type: 'note' })] }), kind: 'invalid-shape', message: 'Node 0 has an unsupported type.' },
    { name: 'missing height', input: j({ nodes: [text('a', { height: 'big' })] }), kind: 'invalid-shape', message: 'Node 0 is missing its position or size.' },
    { name: 'text card without text', input: j({ nodes: [text('a', { text: 1 })] }), kind: 'invalid-shape', message: 'Node 0 is a text card without text.' },
    { name: 'file card without path', input: j({ nodes: [text('a', { type: 'file', file: '' })] }), kind: 'invalid-shape', message: 'Node 0 is a file card without a file path.' },
    { name: 'link card without url', input: j({ nodes: [text('a', { type: 'link' })] }), kind: 'invalid-shape', message: 'Node 0 is a link card without a url.' },
    { name: 'two nodes share an id', input: j({ nodes: [text('a'), text('a')] }), kind: 'invalid-shape', message: 'Two cards share the id "a".' },
    { name: 'edge without id', input: j({ nodes: [text('a')], edges: [{ fromNode: 'a', toNode: 'a' }] }), kind: 'invalid-shape', message: 'Edge 0 is malformed.' },
    { name: 'two edges share an id', input: j({ nodes: [text('a')], edges: [{ id: 'e', fromNode: 'a', toNode: 'a' }, { id: 'e', fromNode: 'a', toNode: 'a' }] }), kind: 'invalid-shape', message: 'Two connections share the id "e".' },
    { name: 'edge to a deleted card', input: j({ nodes: [text('a')], edges: [{ id: 'e', fromNode: 'a', toNode: 'gone' }] }), kind: 'invalid-shape', message: 'Edge 0 points at a card that does not exist.' },
  ];
  it.each(cases)('$name', ({ input, kind, message }) => {
    expect(parse_canvas(input)).toEqual({ ok: false, error: { kind, message } });
  });

  it('refuses a file over 5 MiB counted in UTF-8 bytes, not characters', () => {
    // Two-byte characters: under the limit in characters, over it in bytes.
    const big = j({ nodes: [text('a', { text: 'é'.repeat(CANVAS_MAX_BYTES / 2 + 10) })] });
    expect(big.length).toBeLessThan(CANVAS_MAX_BYTES);
    const result = parse_canvas(big);
    expect(result.ok ? null : result.error).toEqual({ kind: 'too-large', message: 'This canvas file is larger than 5 MB and cannot be opened.' });
  });
});

describe('a canvas survives a round trip', () => {
  it('keeps unknown keys in place and adds the missing lists after them', () => {
    const input = '{"version":2,"meta":{"a":[1]},"nodes":[{"id":"a","type":"text","x":1,"y":2,"width":3,"height":4,"text":"t","extra":true}]}';
    const parsed = parse_canvas(input);
    if (!parsed.ok) throw new Error('parse failed');
    const out = serialize_canvas(parsed.doc);
    if (!out.ok) throw new Error('serialize failed');
    expect(Object.keys(JSON.parse(out.text))).toEqual(['version', 'meta', 'nodes', 'edges']);
    expect(JSON.parse(out.text).nodes[0].extra).toBe(true);
    expect(out.text.endsWith('}\n')).toBe(true);
    expect(out.text).toContain('\n  "version": 2,');
  });

  it('opens an empty object as an empty canvas and writes both lists', () => {
    const parsed = parse_canvas('{}');
    expect(parsed).toEqual({ ok: true, doc: { nodes: [], edges: [] } });
    if (parsed.ok) expect(serialize_canvas(parsed.doc)).toEqual({ ok: true, text: '{\n  "nodes": [],\n  "edges": []\n}\n' });
  });

  it('parses the text of a new canvas', () => {
    expect(parse_canvas(EMPTY_CANVAS_TEXT)).toEqual({ ok: true, doc: { nodes: [], edges: [] } });
  });

  it('refuses to write a value JSON cannot hold, or a file past 5 MiB', () => {
    const cyclic: Record<string, unknown> = { nodes: [], edges: [] };
    cyclic.self = cyclic;
    expect(serialize_canvas(cyclic as never)).toEqual({ ok: false, message: 'This canvas could not be saved.' });
    const big = { nodes: [text('a', { text: 'x'.repeat(CANVAS_MAX_BYTES) })], edges: [] };
    expect(serialize_canvas(big as never)).toEqual({ ok: false, message: 'This canvas has grown past 5 MB and cannot be saved. Remove some content.' });
  });
});

describe('shown sides and colours', () => {
  it.each([
    { value: 'top', fallback: 'right', expected: 'top' },
    { value: 'north', fallback: 'right', expected: 'right' },
    { value: undefined, fallback: 'left', expected: 'left' },
  ] as const)('side $value -> $expected', ({ value, fallback, expected }) => expect(sideOf(value, fallback)).toBe(expected));
  it.each([
    { value: '3', expected: 'var(--canvas-tint-3)' },
    { value: '#A0b1C2', expected: '#A0b1C2' },
    { value: '7', expected: null },
    { value: 'red', expected: null },
    { value: 4, expected: null },
  ])('colour $value -> $expected', ({ value, expected }) => expect(colourOf(value)).toBe(expected));
});
