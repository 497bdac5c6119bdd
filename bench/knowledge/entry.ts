// Runs inside the benchmark page: the real Knowledge Health scan and the real note map, against
// the same commands issued plainly and cytoscape drawing the same graph alone.
import cytoscape from 'cytoscape';
import cola from 'cytoscape-cola';
import { call } from '../../frontend/src/bridge/clients';
import { backendScanServices, scanFolderIntoIndex } from '../../frontend/src/knowledge/indexer';
import { backendHealthServices, scanHealth } from '../../frontend/src/health/health';
import { readHealthPrefs } from '../../frontend/src/health/prefs';
import { noteTitle } from '../../frontend/src/model/fileKinds';
import { buildNoteGraph } from '../../frontend/src/home/graph';
import { drawNoteGraph, runColaLayout } from '../../frontend/src/home/mapDraw';
import type { DirNode } from '../../frontend/src/workspace/api';

const DAY_MS = 86_400_000;

async function index(root: string): Promise<number> {
  const children = await call('read_dir', { path: root });
  const tree: DirNode[] = [{ name: root.split('/').pop() ?? root, path: root, is_dir: true, children }];
  const r = await scanFolderIntoIndex(root, tree, backendScanServices);
  return r.indexed;
}

async function healthScan(): Promise<number> {
  const t = performance.now();
  await scanHealth(
    backendHealthServices(call, async () => 'absent', noteTitle),
    Date.now(),
  );
  return performance.now() - t;
}

// The same six index questions, asked at once, answers dropped.
async function plainScan(): Promise<number> {
  const prefs = readHealthPrefs();
  const now = Date.now();
  const t = performance.now();
  await Promise.all([
    call('index_note_count'),
    call('index_broken_links'),
    call('index_orphans'),
    call('index_stale', { beforeMtime: now - prefs.staleDays * DAY_MS }),
    call('index_stubs', { maxWords: prefs.stubWords }),
    call('index_unopened', { beforeTs: now - 90 * DAY_MS }),
  ]);
  return performance.now() - t;
}

const frames = (n: number) => new Promise<void>((resolve) => {
  const step = (left: number) => (left === 0 ? resolve() : requestAnimationFrame(() => step(left - 1)));
  step(n);
});

function host(): HTMLDivElement {
  const el = document.createElement('div');
  el.style.cssText = 'position:fixed;inset:0;';
  document.body.replaceChildren(el);
  return el;
}

/** Opening the note map to its first laid-out frame: the library read, the graph built, drawn and laid out. */
async function mapOpen(root: string): Promise<{ ms: number; nodes: number; edges: number }> {
  const el = host();
  const t = performance.now();
  const graph = buildNoteGraph(await call('read_workspace_markdown', { root }));
  const drawn = drawNoteGraph(el, graph, { showUnlinked: false, onopen: () => {} });
  const ready = new Promise<void>((r) => drawn.cy.one('layoutready', () => r()));
  drawn.runLayout();
  await ready;
  await frames(1);
  const ms = performance.now() - t;
  const result = { ms, nodes: drawn.cy.nodes().length, edges: drawn.cy.edges().length };
  drawn.destroy();
  return result;
}

let registered = false;
/** The peer: the same nodes and edges handed to cytoscape alone (read beforehand), same layout, first frame. */
async function cytoscapeAlone(root: string): Promise<number> {
  const graph = buildNoteGraph(await call('read_workspace_markdown', { root }));
  const elements = [
    ...graph.nodes.map((n) => ({ group: 'nodes' as const, data: { id: n.id, label: n.label } })),
    ...graph.edges.map((e, i) => ({ group: 'edges' as const, data: { id: `e${i}`, source: e.source, target: e.target } })),
  ];
  const el = host();
  if (!registered) {
    cytoscape.use(cola);
    registered = true;
  }
  const t = performance.now();
  const cy = cytoscape({ container: el, elements, layout: { name: 'grid' } });
  cy.nodes().filter((n) => n.degree(false) === 0).style('display', 'none');
  const ready = new Promise<void>((r) => cy.one('layoutready', () => r()));
  const layout = runColaLayout(cy, 2500);
  await ready;
  await frames(1);
  const ms = performance.now() - t;
  layout.stop();
  cy.destroy();
  return ms;
}

(window as unknown as Record<string, unknown>).knowledgeBench = { index, healthScan, plainScan, mapOpen, cytoscapeAlone };
