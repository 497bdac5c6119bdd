// The shapes every part of the page agrees on: the workspace tree, the ways a note tab shows, the
// events a rename or delete brings, and the editors' saved positions. Nothing here calls anything.

/** The five ways a note tab can be shown. */
export type NoteMode = 'viewer' | 'editor' | 'split' | 'visual' | 'board';

/** One node of the workspace tree: a library root or an entry read with `read_dir`. */
export interface DirNode {
  name: string;
  path: string;
  is_dir: boolean;
  mtime_ms?: number;
  /** Library roots only: the folder could not be listed. */
  unavailable?: boolean;
  /** Absent or null until the folder's entries have been read; filled in place. */
  children?: DirNode[] | null;
}

export interface RenamedEvent {
  from: string;
  to: string;
  isDir: boolean;
}

export interface DeleteRequest {
  node: { path: string; name: string; is_dir: boolean };
  /** Notes inside a folder; -1 when unknown. */
  noteCount: number;
  /** Runs the delete; true when the item went to the Trash, false when it was deleted permanently. */
  onConfirm: () => Promise<boolean>;
}

/** Saved positions of the editors for one note tab. */
export interface CmState {
  anchor: number;
  head: number;
  scrollTop: number;
  /**
   * The first line in view and how far into it the view starts: the editor estimates the heights
   * of lines it has not drawn, so a pixel offset alone lands elsewhere in a long note.
   */
  topLine?: number;
  topOffset?: number;
}
export interface TiptapState {
  from: number;
  to: number;
  scrollTop: number;
}
export interface EditorState {
  cm?: CmState;
  tiptap?: TiptapState;
  previewScrollTop?: number;
}

/** The window event that says the note index changed (sent debounced after a burst of writes). */
export const INDEX_UPDATED_EVENT = 'vellumly-index-updated';

/**
 * How the workspace reaches the note index. The indexer (`knowledge/`) is its only keeper and
 * loads beside start-up, so the page fills these in once it has; until then nothing is indexed
 * and the start-up scan catches up.
 */
export interface IndexHooks {
  /** A note the user just wrote. */
  indexNote?: (path: string, text: string) => Promise<void>;
  removeNote?: (path: string) => Promise<void>;
  removeFolder?: (prefix: string) => Promise<void>;
  scanFolder?: (root: string) => Promise<void>;
  /** Re-resolves links stored unresolved, after the library's notes changed. */
  relink?: () => Promise<void>;
  /** A note was opened (for the "not opened lately" lists). */
  touchOpened?: (path: string) => void;
}
