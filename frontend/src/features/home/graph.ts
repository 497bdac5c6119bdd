// The note map's graph: every note a node, every link between two notes an edge.

import { extractLinks } from '../../base/markdown/links';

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

/** A note with the names its text links to (as `extractLinks` gives them). */
export interface LinkedNote {
  name: string;
  path: string;
  links: readonly string[];
}

export function buildNoteGraph(notes: readonly { name: string; path: string; content: string }[]): NoteGraph {
  return buildNoteGraphFromLinks(notes.map((n) => ({ name: n.name, path: n.path, links: extractLinks(n.content) })));
}

export function buildNoteGraphFromLinks(notes: readonly LinkedNote[]): NoteGraph {
  const byKey = new Map<string, string>();
  for (const n of notes) byKey.set(keyOf(n.name), n.path);
  const nodes: GraphNode[] = notes.map((n) => ({ id: n.path, label: n.name.replace(NOTE_EXT, ''), degree: 0 }));
  const index = new Map(nodes.map((n) => [n.id, n]));
  const edges: NoteGraph['edges'] = [];
  const seen = new Set<string>();
  for (const n of notes) {
    for (const name of n.links) {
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
  let maxDegree = 1;
  for (const n of nodes) if (n.degree > maxDegree) maxDegree = n.degree;
  return { nodes, edges, maxDegree };
}
