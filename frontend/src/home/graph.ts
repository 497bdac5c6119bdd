// The note map's graph: every note a node, every link between two notes an edge.

import { extractLinks } from '../markdown/links';

export interface GraphNode {
  id: string;
  label: string;
  degree: number;
}

export interface NoteGraph {
  nodes: GraphNode[];
  edges: { source: string; target: string }[];
  maxDegree: number;
}

const NOTE_EXT = /\.(md|markdown)$/i;

function keyOf(name: string): string {
  return name.replace(NOTE_EXT, '').toLowerCase();
}

export function buildNoteGraph(notes: readonly { name: string; path: string; content: string }[]): NoteGraph {
  const byKey = new Map<string, string>();
  for (const n of notes) byKey.set(keyOf(n.name), n.path);
  const nodes: GraphNode[] = notes.map((n) => ({ id: n.path, label: n.name.replace(NOTE_EXT, ''), degree: 0 }));
  const index = new Map(nodes.map((n) => [n.id, n]));
  const edges: NoteGraph['edges'] = [];
  const seen = new Set<string>();
  for (const n of notes) {
    for (const name of extractLinks(n.content)) {
      if (name.includes('/') || name.includes('\\')) continue;
      const target = byKey.get(keyOf(name));
      if (!target || target === n.path) continue;
      const id = n.path + '\u0000' + target;
      if (seen.has(id)) continue;
      seen.add(id);
      edges.push({ source: n.path, target });
      index.get(n.path)!.degree++;
      index.get(target)!.degree++;
    }
  }
  return { nodes, edges, maxDegree: Math.max(1, ...nodes.map((n) => n.degree)) };
}
