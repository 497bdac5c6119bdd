// The workspace session behind one façade: `AppRoot.svelte` renders it and every screen reaches
// files of open notes only through it. The work is done by four parts — the library (folders,
// tree, lists kept across starts), the tabs, the note buffers behind them (with the assistant's
// edits) and the file actions — which this class wires together, starts and stops. What belongs
// to features (the knowledge actions, the sync schedule, the study rebuild, the document import)
// is handed in by the shell when it creates the root (`parts.ts`), never imported here.
import { CHAT_HISTORY_DB, Database, listenEvent, type UnlistenFn } from '../../base/bridge';
import { files, shell } from '../../base/bridge/clients';
import { alert } from '../../base/dialogs/service';
import { readKey, writeKey } from '../settings/store';
import { STORAGE_KEYS } from '../settings/keys';
import type { NoteBuffer } from '../buffers/NoteBuffer';
import { makeTab, type Tab, type TabKind } from '../tabs/tabs';
import { timing } from '../frame/timings';
import { scheduleIndexUpdated } from '../knowledge/indexEvents';
import type { DeleteRequest, DirNode, EditorState, NoteMode, RenamedEvent } from '../../base/model';
import type { NoteEditors, WorkspaceApi } from './api';
import { clampWidth, linkNamesInTreeOrder, SIDEBAR_WIDTH, type TextStats, type TrailEntry } from './session';
import type { IndexHooks } from '../../base/model';
import { LibraryModel } from './library.svelte';
import { linkResolutionList } from '../knowledge/linkList';
import { BufferModel, type UndoEntry } from './buffers.svelte';
import { TabsModel } from './tabs.svelte';
import { FileActions } from './fileActions.svelte';
import { VersionModel } from './versions.svelte';
import type { WorkspaceFeatures, WorkspaceParts } from './parts';

export type { IndexHooks } from '../../base/model';
export { BIG_BOARD_NOTICE, BIG_BOARD_NOTICE_MS } from './fileActions.svelte';
export { TEXT_STATS_DEBOUNCE_MS, EDITOR_STATE_DEBOUNCE_MS } from './tabs.svelte';

export const SPLASH_HOLD_MS = 2000;
export const SPLASH_FADE_MS = 500;
export const WORKSPACE_CHANGED_DEBOUNCE_MS = 300;

/**
 * `F` names the concrete types of the parts the shell hands in (see `parts.ts`); screens that
 * only need what every root has write plain `WorkspaceRoot`.
 */
export class WorkspaceRoot<F extends WorkspaceFeatures = WorkspaceFeatures> implements WorkspaceApi {
  /** Filled in by the page once the indexer has loaded. */
  readonly hooks: IndexHooks = {};
  readonly libraryPart = new LibraryModel(this.hooks);
  readonly bufferPart: BufferModel = new BufferModel(() => this.tabsPart.flushEditors());
  readonly tabsPart = new TabsModel(this.bufferPart, this.libraryPart);
  readonly versions = new VersionModel();
  /** Home's data and capture, tasks, mentions, tag renames and saved views. */
  readonly knowledge: F['knowledge'];
  /** Sync runs, their retries and the watch on synced folders; the header shows its status. */
  readonly sync: F['sync'];
  readonly files: FileActions;
  private readonly rebuildStudy: () => Promise<void>;

  /** The note whose version history is shown, while the dialog is open. */
  versionDialog = $state<{ tabId: string; path: string; text: string } | null>(null);

  // Layout.
  sidebarOpen = $state(true);
  sidebarWidth = $state<number>(SIDEBAR_WIDTH.initial);
  zen = $state(false);
  typewriter = $state(false);
  showHomeFolder = $state(readKey(STORAGE_KEYS.showHomeFolder) === 'true');
  restored = $state(false);

  private unlisten: UnlistenFn[] = [];
  private workspaceTimer: ReturnType<typeof setTimeout> | null = null;
  private destroyed = false;

  constructor(parts: WorkspaceParts<F>) {
    this.knowledge = parts.knowledge(this);
    this.sync = parts.sync;
    this.rebuildStudy = parts.rebuildStudy;
    this.files = new FileActions(this.libraryPart, this.tabsPart, this.bufferPart, this.hooks, this.versions, parts.importDocument);
  }

  // ---- State the views read ------------------------------------------------------------------

  get library(): string[] {
    return this.libraryPart.library;
  }
  get primary(): string | null {
    return this.libraryPart.primary;
  }
  get homeRoot(): string | null {
    return this.libraryPart.homeRoot;
  }
  get tree(): DirNode[] {
    return this.libraryPart.tree;
  }
  get noteList(): Map<string, number> {
    return this.libraryPart.noteList;
  }
  get recentFiles(): string[] {
    return this.libraryPart.recentFiles;
  }
  get trail(): TrailEntry[] {
    return this.libraryPart.trail;
  }
  get favorites(): string[] {
    return this.libraryPart.favorites;
  }
  get tabs(): Tab[] {
    return this.tabsPart.tabs;
  }
  get activeTabId(): string | null {
    return this.tabsPart.activeTabId;
  }
  get activeTab(): Tab | null {
    return this.tabsPart.activeTab;
  }
  get currentPath(): string | null {
    return this.tabsPart.currentPath;
  }
  get currentText(): string {
    return this.tabsPart.currentText;
  }
  get mode(): NoteMode | null {
    return this.tabsPart.mode;
  }
  get forcedBoard(): boolean {
    return this.tabsPart.forcedBoard;
  }
  get stats(): TextStats {
    return this.tabsPart.stats;
  }
  get chatContextPath(): string | null {
    return this.tabsPart.chatContextPath;
  }
  get outlineJump(): { line: number; text: string; seq: number } | null {
    return this.tabsPart.outlineJump;
  }
  get loadingNote(): boolean {
    return this.files.loadingNote;
  }
  get pendingAnchor(): { tabId: string; anchor: string; visualDone: boolean } | null {
    return this.files.pendingAnchor;
  }
  set pendingAnchor(value: { tabId: string; anchor: string; visualDone: boolean } | null) {
    this.files.pendingAnchor = value;
  }
  /** Bumped on every buffer event so views that read buffers re-render. */
  get bufferVersion(): number {
    return this.bufferPart.version;
  }
  get undoEntries(): Record<string, UndoEntry> {
    return this.bufferPart.undoEntries;
  }
  /** The undo entry of the active note, when its text is still the edited one. */
  get activeUndo(): UndoEntry | null {
    const tab = this.activeTab;
    return tab ? this.bufferPart.undoOf(tab.id) : null;
  }

  // What the note pane lends while it shows: its editors. The tabs' part owns them; the buffers
  // ask it to hand held-back edits over.
  attachEditors(editors: NoteEditors): void {
    this.tabsPart.editors = editors;
  }
  detachEditors(editors: NoteEditors): void {
    if (this.tabsPart.editors === editors) this.tabsPart.editors = null;
  }
  /** Inserts Markdown at the caret of the note's showing editor; false when no editor shows. */
  insertAtCursor(markdown: string): boolean {
    return this.tabsPart.editors?.insertText?.(markdown) ?? false;
  }
  /** Hands edits the editors hold back to their notes, so a command sees the text as typed. */
  flushEditors(): void {
    this.tabsPart.flushEditors();
  }

  private linkListCache: { library: string[]; tree: DirNode[]; notes: Map<string, number>; list: DirNode[] } | null = null;

  /** Every file a link name may resolve to, in tree order (the index and link-following use it). */
  linkTree(): DirNode[] {
    const { library, tree, noteList: notes } = this;
    const cached = this.linkListCache;
    if (cached && cached.library === library && cached.tree === tree && cached.notes === notes) return cached.list;
    const list = linkResolutionList(library, tree, notes.keys());
    this.linkListCache = { library, tree, notes, list };
    return list;
  }

  private linkNamesCache: { library: string[]; notes: Map<string, number>; names: string[] } | null = null;

  /** The note names the source editor offers after "[[", in the workspace tree's order. */
  linkNames(): string[] {
    const { library, noteList: notes } = this;
    const cached = this.linkNamesCache;
    if (cached && cached.library === library && cached.notes === notes) return cached.names;
    const names = linkNamesInTreeOrder(library, notes.keys());
    this.linkNamesCache = { library, notes, names };
    return names;
  }

  // ---- WorkspaceApi -------------------------------------------------------------------------

  libraryFolders(): string[] {
    return [...this.library];
  }

  workspaceTree(): DirNode[] {
    return this.tree;
  }

  indexUpdated(): void {
    scheduleIndexUpdated();
  }

  openPath(path: string, options: { bindChat?: boolean } = {}): Promise<void> {
    return this.files.openPath(path, options);
  }

  openWikiLink(target: string): Promise<void> {
    return this.files.openWikiLink(target);
  }

  openDocLink(href: string): Promise<void> {
    return this.files.openDocLink(href);
  }

  refreshWorkspace(): Promise<void> {
    return this.libraryPart.refresh();
  }

  // ---- Start-up and shut-down ----------------------------------------------------------------

  async start(): Promise<void> {
    this.libraryPart.restoreFavorites();
    await this.tabsPart.restore();
    if (this.destroyed) return;
    globalThis.addEventListener?.('pagehide', this.leavePage);
    await this.openRestoredBuffers();
    if (this.destroyed) return;
    this.tabsPart.startStoring();
    if (readKey(STORAGE_KEYS.helpSeen) === null) {
      this.openSingleton('help', 'Help');
      writeKey(STORAGE_KEYS.helpSeen, '1');
    }
    const storedWidth = Number(readKey(STORAGE_KEYS.sidebarWidth));
    if (Number.isFinite(storedWidth) && storedWidth > 0) this.sidebarWidth = clampWidth(storedWidth, SIDEBAR_WIDTH);
    this.libraryPart.restoreRecents();
    this.libraryPart.restoreFolders();
    await this.libraryPart.settleHome();
    if (this.libraryPart.homeSource === 'adopted' && this.libraryPart.homeRoot) {
      void import('./rootActions').then((m) => m.offerVellumlyFolderMove(this, this.libraryPart.homeRoot!));
    }
    // A first index of a large library takes seconds; changes made meanwhile must not be missed.
    this.libraryPart.updateWatch();
    // Links resolve against every note of the library, so the list comes before the scan.
    await this.libraryPart.loadNoteList();
    await this.libraryPart.scanAll();
    this.restored = true;
    void this.rebuildStudy();
  }

  // The restored tabs' files are read side by side: none of them waits for another.
  private async openRestoredBuffers(): Promise<void> {
    await Promise.all(
      [...this.tabs].map(async (tab) => {
        if (tab.kind === 'note' && tab.path) {
          const unsavedText = tab.isUnsaved ? tab.content : null;
          const savedText = tab.savedContent;
          const result = await this.tabsPart.openBuffer(tab.id, tab.path);
          if (!result.ok && result.notFound) {
            console.warn('A restored tab was closed because its file is gone:', tab.path);
            this.tabsPart.remove(tab.id);
            return;
          }
          if (result.ok && unsavedText !== null) {
            // A file changed while the program was closed is reviewed, never saved over.
            const buffer = this.bufferOf(tab.id);
            if (this.tabsPart.savedUnknown.has(tab.id)) buffer?.localEdit(unsavedText);
            else buffer?.restoreUnsaved(savedText, unsavedText);
          }
        } else if (tab.kind === 'canvas' && tab.path) {
          tab.canonicalPath = await this.files.canonical(tab.path);
        }
      }),
    );
  }

  /** Registers the back-end listeners and asks for a file named on the command line. */
  async listen(): Promise<void> {
    const add = async (event: string, handler: (payload: unknown) => void) => {
      try {
        const off = await listenEvent(event, (e) => handler(e.payload));
        if (this.destroyed) off();
        else this.unlisten.push(off);
      } catch (e) {
        console.error(`${event} listener failed:`, e);
      }
    };
    const opened = (async () => {
      await add('open-file', (p) => typeof p === 'string' && void this.files.openIncoming(p));
      try {
        const path = await shell.openedFile();
        if (path) await this.files.openIncoming(path);
      } catch (e) {
        console.error('Reading the opened file failed:', e);
      }
    })();
    await Promise.all([
      opened,
      add('workspace-changed', () => this.onWorkspaceChanged()),
      add('buffer-content-changed', (p) => {
        const path = (p as { path?: unknown } | null)?.path;
        if (typeof path === 'string') void this.bufferPart.contentChanged(path);
      }),
    ]);
  }

  private readonly leavePage = () => this.tabsPart.leave();

  /** The window's close path: everything unsaved is in storage when this resolves. */
  close(): Promise<void> {
    return this.tabsPart.close();
  }

  destroy(): void {
    this.destroyed = true;
    globalThis.removeEventListener?.('pagehide', this.leavePage);
    // The tabs' part writes held-back edits, the positions and the tab list on its way out.
    for (const off of this.unlisten) off();
    this.unlisten = [];
    if (this.workspaceTimer) clearTimeout(this.workspaceTimer);
    this.tabsPart.destroy();
  }

  private onWorkspaceChanged(): void {
    if (this.workspaceTimer) clearTimeout(this.workspaceTimer);
    this.workspaceTimer = setTimeout(() => {
      this.workspaceTimer = null;
      void (async () => {
        await this.refreshWorkspace();
        files.rearmBufferWatches().catch((e) => console.error('Re-arming note watches failed:', e));
        await this.rebuildStudy();
      })();
    }, timing('workspaceChangedMs', WORKSPACE_CHANGED_DEBOUNCE_MS));
  }

  // ---- Version history -----------------------------------------------------------------------

  /** Opens the one connection to the chat-history database; called once when the page mounts. */
  loadVersionHistory(): Promise<void> {
    return this.versions.load(() => Database.load(CHAT_HISTORY_DB, 'versions'));
  }

  async openVersionHistory(): Promise<void> {
    this.tabsPart.flushEditors?.();
    const tab = this.activeTab;
    const title = 'Version History';
    if (!tab || tab.kind !== 'note' || !tab.path) {
      await alert('Save the note first to start tracking versions.', { title });
      return;
    }
    if (this.versions.state === 'failed') {
      await alert('Version history is unavailable: its local database could not be opened.', { title });
      return;
    }
    if (this.versions.state !== 'open' || !this.versions.db) {
      await alert('Version history is still starting up. Try again in a moment.', { title });
      return;
    }
    this.versionDialog = { tabId: tab.id, path: tab.path, text: tab.content };
  }

  closeVersionHistory(): void {
    this.versionDialog = null;
  }

  /** A restored version is an ordinary unsaved edit of the note it came from; nothing is written. */
  restoreVersion(text: string): void {
    const shown = this.versionDialog;
    this.versionDialog = null;
    if (!shown) return;
    const tab = this.tabsPart.find(shown.tabId);
    if (!tab || tab.path !== shown.path) return;
    this.tabsPart.localEdit(tab.id, text);
  }

  // ---- Library -------------------------------------------------------------------------------

  loadTree(): Promise<void> {
    return this.libraryPart.loadTree();
  }
  loadNoteList(): Promise<void> {
    return this.libraryPart.loadNoteList();
  }
  addLibraryFolder(): Promise<void> {
    return this.libraryPart.addFolder();
  }
  appendLibraryFolder(folder: string): Promise<boolean> {
    return this.libraryPart.appendFolder(folder);
  }
  addDroppedFolder(path: string): Promise<void> {
    return this.files.openDropped(path);
  }
  removeLibraryFolder(path: string): Promise<void> {
    return this.libraryPart.removeFolder(path);
  }
  toggleFavorite(path: string): void {
    this.libraryPart.toggleFavorite(path);
  }
  requireHomeRoot(): string | null {
    return this.libraryPart.requireHomeRoot();
  }
  activeLibrary(): string | null {
    return this.libraryPart.activeFolder(this.currentPath);
  }
  setSidebarWidth(width: number, store: boolean): void {
    this.sidebarWidth = clampWidth(width, SIDEBAR_WIDTH);
    if (store) writeKey(STORAGE_KEYS.sidebarWidth, String(this.sidebarWidth));
  }

  // ---- Tabs ----------------------------------------------------------------------------------

  storeTabs(): void {
    this.tabsPart.store();
  }
  createTab(name: string, path: string | null, content: string, kind: TabKind = 'note'): string {
    return this.tabsPart.create(name, path, content, kind);
  }
  openSingleton(kind: TabKind, name: string): void {
    this.tabsPart.openSingleton(kind, name);
  }
  activateTab(id: string): void {
    this.tabsPart.activate(id);
  }
  /** Shows the deck's study tab, opening one when none shows it yet. */
  openStudyTab(deckId: number, aidType: 'flashcard' | 'mcq', title: string): void {
    const existing = this.tabs.find((t) => t.kind === 'study' && t.deckId === deckId && t.aidType === aidType);
    if (existing) this.activateTab(existing.id);
    else this.tabsPart.add(makeTab('study', title, { deckId, aidType }));
  }
  renameStudyTab(title: string): void {
    const tab = this.activeTab;
    if (tab?.kind === 'study' && tab.name !== title) {
      tab.name = title;
      this.storeTabs();
    }
  }
  requestCloseTab(id: string): Promise<void> {
    return this.files.requestCloseTab(id);
  }
  closeAllTabs(): Promise<void> {
    return this.files.closeAllTabs();
  }
  togglePin(id: string): void {
    this.tabsPart.togglePin(id);
  }
  reorder(fromIndex: number, toIndex: number): void {
    this.tabsPart.reorder(fromIndex, toIndex);
  }
  saveEditorState(): void {
    this.tabsPart.saveEditorState();
  }
  caretActivity(): void {
    this.tabsPart.caretActivity();
  }
  editorStateOf(tabId: string): EditorState | undefined {
    return this.tabsPart.editorStateOf(tabId);
  }
  jumpToOutline(line: number, text: string): void {
    this.tabsPart.jumpToOutline(line, text);
  }
  applyModeRules(): void {
    this.tabsPart.applyModeRules();
  }
  setMode(mode: NoteMode): void {
    this.tabsPart.setMode(mode);
  }

  // ---- Buffers -------------------------------------------------------------------------------

  bufferOf(tabId: string): NoteBuffer | null {
    return this.bufferPart.bufferOf(tabId);
  }
  openBuffer(tabId: string, path: string): Promise<{ ok: boolean; notFound?: boolean }> {
    return this.tabsPart.openBuffer(tabId, path);
  }
  releaseBuffer(tabId: string): void {
    this.bufferPart.release(tabId);
  }
  localEditActive(text: string): void {
    this.tabsPart.localEditActive(text);
  }
  localEditTab(tabId: string, text: string): void {
    this.tabsPart.localEdit(tabId, text);
  }
  reviewResolved(tabId: string): void {
    this.bufferPart.reviewResolved(tabId);
  }
  async undoAssistantEdit(): Promise<void> {
    const tab = this.activeTab;
    if (tab) await this.bufferPart.undo(tab.id);
  }
  applyToOpenNote(path: string, text: string, label: string): Promise<'applied' | 'queued' | null> {
    return this.bufferPart.append(path, text, label);
  }
  reviewEditInNote(path: string, theirs: string, label: string): Promise<boolean> {
    return this.files.reviewEditInNote(path, theirs, label);
  }

  // ---- Files ---------------------------------------------------------------------------------
  /**
   * Applies `change` to the buffer of an open note as the user's own edit, saved at once when
   * `save` is set; null when no tab holds the note (the caller then writes the file guarded).
   */
  async editOpenNote(path: string, change: (text: string) => string, save: boolean): Promise<'changed' | 'unchanged' | null> {
    return this.bufferPart.editOpen(await this.files.canonical(path), change, save);
  }


  openIncoming(path: string): Promise<void> {
    return this.files.openIncoming(path);
  }
  importDocument(path: string, consent = true): Promise<void> {
    return this.files.importDocument(path, consent);
  }
  importHost() {
    return this.files.importHost();
  }
  openPreview(path: string): void {
    this.files.openPreview(path);
  }
  openByDialog(): Promise<void> {
    return this.files.openByDialog();
  }
  newNote(): Promise<void> {
    return this.files.newNote();
  }
  openInbox(): Promise<void> {
    return this.files.openInbox();
  }
  saveActive(): Promise<void> {
    return this.files.saveActive();
  }
  saveActiveAs(): Promise<void> {
    return this.files.saveActiveAs();
  }
  onRenamed(event: RenamedEvent): Promise<void> {
    return this.files.onRenamed(event);
  }
  seedLibrary(folder: string): Promise<void> {
    return this.libraryPart.seedFolder(folder);
  }
  setShowHomeFolder(flag: boolean): void {
    this.showHomeFolder = flag;
    writeKey(STORAGE_KEYS.showHomeFolder, flag ? 'true' : 'false');
  }
  /** The Vellumly folder moved from `from` to `to`: everything that named it follows. */
  async relocateVellumlyFolder(from: string, to: string): Promise<void> {
    this.libraryPart.relocateHome(from, to);
    await this.files.onRenamed({ from, to, isDir: true });
    await this.refreshWorkspace();
  }
  requestDelete(request: DeleteRequest): Promise<void> {
    return this.files.requestDelete(request);
  }
  removeDocument(path: string): Promise<boolean> {
    return this.files.removeDocument(path);
  }
}
