import { describe, expect, it } from 'vitest';
import { COLA_MAX_EDGES, COLA_MAX_NODES, startPositions, usesLargeMap } from './mapLayout';

const nodes = (degrees: number[]) => degrees.map((degree, i) => ({ id: `n${i}`, label: `n${i}`, degree }));
const edges = (n: number) => Array.from({ length: n }, (_, i) => ({ source: `a${i}`, target: `b${i}` }));

describe('which drawing a map gets', () => {
  it.each([
    ['a small library keeps cola', COLA_MAX_NODES, COLA_MAX_EDGES, false],
    ['one note too many', COLA_MAX_NODES + 1, 0, true],
    ['few notes, too many links', 10, COLA_MAX_EDGES + 1, true],
    ['10,000 notes', 10_000, 60_000, true],
  ])('%s', (_name, n, e, large) => {
    expect(usesLargeMap({ nodes: nodes(new Array(n).fill(0)), edges: edges(e) })).toBe(large);
  });
});

describe('start positions', () => {
  it('puts the most linked notes nearest the centre, every note on its own spot', () => {
    const degrees = [1, 9, 0, 5, 3, 7, 2, 8];
    const p = startPositions({ nodes: nodes(degrees) });
    const radius = degrees.map((_, i) => Math.hypot(p[2 * i]!, p[2 * i + 1]!));
    const byDegree = degrees.map((d, i) => [d, radius[i]!] as const).sort((a, b) => b[0] - a[0]);
    for (let i = 1; i < byDegree.length; i++) expect(byDegree[i]![1]).toBeGreaterThan(byDegree[i - 1]![1]);
    const spots = new Set(degrees.map((_, i) => `${p[2 * i]!.toFixed(3)},${p[2 * i + 1]!.toFixed(3)}`));
    expect(spots.size).toBe(degrees.length);
  });

  it('gives an empty graph no positions', () => {
    expect(startPositions({ nodes: [] })).toHaveLength(0);
  });
});
