// Runs inside the benchmark page: the canvas tab's own component opening a canvas file, against
// the flow library drawing the same cards and connections alone.
import { mount, unmount } from 'svelte';
import type { Edge, Node } from '@xyflow/svelte';
import { files } from '../../frontend/src/base/bridge/clients';
import { parse_canvas, serialize_canvas, type CanvasDoc } from '../../frontend/src/base/canvas/format';
import CanvasView from '../../frontend/src/features/canvas/CanvasView.svelte';
import type { WorkspaceRoot } from '../../frontend/src/state/workspace/root.svelte';
import Peer from './Peer.svelte';

const CARD_WIDTH = 260;
const CARD_HEIGHT = 140;
const GAP = 80;
const COLUMNS = 50;

/** A deterministic canvas of text cards on a grid, each connected onward, as the file's text. */
function generate(cards: number, connections: number): string {
  const doc: CanvasDoc = { nodes: [], edges: [] };
  for (let i = 0; i < cards; i++) {
    doc.nodes.push({
      id: `card-${i}`,
      type: 'text',
      x: (i % COLUMNS) * (CARD_WIDTH + GAP),
      y: Math.floor(i / COLUMNS) * (CARD_HEIGHT + GAP),
      width: CARD_WIDTH,
      height: CARD_HEIGHT,
      text: `## Card ${i}\n\nA short note about **topic ${i % 97}** with a [[link ${i % 13}]] and a list:\n- one\n- two`,
    });
  }
  for (let k = 0; k < connections; k++) {
    const from = k % cards;
    let to = (k * 37 + 11) % cards;
    if (to === from) to = (to + 1) % cards;
    doc.edges.push({ id: `link-${k}`, fromNode: `card-${from}`, toNode: `card-${to}`, fromSide: 'right', toSide: 'left' });
  }
  const out = serialize_canvas(doc);
  if (!out.ok) throw new Error(out.message);
  return out.text;
}

function host(): HTMLDivElement {
  const el = document.createElement('div');
  el.style.cssText = 'position:fixed;inset:0;display:flex;flex-direction:column;';
  document.body.replaceChildren(el);
  return el;
}

/** Resolves once the flow holds every card and connection, shown (no drawing status left), and one frame has been drawn after. */
function drawn(el: HTMLElement, nodes: number, edges: number): Promise<{ nodes: number; edges: number }> {
  return new Promise((resolve) => {
    const count = () => ({
      nodes: el.querySelectorAll('.svelte-flow__node').length,
      edges: el.querySelectorAll('.svelte-flow__edge').length,
    });
    const check = () => {
      // The status first: counting thousands of elements on every change would cost the side
      // that changes the page most often the most.
      if (el.querySelector('.drawing-status')) return false;
      const c = count();
      if (c.nodes < nodes || c.edges < edges) return false;
      observer.disconnect();
      requestAnimationFrame(() => resolve(count()));
      return true;
    };
    const observer = new MutationObserver(() => void check());
    observer.observe(el, { childList: true, subtree: true });
  });
}

const settle = () => new Promise<void>((r) => requestAnimationFrame(() => setTimeout(r, 0)));

/** How long after the first drawn frame the page is still watched for long tasks. */
const AFTER_MS = 3000;

/** Watches the main thread: the longest task and the frames drawn until `stop`. */
function watch() {
  let longest = 0;
  let frames = 0;
  let running = true;
  const tasks = new PerformanceObserver((list) => {
    for (const e of list.getEntries()) longest = Math.max(longest, e.duration);
  });
  tasks.observe({ type: 'longtask', buffered: false });
  const frame = () => {
    if (!running) return;
    frames++;
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
  const t = performance.now();
  return async () => {
    const ms = performance.now() - t;
    running = false;
    // A task's entry is queued once it ends; one turn later the last of them has arrived.
    await new Promise((r) => setTimeout(r, 0));
    for (const e of tasks.takeRecords()) longest = Math.max(longest, e.duration);
    tasks.disconnect();
    return { longest, ms, fps: (frames * 1000) / ms };
  };
}
let watching: (() => Promise<{ longest: number; ms: number; fps: number }>) | null = null;
/** Starts watching for an interaction the benchmark drives with the real pointer. */
function watchStart() {
  watching = watch();
}
async function watchStop() {
  const stop = watching;
  watching = null;
  return stop ? stop() : null;
}
let kept: ReturnType<typeof mount> | null = null;
/** Takes down a drawing left on the page. */
async function takeDown() {
  if (kept) await unmount(kept);
  kept = null;
  await settle();
}

/** Milliseconds from mounting `show` on a fresh host to its first drawn frame; taken down unless `keep`. */
async function timeDrawing(show: (el: HTMLElement) => ReturnType<typeof mount>, cards: number, connections: number, keep: boolean) {
  const el = host();
  // The longest task from the mount to the drawn frame, and in the few seconds after it: a page
  // that freezes is slow however soon its frame comes.
  const stop = watch();
  const t = performance.now();
  const ready = drawn(el, cards, connections);
  const view = show(el);
  const got = await ready;
  const ms = performance.now() - t;
  const { longest } = await stop();
  const stopAfter = watch();
  await new Promise((r) => setTimeout(r, AFTER_MS));
  const after = await stopAfter();
  if (keep) kept = view;
  else {
    await unmount(view);
    await settle();
  }
  return { ms, longest, after: after.longest, ...got };
}

/** Our canvas tab (left on the page with `keep`, for a screenshot): read over the bridge, parsed, the document built, drawn. */
function ours(folder: string, path: string, cards: number, connections: number, keep = false) {
  const root = {
    library: [folder],
    primary: folder,
    activeLibrary: () => folder,
    refreshWorkspace: async () => {},
    openPath: async () => {},
  } as unknown as WorkspaceRoot;
  return timeDrawing((target) => mount(CanvasView, { target, props: { root, path } }), cards, connections, keep);
}

/** The peer: the file read and turned into plain default nodes beforehand, then drawn. */
async function peer(path: string, cards: number, connections: number, keep = false) {
  const parsed = parse_canvas(await files.read(path));
  if (!parsed.ok) throw new Error(parsed.error.message);
  const nodes: Node[] = parsed.doc.nodes.map((n) => ({ id: n.id, position: { x: n.x, y: n.y }, data: { label: n.text ?? '' } }));
  const edges: Edge[] = parsed.doc.edges.map((e) => ({ id: e.id, source: e.fromNode, target: e.toNode }));
  return timeDrawing((target) => mount(Peer, { target, props: { nodes, edges } }), cards, connections, keep);
}

(window as unknown as Record<string, unknown>).canvasBench = { generate, ours, peer, watchStart, watchStop, takeDown };
