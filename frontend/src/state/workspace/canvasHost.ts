// "New Canvas": the first free "Untitled" name in the library folder, created exclusively.
import { files } from '../../base/bridge/clients';
import { alert, errorText } from '../../base/dialogs/service';
import type { WorkspaceRoot } from './root.svelte';
import { EMPTY_CANVAS_TEXT } from '../../base/canvas/format';

export const NEW_CANVAS_TITLE = 'New Canvas';
export const LAST_NUMBERED_NAME = 50;
/** The window event the palette's "Export Canvas As Note" sends to the open canvas. */
export const EXPORT_CANVAS_EVENT = 'vellumly-canvas-export';

export async function freeCanvasPath(folder: string, exists: (p: string) => Promise<boolean>): Promise<string> {
  const first = `${folder}/Untitled.canvas`;
  if (!(await exists(first))) return first;
  for (let n = 2; n < LAST_NUMBERED_NAME; n++) {
    const p = `${folder}/Untitled ${n}.canvas`;
    if (!(await exists(p))) return p;
  }
  return `${folder}/Untitled ${LAST_NUMBERED_NAME}.canvas`;
}

export async function newCanvas(root: WorkspaceRoot): Promise<void> {
  const folder = root.activeLibrary() ?? root.primary;
  if (!folder) {
    await alert('Add a folder to your Library first to create a canvas.', { title: NEW_CANVAS_TITLE });
    return;
  }
  try {
    const path = await freeCanvasPath(folder, (p) => files.exists(p));
    await files.createFile(path);
    await files.saveAtomic(path, EMPTY_CANVAS_TEXT, { expected: '' });
    await root.refreshWorkspace();
    await root.openPath(path);
  } catch (e) {
    await alert(`Couldn't create the canvas.\n\n${errorText(e)}`, { title: NEW_CANVAS_TITLE });
  }
}

/** What an open canvas offers the rest of the window (agent actions, the palette). */
export interface OpenCanvas {
  addAgentCards(cards: readonly { title: string; text: string }[]): void;
  exportNote(): Promise<void>;
}
const openCanvases = new Map<string, OpenCanvas>();

/** An open canvas makes itself reachable by its path; answers the way to withdraw. */
export function registerOpenCanvas(path: string, canvas: OpenCanvas): () => void {
  openCanvases.set(path, canvas);
  return () => {
    if (openCanvases.get(path) === canvas) openCanvases.delete(path);
  };
}

/** The open canvas of a path, if any. */
export function openCanvas(path: string): OpenCanvas | null {
  return openCanvases.get(path) ?? null;
}
