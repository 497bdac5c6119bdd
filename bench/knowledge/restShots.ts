// Runs inside the rest-screenshot page: the note map drawn from the index with its layout stopped
// at once, so that the picture at rest depends only on the graph, its start positions and the
// drawing (see restShots.mjs).
import { drawMap, type MapView } from '../../frontend/src/features/home/mapDraw';
import { loadNoteGraph } from '../../frontend/src/features/home/mapSource';
import { indexLibrary } from './indexLibrary';

/** The themes' colours the map reads (the page's light and dark themes). */
const THEMES = {
  light: { '--bg-primary': '#ffffff', '--text-primary': '#1f2328', '--text-secondary': '#59636e', '--accent': '#2563eb' },
  dark: { '--bg-primary': '#16181d', '--text-primary': '#e6e8eb', '--text-secondary': '#a3a9b3', '--accent': '#60a5fa' },
} as const;

let view: MapView | null = null;

/** Draws the map in `theme` with the layout stopped at once; resolves once it is drawn at rest. */
async function drawAtRest(root: string, theme: keyof typeof THEMES): Promise<void> {
  view?.destroy();
  for (const [k, v] of Object.entries(THEMES[theme])) document.documentElement.style.setProperty(k, v);
  document.body.style.cssText = `margin:0;background:${THEMES[theme]['--bg-primary']}`;
  (globalThis as { vellumlyTimings?: Record<string, number> }).vellumlyTimings = { noteMapLayoutMs: 0 };
  const el = document.createElement('div');
  el.style.cssText = 'position:fixed;inset:0;';
  document.body.replaceChildren(el);
  const graph = await loadNoteGraph([root]);
  view = await drawMap(el, graph, { showUnlinked: false, onopen: () => {} });
  view.runLayout();
  const [edge] = graph.edges;
  const look = (el as unknown as { linkLook: (s: string, t: string) => { type: string } | null }).linkLook;
  while (look(edge!.source, edge!.target)?.type !== 'line') await new Promise((r) => setTimeout(r, 50));
  // And until the map at rest is drawn (above 20,000 links they join it over several tasks first).
  const done = (el as unknown as { pictureDone: () => boolean }).pictureDone;
  while (!done()) await new Promise((r) => setTimeout(r, 50));
}

(window as unknown as Record<string, unknown>).restShots = { index: indexLibrary, drawAtRest };
