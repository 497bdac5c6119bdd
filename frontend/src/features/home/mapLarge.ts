// Draws a large note graph: WebGL (sigma over a graphology graph) and a ForceAtlas2 layout that
// runs in a worker and streams its positions in, so the map shows at once and never blocks the
// page. Cola's distance matrices grow with the square of the notes: beyond a few hundred notes
// they take seconds before the first frame and gigabytes at library scale.
//
// On a software renderer a frame's cost is what the GPU process does with the notes' and links'
// draws (the page waits for it when the frame is handed to the compositor) plus sigma's pass over
// every note and link on each layout step; the canvas's resolution barely counts. So while the map
// settles the notes are drawn as points (several times cheaper than sigma's discs, the same size
// and colour), sigma is handed only the links it draws, and the layout's positions reach it at
// most once per frame budget. At rest the discs and anti-aliased links are drawn with one plain
// draw each rather than sigma's instanced ones, which a software renderer sets up one instance at
// a time (unrolled.ts).
import Graph from 'graphology';
import FA2Layout from 'graphology-layout-forceatlas2/worker';
import { inferSettings } from 'graphology-layout-forceatlas2';
import { EdgeLineProgram, EdgeRectangleProgram, NodeCircleProgram, NodePointProgram } from 'sigma/rendering';
import type { NoteGraph } from './graph';
import { startPositions } from './mapLayout';
import { unrolled } from './unrolled';
import { afterNextFrame, pacedFrames } from './framePacer';
import { inTasks, layersFor, layerSteps, makeRenderer, programSteps, type ProgramClass, type ProgramPlan } from './mapRenderer';

/** How long the worker refines the layout before it stops to spare the processor. */
export const LARGE_LAYOUT_MAX_MS = 12_000;
/** How long one task adds links to the drawing after the first frame before the page gets a turn,
 *  and how many it adds between looks at the clock. */
export const LARGE_LINK_SLICE_MS = 50;
export const LARGE_LINK_STEP = 500;
/** Node radius in screen pixels, by degree. */
export const LARGE_NODE_SIZE = { min: 3, max: 12 } as const;
/** A note needs at least this many links to be drawn at the largest size, so that a map whose
 *  notes all have a link or two is not a field of large discs. */
export const LARGE_HUB_DEGREE = 64;
/**
 * While the map settles (links joining, the layout moving the notes), links are drawn as plain
 * one-pixel lines, which a software renderer draws several times faster than the anti-aliased
 * strips they get at rest; above this many links they are left out until the map is at rest
 * (and then join it in slices, with frames held until all are in), since even lines make each
 * frame a long task there.
 */
export const LARGE_SETTLING_LINES_MAX = 20_000;
/**
 * The layout's positions are handed to the drawing at most once per this many milliseconds, and
 * never sooner after a frame than that frame took (the GPU process's share included).
 */
export const LARGE_LAYOUT_FRAME_MIN_GAP_MS = 50;
/**
 * Above this many links a moving camera moves the picture drawn last (a CSS transform of the
 * layers, no frame drawn), and the map is drawn whole where the camera is once it has been still
 * for LARGE_STILL_MS (see mapRenderer.ts): on a software renderer a frame of several thousand
 * notes and links is too slow to follow a drag. Sigma's own rule would draw everything between two
 * steps of a drag, read the pixel under the pointer on every move and process every link again
 * when a drag ends.
 */
export const LARGE_MOVING_LINKS_MAX = 5_000;
export const LARGE_STILL_MS = 200;
/** Camera ratio limits (sigma zooms out as the ratio grows). */
export const LARGE_CAMERA = { minRatio: 0.02, maxRatio: 8 } as const;

export interface LargeMap {
  zoomBy(factor: number): void;
  fit(): void;
  resize(): void;
  /** Starts (or resumes) the layout for its time budget. */
  runLayout(): void;
  showUnlinked(show: boolean): void;
  destroy(): void;
}

/** Sigma's discs and anti-aliased links, drawn without instancing (see unrolled.ts). */
const NodeDiscProgram = unrolled(NodeCircleProgram);
const EdgeStripProgram = unrolled(EdgeRectangleProgram);

/** The edge program of a settling map's links: plain lines. */
const SETTLING_EDGE = 'settling';

/**
 * The programs sigma draws notes and links with at rest and while the map settles. The notes keep
 * their type ('circle') and get points while settling; the links at rest ('line') get sigma's
 * anti-aliased strips only once the map is at rest. The map draws no arrows: sigma's arrow program
 * is replaced by the cheap line program the settling links use.
 */
const PROGRAMS = {
  settling: { nodes: { circle: NodePointProgram }, edges: { arrow: EdgeLineProgram, line: EdgeLineProgram, [SETTLING_EDGE]: EdgeLineProgram } },
  rest: { nodes: { circle: NodeDiscProgram }, edges: { arrow: EdgeLineProgram, line: EdgeStripProgram, [SETTLING_EDGE]: EdgeLineProgram } },
} as const;

/**
 * The programs each set needs built, by the layer they draw on: a node program draws on the
 * notes' layer and on the hover layer, an edge program on the links' layer. The settling set is
 * built before the renderer is made, one program a task; the rest set after the first frame.
 */
function planOf(programs: (typeof PROGRAMS)[keyof typeof PROGRAMS]): ProgramPlan {
  return [
    ...Object.values(programs.nodes).flatMap((program) => [
      { layer: 'nodes' as const, program: program as ProgramClass },
      { layer: 'hoverNodes' as const, program: program as ProgramClass },
    ]),
    ...Object.values(programs.edges).map((program) => ({ layer: 'edges' as const, program: program as ProgramClass })),
  ];
}

interface NodeAttrs {
  x: number;
  y: number;
  size: number;
  label: string;
  color: string;
  hidden: boolean;
  fixed?: boolean;
}

export async function drawLargeNoteGraph(
  host: HTMLElement,
  g: NoteGraph,
  o: { showUnlinked: boolean; onopen: (path: string) => void; colours: { accent: string; text: string; secondary: string }; layoutMaxMs?: number; stillMs?: number },
): Promise<LargeMap> {
  // The renderer's WebGL layers one a frame and its 2-D ones in one, then the settling programs one a
  // task, before it is made.
  const prepared = layersFor(host);
  await inTasks(layerSteps(prepared), undefined, () => new Promise((resolve) => afterNextFrame(resolve)));
  await inTasks(programSteps(prepared, planOf(PROGRAMS.settling)));

  // Two graphs with the same notes: the layout's, which holds every link and which the worker
  // moves, and the drawn one, which holds the links only while they are drawn (sigma passes over
  // every link it holds on every frame, drawn or not) and takes the layout's positions in
  // budgeted frames. The drawn one gets its notes in the task after the renderer is made, so
  // that making its contexts and shaders and drawing the first frame are two tasks, not one.
  const options = { type: 'directed', multi: false, allowSelfLoops: false } as const;
  const layoutGraph = new Graph<NodeAttrs>(options);
  const graph = new Graph<NodeAttrs>(options);
  const positions = startPositions(g);
  const span = LARGE_NODE_SIZE.max - LARGE_NODE_SIZE.min;
  g.nodes.forEach((n, i) => {
    const attrs = {
      x: positions[2 * i] ?? 0,
      y: positions[2 * i + 1] ?? 0,
      size: LARGE_NODE_SIZE.min + span * Math.sqrt(n.degree / Math.max(g.maxDegree, LARGE_HUB_DEGREE)),
      label: n.label,
      color: o.colours.accent,
      hidden: n.degree === 0 && !o.showUnlinked,
    };
    layoutGraph.addNode(n.id, attrs);
  });

  let hovered: string | null = null;
  let near = new Set<string>();
  let destroyed = false;
  // Until the layout has stopped the notes and links are drawn the cheap way (see
  // LARGE_SETTLING_LINES_MAX), and above that many links none is handed to sigma.
  let settling = true;
  const linesWhileSettling = g.edges.length <= LARGE_SETTLING_LINES_MAX;
  const renderer = makeRenderer<NodeAttrs, object>(graph, host, {
    defaultEdgeColor: o.colours.secondary,
    labelColor: { color: o.colours.text },
    labelRenderedSizeThreshold: 7,
    // The map draws no arrows: sigma's arrow program (two shaders to build before the first frame)
    // is replaced by the cheap line program the settling links use.
    edgeProgramClasses: PROGRAMS.settling.edges,
    nodeProgramClasses: PROGRAMS.settling.nodes,
    minCameraRatio: LARGE_CAMERA.minRatio,
    maxCameraRatio: LARGE_CAMERA.maxRatio,
    zIndex: true,
    nodeReducer: (node, data) => {
      if (!hovered) return data;
      if (node === hovered) return { ...data, highlighted: true, zIndex: 2 };
      if (near.has(node)) return { ...data, forceLabel: true, zIndex: 1 };
      return { ...data, color: o.colours.secondary, label: '', zIndex: 0 };
    },
    edgeReducer: (edge, attrs) => {
      const data = settling ? { ...attrs, type: SETTLING_EDGE } : attrs;
      if (!hovered) return data;
      const [s, t] = graph.extremities(edge);
      if (s === hovered || t === hovered) return { ...data, color: o.colours.accent, size: 2, zIndex: 1 };
      return { ...data, hidden: true };
    },
  }, prepared);
  // Whatever waited for the camera to be still: the note under the pointer, the layout's positions.
  // The positions are handed over now, before the frame the still camera has scheduled, so that
  // one frame draws them.
  const whenStill = () => {
    if (positionsWaiting) frames.flush();
    showHover();
  };
  if (g.edges.length > LARGE_MOVING_LINKS_MAX) renderer.moveWithCamera(o.stillMs ?? LARGE_STILL_MS, whenStill);

  // The programs of the map at rest are built one a task after the first frame, so that the
  // switch to them when the layout stops is not one long task either.
  let nodesTimer: ReturnType<typeof setTimeout> | null = setTimeout(() => {
    nodesTimer = null;
    if (destroyed) return;
    layoutGraph.forEachNode((node, a) => void graph.addNode(node, { ...a }));
    stopRestPrograms = afterNextFrame(() => void inTasks(programSteps(prepared, planOf(PROGRAMS.rest)), () => destroyed));
  }, 0);
  let stopRestPrograms: (() => void) | null = null;

  // Adds the links from `from` up to `upTo` to `into`, LARGE_LINK_STEP at a time until the clock
  // passes `until`; answers how far it got.
  const joinLinks = (into: Graph<NodeAttrs>, from: number, upTo: number, until: number): number => {
    let at = from;
    do {
      const end = Math.min(upTo, at + LARGE_LINK_STEP);
      for (; at < end; at++) {
        const e = g.edges[at]!;
        if (!into.hasEdge(e.source, e.target)) into.addEdge(e.source, e.target);
      }
    } while (at < upTo && performance.now() < until);
    return at;
  };

  // The links the drawing holds: all of them at rest, or while settling if they are drawn then.
  let drawnLinks = 0;
  let drawTimer: ReturnType<typeof setTimeout> | null = null;
  const drawLinks = () => {
    drawTimer = null;
    if (destroyed || (settling && !linesWhileSettling)) return;
    // The links left out while the map settled join it at rest in slices with no frame drawn in
    // between (sigma passes over all it holds on every frame, so each such frame would be as long
    // as the final one), and are drawn once they are all in.
    if (!linesWhileSettling) renderer.holdFrames(true);
    drawnLinks = joinLinks(graph, drawnLinks, linked, performance.now() + LARGE_LINK_SLICE_MS);
    if (drawnLinks < linked) drawTimer = setTimeout(drawLinks, 0);
    else if (!linesWhileSettling) renderer.holdFrames(false);
  };

  const setSettling = (on: boolean) => {
    if (settling === on || destroyed) return;
    settling = on;
    if (on && !linesWhileSettling) {
      if (drawTimer) clearTimeout(drawTimer);
      drawTimer = null;
      renderer.holdFrames(false);
      graph.clearEdges();
      drawnLinks = 0;
    }
    const programs = on ? PROGRAMS.settling : PROGRAMS.rest;
    renderer.setSetting('nodeProgramClasses', programs.nodes);
    renderer.setSetting('edgeProgramClasses', programs.edges);
    renderer.refresh({ schedule: true });
    if (!on) drawLinks();
  };

  // A hovered note and its neighbours are drawn by the reducers above, so showing or hiding it
  // passes over every note and link: the note under the pointer is shown at most once a frame,
  // not at all if the pointer left it again meanwhile, and not while the camera moves (the drawing
  // follows the camera as a picture then, and a drag passes over notes): once it is still.
  let pointed: string | null = null;
  let hoverFrame: number | null = null;
  function showHover() {
    if (hoverFrame !== null) cancelAnimationFrame(hoverFrame);
    hoverFrame = null;
    if (destroyed || pointed === hovered || renderer.cameraMoving()) return;
    hovered = pointed;
    near = hovered === null ? new Set() : new Set(layoutGraph.neighbors(hovered));
    renderer.refresh({ skipIndexation: true });
  }
  const pointAt = (node: string | null) => {
    pointed = node;
    hoverFrame ??= requestAnimationFrame(showHover);
  };
  renderer.on('enterNode', ({ node }) => pointAt(node));
  renderer.on('leaveNode', () => pointAt(null));

  // Dragging a note pins it where it is dropped; a press without a move opens it.
  // The worker reads pins and positions when it starts, so a drag pauses it.
  let dragged: string | null = null;
  let moved = false;
  let resume = false;
  renderer.on('downNode', ({ node }) => {
    dragged = node;
    moved = false;
    resume = layout?.isRunning() ?? false;
    layout?.stop();
    layoutGraph.setNodeAttribute(node, 'fixed', true);
  });
  const captor = renderer.getMouseCaptor();
  captor.on('mousemovebody', (e) => {
    if (!dragged) return;
    moved = true;
    const p = renderer.viewportToGraph(e);
    layoutGraph.mergeNodeAttributes(dragged, { x: p.x, y: p.y });
    graph.mergeNodeAttributes(dragged, { x: p.x, y: p.y });
    e.preventSigmaDefault();
    e.original.preventDefault();
    e.original.stopPropagation();
  });
  captor.on('mouseup', () => {
    const pressed = dragged;
    const again = resume && layoutRunning;
    dragged = null;
    resume = false;
    // Opening a note closes the map, which kills the layout.
    if (pressed && !moved) return o.onopen(pressed);
    if (again && !destroyed) layout?.start();
  });

  // The layout's positions reach the drawing in frames spaced by what the last one cost; while
  // the camera moves they wait for it to be still (the drawing is not redrawn meanwhile, and
  // handing sigma the positions passes over every note).
  let positionsWaiting = false;
  const frames = pacedFrames(() => {
    positionsWaiting = renderer.cameraMoving();
    if (positionsWaiting) return;
    graph.updateEachNodeAttributes(
      (node, a) => {
        const l = layoutGraph.getNodeAttributes(node);
        a.x = l.x;
        a.y = l.y;
        return a;
      },
      { attributes: ['x', 'y'] },
    );
  }, LARGE_LAYOUT_FRAME_MIN_GAP_MS);
  layoutGraph.on('eachNodeAttributesUpdated', () => frames.request());

  // The links join the layout's graph in slices after the first frame, each a task of about
  // LARGE_LINK_SLICE_MS, so that no single task indexes them all, and the drawing after them; the
  // layout is made and started once they are all in (its worker restarts whenever the graph grows,
  // and rereads the whole graph when it starts).
  let linked = 0;
  let pendingLayout = false;
  let batchTimer: ReturnType<typeof setTimeout> | null = null;
  const addLinks = () => {
    batchTimer = null;
    if (destroyed) return;
    linked = joinLinks(layoutGraph, linked, g.edges.length, performance.now() + LARGE_LINK_SLICE_MS);
    drawTimer ??= setTimeout(drawLinks, 0);
    if (linked < g.edges.length) batchTimer = setTimeout(addLinks, 0);
    else if (pendingLayout) runLayout();
    else if (!layoutRunning) setSettling(false);
  };
  batchTimer = setTimeout(addLinks, 0);

  let layout: FA2Layout | null = null;
  let stopTimer: ReturnType<typeof setTimeout> | null = null;
  // Within the layout's time budget (a drag's pause included).
  let layoutRunning = false;
  function runLayout() {
    if (destroyed) return;
    if (linked < g.edges.length) {
      pendingLayout = true;
      return;
    }
    layoutRunning = true;
    setSettling(true);
    layout ??= new FA2Layout(layoutGraph, {
      settings: { ...inferSettings(layoutGraph.order), barnesHutOptimize: layoutGraph.order > 500, slowDown: 5 },
    });
    layout.start();
    if (stopTimer) clearTimeout(stopTimer);
    stopTimer = setTimeout(() => {
      layoutRunning = false;
      if (destroyed) return;
      layout?.stop();
      frames.flush();
      setSettling(false);
    }, o.layoutMaxMs ?? LARGE_LAYOUT_MAX_MS);
  }

  // Where a note is drawn, in pixels of the map's box: for tests and benchmarks, which cannot
  // look into the WebGL canvas (cytoscape offers the same through its own handle).
  Object.defineProperty(host, 'notePosition', {
    configurable: true,
    value: (id: string) => (graph.hasNode(id) ? renderer.graphToViewport(graph.getNodeAttributes(id)) : null),
  });

  // Whether what is on screen is the whole map as it is now (nothing held or waiting for a
  // frame), for tests and benchmarks.
  Object.defineProperty(host, 'pictureDone', { configurable: true, value: () => renderer.pictureDone() });

  // How a link between two notes is drawn now (sigma's display data: its program and whether it
  // is hidden), for tests: the links must look as they always did once the map is at rest.
  Object.defineProperty(host, 'linkLook', {
    configurable: true,
    value: (source: string, target: string) => {
      const edge = graph.hasNode(source) && graph.hasNode(target) ? graph.edge(source, target) : undefined;
      const d = edge === undefined ? undefined : renderer.getEdgeDisplayData(edge);
      return d ? { type: d.type, hidden: d.hidden } : null;
    },
  });

  const camera = renderer.getCamera();
  return {
    zoomBy: (factor) => void camera.animate({ ratio: camera.ratio / factor }, { duration: 150 }),
    fit: () => void camera.animatedReset({ duration: 150 }),
    resize: () => renderer.resize(),
    runLayout,
    showUnlinked: (show) => {
      // The drawing copies its notes from the layout's graph if it has not got them yet.
      layoutGraph.forEachNode((node, a) => {
        if (layoutGraph.degree(node) > 0 || a.hidden !== show) return;
        a.hidden = !show;
        if (graph.hasNode(node)) graph.setNodeAttribute(node, 'hidden', !show);
      });
    },
    destroy: () => {
      destroyed = true;
      if (nodesTimer) clearTimeout(nodesTimer);
      if (hoverFrame !== null) cancelAnimationFrame(hoverFrame);
      stopRestPrograms?.();
      if (batchTimer) clearTimeout(batchTimer);
      if (drawTimer) clearTimeout(drawTimer);
      frames.dispose();
      delete (host as { notePosition?: unknown }).notePosition;
      delete (host as { linkLook?: unknown }).linkLook;
      delete (host as { pictureDone?: unknown }).pictureDone;
      if (stopTimer) clearTimeout(stopTimer);
      layout?.kill();
      renderer.kill();
      prepared.kill();
    },
  };
}
