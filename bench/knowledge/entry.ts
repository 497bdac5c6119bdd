// Runs inside the benchmark page: the real Knowledge Health scan and the real note map, against
// the same commands issued plainly and sigma.js + graphology drawing the same graph alone
// (ForceAtlas2 in a worker), as a bare page would.
import Graph from 'graphology';
import FA2Layout from 'graphology-layout-forceatlas2/worker';
import { inferSettings } from 'graphology-layout-forceatlas2';
import Sigma from 'sigma';
import { call } from '../../frontend/src/base/bridge/clients';
import { backendHealthServices, scanHealth } from '../../frontend/src/features/health/health';
import { readHealthPrefs } from '../../frontend/src/features/health/prefs';
import { noteTitle } from '../../frontend/src/base/model/fileKinds';
import { buildNoteGraph } from '../../frontend/src/features/home/graph';
import { drawMap } from '../../frontend/src/features/home/mapDraw';
import { loadNoteGraph } from '../../frontend/src/features/home/mapSource';
import { indexLibrary } from './indexLibrary';

const DAY_MS = 86_400_000;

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

/** How long after the first frame long tasks are still watched for (the layout streaming in). */
const WATCH_AFTER_MS = 3000;

interface MapTiming {
  ms: number;
  nodes: number;
  edges: number;
  /** The longest main-thread task from the start to WATCH_AFTER_MS after the first frame. */
  longestTaskMs: number;
  /** JS heap in use at the end of the watch, when the browser tells it. */
  heapMiB: number | null;
  large: boolean;
  /** Of `ms`, the graph's read from the index (the peer is handed the graph). */
  readMs?: number;
  /** Every task over 50 ms: its start (from the click) and length, to tell which stage it was. */
  tasks: { at: number; ms: number }[];
}

function watchTasks(from: number): () => { longest: number; tasks: { at: number; ms: number }[] } {
  const tasks: { at: number; ms: number }[] = [];
  const take = (list: PerformanceEntryList) => {
    for (const e of list) tasks.push({ at: Math.round(e.startTime - from), ms: Math.round(e.duration) });
  };
  const observer = new PerformanceObserver((list) => take(list.getEntries()));
  observer.observe({ type: 'longtask', buffered: false });
  return () => {
    take(observer.takeRecords());
    observer.disconnect();
    return { longest: Math.max(0, ...tasks.map((x) => x.ms)), tasks };
  };
}

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));
const heapMiB = () => {
  const m = (performance as unknown as { memory?: { usedJSHeapSize: number } }).memory;
  return m ? m.usedJSHeapSize / 1048576 : null;
};

// The drawing left open for the scripted pan and zoom, closed by closeDrawing.
let open: (() => void) | null = null;

/** Opening the note map to its first drawn frame: the graph read from the index, built and drawn. */
async function mapOpen(root: string): Promise<MapTiming> {
  const el = host();
  const t = performance.now();
  const tasks = watchTasks(t);
  const graph = await loadNoteGraph([root]);
  const readMs = performance.now() - t;
  // The map's window draws in the animation frame after the read, as here.
  await new Promise((resolve) => requestAnimationFrame(resolve));
  const view = await drawMap(el, graph, { showUnlinked: false, onopen: () => {} });
  view.runLayout();
  await frames(2);
  const ms = performance.now() - t;
  await sleep(WATCH_AFTER_MS);
  const watched = tasks();
  const result = { ms, readMs, nodes: graph.nodes.length, edges: graph.edges.length, longestTaskMs: watched.longest, tasks: watched.tasks, heapMiB: heapMiB(), large: view.large };
  openHost = el;
  openLink = graph.edges[0] ?? null;
  open = () => view.destroy();
  return result;
}

// Frames drawn while the bench drags and wheels over the drawing (the layout still running), the
// tasks over 50 ms meanwhile, and when the drawing came to rest (its first link drawn as at rest).
let counting: { frames: number; start: number; longestGap: number; last: number; on: boolean; restAt: number | null; tasks: () => { longest: number; tasks: { at: number; ms: number }[] } } | null = null;
let openHost: HTMLElement | null = null;
let openLink: { source: string; target: string } | null = null;
function atRest(): boolean {
  const look = (openHost as unknown as { linkLook?: (s: string, t: string) => { type: string } | null } | null)?.linkLook;
  return !!(look && openLink && look(openLink.source, openLink.target)?.type === 'line');
}
function countFrames(): void {
  const start = performance.now();
  const c = { frames: 0, start, longestGap: 0, last: start, on: true, restAt: atRest() ? 0 : null, tasks: watchTasks(start) };
  counting = c;
  const tick = (now: number) => {
    if (!c.on) return;
    c.frames++;
    c.longestGap = Math.max(c.longestGap, now - c.last);
    c.last = now;
    if (c.restAt === null && atRest()) c.restAt = Math.round(now - c.start);
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
}
function framesCounted(): { fps: number; longestGapMs: number; restAt: number | null; tasks: { at: number; ms: number }[] } {
  const c = counting!;
  c.on = false;
  return { fps: (c.frames * 1000) / (performance.now() - c.start), longestGapMs: c.longestGap, restAt: c.restAt, tasks: c.tasks().tasks };
}
/** How long `untilAtRest` waits: a map that never comes to rest as it knows it (a small library's
 *  cola layout has no links drawn as at rest) is reported as timed out instead of hanging. */
const AT_REST_LIMIT_MS = 60_000;
/**
 * Waits until the open map is at rest and drawn whole (its layout stopped, its links drawn as at
 * rest, no frame due), or AT_REST_LIMIT_MS; answers how long that took, whether it timed out and
 * the tasks over 50 ms meanwhile.
 */
async function untilAtRest(): Promise<{ ms: number; timedOut: boolean; tasks: { at: number; ms: number }[] }> {
  const start = performance.now();
  const tasks = watchTasks(start);
  const done = () => atRest() && (openHost as unknown as { pictureDone?: () => boolean } | null)?.pictureDone?.() !== false;
  while (!done()) {
    if (performance.now() - start > AT_REST_LIMIT_MS) return { ms: Math.round(performance.now() - start), timedOut: true, tasks: tasks().tasks };
    await sleep(50);
  }
  // The frame drawn last hands over to the compositor after the check.
  await frames(2);
  return { ms: Math.round(performance.now() - start), timedOut: false, tasks: tasks().tasks };
}

function closeDrawing(): void {
  open?.();
  open = null;
  openHost = null;
  openLink = null;
}

/** The peer: the same graph (read beforehand) drawn by sigma over graphology, ForceAtlas2 in a worker. */
async function sigmaAlone(root: string): Promise<MapTiming> {
  const notes = buildNoteGraph(await call('read_workspace_markdown', { root }));
  const el = host();
  const t = performance.now();
  const tasks = watchTasks(t);
  const graph = new Graph();
  for (const n of notes.nodes) graph.addNode(n.id, { x: Math.random(), y: Math.random(), size: 3, label: n.label, hidden: n.degree === 0 });
  for (const e of notes.edges) graph.mergeEdge(e.source, e.target);
  const renderer = new Sigma(graph, el);
  const layout = new FA2Layout(graph, { settings: { ...inferSettings(graph), barnesHutOptimize: graph.order > 500 } });
  layout.start();
  await frames(2);
  const ms = performance.now() - t;
  await sleep(WATCH_AFTER_MS);
  const watched = tasks();
  const result = { ms, nodes: graph.order, edges: graph.size, longestTaskMs: watched.longest, tasks: watched.tasks, heapMiB: heapMiB(), large: true };
  open = () => {
    layout.kill();
    renderer.kill();
  };
  return result;
}

(window as unknown as Record<string, unknown>).knowledgeBench = { index: indexLibrary, healthScan, plainScan, mapOpen, sigmaAlone, countFrames, framesCounted, untilAtRest, closeDrawing };
