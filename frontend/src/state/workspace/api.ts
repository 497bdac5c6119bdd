// What the workspace root hands to the screens it hosts. Screens never write an open note's file
// themselves: they report edits and requests through these callbacks, and the root keeps tabs,
// buffers, recent lists and the note index consistent.

import type { CmState, DirNode, EditorState, TiptapState } from '../../base/model';

export type { NoteMode, DirNode, RenamedEvent, DeleteRequest, CmState, TiptapState, EditorState } from '../../base/model';
export { INDEX_UPDATED_EVENT } from '../../base/model';

/**
 * Methods the root calls on the source editor (bound with `bind:this`).
 * Props of `editor/SourceEditor.svelte`: docId (the tab id), path, content, hidden,
 * onchange(text, docId), oncaret(), onscroll(fraction), onaiaction?(), oninsertimage?(). An edit
 * is handed over once its key has been drawn, or on flush().
 */
export interface SourceEditorHandle {
  flush(): void;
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

/**
 * What the note pane lends the workspace: its editors, as one narrow interface. The workspace
 * asks before a save, a switch or a close, and when a tab goes away.
 */
export interface NoteEditors {
  /** Hands every edit the editors still hold back to its note. */
  flush(): void;
  /** The showing editors' positions, after their held-back edits are handed over; null when none shows. */
  capture(): EditorState | null;
  /** Puts a tab's stored positions back once its note shows. */
  restore(tabId: string, state: EditorState): void;
  /** The editors forget a closed tab's document. */
  drop(tabId: string): void;
  /** Inserts Markdown at the caret of the showing editor; false when no editor shows. */
  insertText?(markdown: string): boolean;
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

