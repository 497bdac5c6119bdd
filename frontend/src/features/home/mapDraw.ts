// Draws a note graph with cytoscape and its cola layout: the map's look and behaviour, apart
// from the window around it.
import cytoscape, { type Core, type Layouts } from 'cytoscape';
import cola from 'cytoscape-cola';
import type { NoteGraph } from './graph';
import { usesLargeMap } from './mapLayout';
import { timing } from '../../state/frame/timings';

export const LAYOUT_MAX_MS = 2500;
export const ZOOM = { min: 0.1, max: 4 } as const;
export const NODE_SIZE = { min: 14, max: 46 } as const;

let registered = false;

function themeColour(name: string, fallback: string): string {
  const v = getComputedStyle(document.documentElement).getPropertyValue(name).trim();
  return v || fallback;
}

export interface DrawnMap {
  cy: Core;
  /** Lays out the visible elements again, stopping a running layout first. */
  runLayout(): Layouts;
  showUnlinked(show: boolean): void;
  destroy(): void;
}

/** Largest connected part whose disconnected neighbours are packed around it (see below). */
export const PACKING_MAX_PART_NODES = 4000;

/**
 * Runs the map's cola layout over the visible elements. Packing the disconnected parts walks
 * each part recursively, which overflows the stack on a part of several thousand notes; a graph
 * with such a part is laid out as one piece instead of failing with nothing drawn.
 */
export function runColaLayout(cy: cytoscape.Core, maxSimulationTime: number): Layouts {
  const visible = cy.elements(':visible');
  const largestPart = Math.max(0, ...visible.components().map((c) => c.nodes().length));
  const layout = visible.layout({
    name: 'cola',
    animate: true,
    maxSimulationTime,
    fit: false,
    padding: 40,
    randomize: false,
    avoidOverlap: false,
    handleDisconnected: largestPart <= PACKING_MAX_PART_NODES,
    nodeSpacing: 12,
    edgeLength: 90,
  } as cytoscape.LayoutOptions);
  layout.run();
  return layout;
}

export function drawNoteGraph(host: HTMLElement, g: NoteGraph, o: { showUnlinked: boolean; onopen: (path: string) => void }): DrawnMap {
  if (!registered) {
    cytoscape.use(cola);
    registered = true;
  }
  const accent = themeColour('--accent', '#7c5cff');
  const text = themeColour('--text-primary', '#1c2847');
  const secondary = themeColour('--text-secondary', '#6b7280');
  const bg = themeColour('--bg-primary', '#ffffff');
  const size = (d: number) => NODE_SIZE.min + ((NODE_SIZE.max - NODE_SIZE.min) * d) / g.maxDegree;
  const cy = cytoscape({
    container: host,
    layout: { name: 'grid' },
    wheelSensitivity: 2.5,
    minZoom: ZOOM.min,
    maxZoom: ZOOM.max,
    elements: [
      ...g.nodes.map((n) => ({ group: 'nodes' as const, data: { id: n.id, label: n.label, size: size(n.degree) } })),
      ...g.edges.map((e, i) => ({ group: 'edges' as const, data: { id: `e${i}`, source: e.source, target: e.target } })),
    ],
    style: [
      {
        selector: 'node',
        style: {
          'background-color': accent,
          'border-color': accent,
          'border-width': 2,
          'border-opacity': 0.2,
          label: 'data(label)',
          'font-size': 12,
          color: text,
          'text-valign': 'bottom',
          'text-margin-y': 6,
          'text-max-width': '160px',
          'text-wrap': 'ellipsis',
          'text-background-color': bg,
          'text-background-opacity': 0.85,
          'text-background-padding': '2px',
          'text-opacity': 0,
          width: 'data(size)',
          height: 'data(size)',
          'transition-property': 'opacity, border-opacity, text-opacity',
          'transition-duration': 0.12,
        } as cytoscape.Css.Node,
      },
      { selector: 'edge', style: { width: 1, 'line-color': secondary, 'curve-style': 'straight', opacity: 0.55 } },
      { selector: 'node.show-label', style: { 'text-opacity': 1 } },
      {
        selector: 'node.hl',
        style: { 'text-opacity': 1, 'border-opacity': 0.95, 'font-weight': 'bold', 'z-index': 10, 'text-max-width': '300px', 'text-wrap': 'wrap' },
      },
      { selector: '.dim', style: { opacity: 0.1, 'text-opacity': 0 } },
      { selector: 'edge.hl', style: { 'line-color': accent, opacity: 1, width: 2 } },
    ],
  });
  let layout: Layouts | null = null;
  const unlinked = () => cy.nodes().filter((n) => n.degree(false) === 0);
  unlinked().style('display', o.showUnlinked ? 'element' : 'none');
  const labels = () => {
    if (cy.zoom() >= 1) cy.nodes().addClass('show-label');
    else cy.nodes().removeClass('show-label');
  };
  cy.on('zoom', labels);
  labels();
  cy.on('mouseover', 'node', (e) => {
    cy.elements().addClass('dim');
    e.target.closedNeighborhood().removeClass('dim').addClass('hl');
  });
  cy.on('mouseout', 'node', () => cy.elements().removeClass('dim hl'));
  cy.on('tap', 'node', (e) => o.onopen(e.target.id()));
  const runLayout = () => {
    layout?.stop();
    layout = runColaLayout(cy, LAYOUT_MAX_MS);
    return layout;
  };
  return {
    cy,
    runLayout,
    showUnlinked: (show) => void unlinked().style('display', show ? 'element' : 'none'),
    destroy: () => {
      layout?.stop();
      cy.destroy();
    },
  };
}

/** Room kept around the notes when the view is fitted to them. */
export const FIT_PADDING = 50;

/** The map as the window around it drives it, whichever drawing it got. */
export interface MapView {
  /** Drawn with WebGL and laid out in a worker (a large library). */
  large: boolean;
  zoomBy(factor: number): void;
  fit(): void;
  resize(): void;
  /** Lays out the visible notes again. */
  runLayout(): void;
  showUnlinked(show: boolean): void;
  destroy(): void;
}

/**
 * Draws the map: cytoscape with cola where cola finishes inside its time budget, else WebGL
 * with a layout in a worker (loaded only then, so small libraries never fetch it).
 */
export async function drawMap(host: HTMLElement, g: NoteGraph, o: { showUnlinked: boolean; onopen: (path: string) => void }): Promise<MapView> {
  if (usesLargeMap(g)) {
    const colours = {
      accent: themeColour('--accent', '#7c5cff'),
      text: themeColour('--text-primary', '#1c2847'),
      secondary: themeColour('--text-secondary', '#6b7280'),
    };
    const { drawLargeNoteGraph, LARGE_LAYOUT_MAX_MS, LARGE_STILL_MS } = await import('./mapLarge');
    const layoutMaxMs = timing('noteMapLayoutMs', LARGE_LAYOUT_MAX_MS);
    const stillMs = timing('noteMapStillMs', LARGE_STILL_MS);
    return { large: true, ...(await drawLargeNoteGraph(host, g, { ...o, colours, layoutMaxMs, stillMs })) };
  }
  const d = drawNoteGraph(host, g, o);
  return {
    large: false,
    zoomBy: (factor) => {
      const level = Math.min(ZOOM.max, Math.max(ZOOM.min, d.cy.zoom() * factor));
      d.cy.zoom({ level, renderedPosition: { x: host.clientWidth / 2, y: host.clientHeight / 2 } });
    },
    fit: () => void d.cy.fit(undefined, FIT_PADDING),
    resize: () => void d.cy.resize(),
    runLayout: () => void d.runLayout(),
    showUnlinked: d.showUnlinked,
    destroy: d.destroy,
  };
}
