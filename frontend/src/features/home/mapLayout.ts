// Choices of the note map that do not need a page: which drawing a graph gets, and where its
// notes start before the layout moves them.
import type { NoteGraph } from './graph';

/**
 * Above these sizes the map is drawn with WebGL and laid out in a worker: cola's matrices are
 * square in the notes and its first frame comes too late (about 8 s at 1,000 notes).
 */
export const COLA_MAX_NODES = 300;
export const COLA_MAX_EDGES = 1500;

export function usesLargeMap(g: Pick<NoteGraph, 'nodes' | 'edges'>): boolean {
  return g.nodes.length > COLA_MAX_NODES || g.edges.length > COLA_MAX_EDGES;
}

const GOLDEN_ANGLE = Math.PI * (3 - Math.sqrt(5));

/**
 * Start positions (x, y per node, in the graph's node order) on a sunflower spiral, the most
 * linked notes at its centre: every note is visible in the first frame, none on another, and
 * the force layout has less far to move the hubs.
 */
export function startPositions(g: Pick<NoteGraph, 'nodes'>): Float64Array {
  const degree = g.nodes.map((n) => n.degree);
  const order = degree.map((_, i) => i).sort((a, b) => (degree[b] ?? 0) - (degree[a] ?? 0) || a - b);
  const out = new Float64Array(2 * g.nodes.length);
  order.forEach((node, rank) => {
    const r = 10 * Math.sqrt(rank);
    out[2 * node] = r * Math.cos(rank * GOLDEN_ANGLE);
    out[2 * node + 1] = r * Math.sin(rank * GOLDEN_ANGLE);
  });
  return out;
}
