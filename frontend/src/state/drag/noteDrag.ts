// Dragging a note (or folder, image, document) from the sidebar onto a drop target elsewhere in
// the window, with pointer events so it also works where the web view's own drag and drop can't
// carry our data. Targets mark themselves with data-note-drop="<id>" and register a handler.
import { writable } from 'svelte/store';

export interface DraggedNote {
  path: string;
  name: string;
  isDir?: boolean;
}

export interface NoteDragState {
  active: boolean;
  note: DraggedNote | null;
  x: number;
  y: number;
  overDrop: boolean;
}

export type NoteDropHandler = (note: DraggedNote, x: number, y: number) => void;

/** How far the pointer must travel on either axis before a press becomes a drag. */
export const DRAG_THRESHOLD_PX = 5;
export const DROP_ATTRIBUTE = 'data-note-drop';

const IDLE: NoteDragState = { active: false, note: null, x: 0, y: 0, overDrop: false };
export const noteDrag = writable<NoteDragState>(IDLE);

const handlers = new Map<string, NoteDropHandler>();
let suppressClick = false;
let stopCurrent: (() => void) | null = null;

export function registerNoteDrop(id: string, handler: NoteDropHandler): () => void {
  handlers.set(id, handler);
  return () => {
    if (handlers.get(id) === handler) handlers.delete(id);
  };
}

function dropTargetAt(x: number, y: number): Element | null {
  const el = typeof document.elementFromPoint === 'function' ? document.elementFromPoint(x, y) : null;
  return el?.closest(`[${DROP_ATTRIBUTE}]`) ?? null;
}

/** True once for the click that ends a drag, so the row under the pointer does not open. */
export function consumeDragClick(): boolean {
  const was = suppressClick;
  suppressClick = false;
  return was;
}

export function startNoteDrag(note: DraggedNote, event: PointerEvent | MouseEvent): void {
  if (event.button !== 0) return;
  stopCurrent?.();
  const startX = event.clientX;
  const startY = event.clientY;
  let active = false;

  const move = (e: PointerEvent | MouseEvent) => {
    if (!active) {
      if (Math.abs(e.clientX - startX) < DRAG_THRESHOLD_PX && Math.abs(e.clientY - startY) < DRAG_THRESHOLD_PX) return;
      active = true;
    }
    noteDrag.set({ active: true, note, x: e.clientX, y: e.clientY, overDrop: dropTargetAt(e.clientX, e.clientY) !== null });
  };
  const up = (e: PointerEvent | MouseEvent) => {
    const wasActive = active;
    stop();
    if (!wasActive) return;
    suppressClick = true;
    // The click (if any) follows at once; a drop that produces none must not swallow a later one.
    setTimeout(() => (suppressClick = false), 0);
    const target = dropTargetAt(e.clientX, e.clientY);
    const id = target?.getAttribute(DROP_ATTRIBUTE);
    const handler = id ? handlers.get(id) : undefined;
    handler?.(note, e.clientX, e.clientY);
  };
  const key = (e: KeyboardEvent) => {
    if (e.key === 'Escape' && active) {
      e.preventDefault();
      stop();
    }
  };
  const stop = () => {
    window.removeEventListener('pointermove', move);
    window.removeEventListener('pointerup', up);
    window.removeEventListener('keydown', key, true);
    window.removeEventListener('blur', stop);
    stopCurrent = null;
    noteDrag.set(IDLE);
  };
  window.addEventListener('pointermove', move);
  window.addEventListener('pointerup', up);
  window.addEventListener('keydown', key, true);
  window.addEventListener('blur', stop);
  stopCurrent = stop;
}
