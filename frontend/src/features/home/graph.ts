// The note map's graph: every note a node, every link between two notes an edge.

import { extractLinks } from '../../base/markdown/links';
import { eachInSlices, pageSliceIo, type SliceIo } from '../../state/frame/slices';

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
  const b = graphBuilder(notes);
  b.link(0, notes.length);
  return b.graph();
}

/**
 * `buildNoteGraphFromLinks` a slice of notes a task, so that a large library's graph is never one
 * long task of the page.
 */
export async function buildNoteGraphInSlices(notes: readonly LinkedNote[], io: SliceIo = pageSliceIo, first?: number): Promise<NoteGraph> {
  const b = graphBuilder(notes);
  await eachInSlices(notes.length, b.link, io, first);
  return b.graph();
}

// The graph's nodes at once, and its links note by note in the notes' order (`link(from, to)`);
// a name resolves to the last note of that name, a link is counted once per source and target.
function graphBuilder(notes: readonly LinkedNote[]): { link(from: number, to: number): void; graph(): NoteGraph } {
  const byKey = new Map<string, string>();
  for (const n of notes) byKey.set(keyOf(n.name), n.path);
  const nodes: GraphNode[] = notes.map((n) => ({ id: n.path, label: n.name.replace(NOTE_EXT, ''), degree: 0 }));
  const index = new Map(nodes.map((n) => [n.id, n]));
  const edges: NoteGraph['edges'] = [];
  // The targets each source links to so far (a source's links are deduplicated across every note
  // of that path).
  const seen = new Map<string, Set<string>>();
  return {
    link(from, to) {
      for (let i = from; i < to; i++) {
        const n = notes[i]!;
        if (n.links.length === 0) continue;
        const source = index.get(n.path)!;
        let targets = seen.get(n.path);
        if (!targets) seen.set(n.path, (targets = new Set()));
        for (const name of n.links) {
          if (name.includes('/') || name.includes('\\')) continue;
          const target = byKey.get(keyOf(name));
          if (!target || target === n.path || targets.has(target)) continue;
          targets.add(target);
          edges.push({ source: n.path, target });
          source.degree++;
          index.get(target)!.degree++;
        }
      }
    },
    graph() {
      let maxDegree = 1;
      for (const n of nodes) if (n.degree > maxDegree) maxDegree = n.degree;
      return { nodes, edges, maxDegree };
    },
  };
}
