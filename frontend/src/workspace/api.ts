// What the workspace root hands to the screens it hosts. Screens never write an open note's file
// themselves: they report edits and requests through these callbacks, and the root keeps tabs,
// buffers, recent lists and the note index consistent.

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

/**
 * Methods the root calls on the source editor (bound with `bind:this`).
 * Props of `editor/SourceEditor.svelte`: docId (the tab id), path, content, hidden,
 * onchange(text), oncaret(), onscroll(fraction), onaiaction?(), oninsertimage?().
 */
export interface SourceEditorHandle {
  getState(): CmState | null;
  restoreState(state: CmState): void;
  scrollToLine(line: number): void;
  dropDocument(docId: string): void;
  undo(): void;
  redo(): void;
}

/**
 * Props of `visual/VisualEditor.svelte`: docId, path, content (the whole note text), hidden,
 * onchange(body, docId), onready(). The body is the text after the front matter; the root puts
 * the note's own front-matter fence back in front of it. Edits are reported after a quiet moment
 * or on flush(); showing a note reports nothing.
 */
export interface VisualEditorHandle {
  getState(): TiptapState | null;
  restoreState(state: TiptapState): void;
  scrollToHeading(text: string): void;
  dropDocument(docId: string): void;
}

/**
 * Props of `reader/ReadingView.svelte`: content, path, onupdatecontent(text),
 * onopenwikilink(target), onopendoclink(href).
 */
export interface ReadingViewHandle {
  getScrollTop(): number;
  setScrollTop(top: number): void;
  scrollToFraction(fraction: number): void;
  scrollToHeading(text: string): void;
}

/** Operations of the root that any hosted screen may call. */
export interface WorkspaceApi {
  /** Opens a file by its kind (note, image preview, canvas, document import). */
  openPath(path: string, options?: { bindChat?: boolean }): Promise<void>;
  openWikiLink(target: string): Promise<void>;
  openDocLink(href: string): Promise<void>;
  /** Reloads the workspace tree and then the note list. */
  refreshWorkspace(): Promise<void>;
  /** The library folders, in order. */
  libraryFolders(): string[];
  /** The workspace tree (shared: screens may fill folders' children in place). */
  workspaceTree(): DirNode[];
  /** Schedules the window event "vellumly-index-updated" (debounced). */
  indexUpdated(): void;
}

export const INDEX_UPDATED_EVENT = 'vellumly-index-updated';
