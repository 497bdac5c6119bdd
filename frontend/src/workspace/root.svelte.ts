// The workspace session: library folders, the Vellumly folder, tabs with their note buffers,
// recent lists and the reactions to back-end events. `AppRoot.svelte` renders it; every screen
// reaches files of open notes only through it.
import { errorText, homeDir, invoke, listenEvent, openDialog, saveDialog, type UnlistenFn } from '../bridge';
import { alert, alertFailure, announce, confirm, notify } from '../dialogs/service';
import { readKey, writeKey } from '../settings/store';
import { STORAGE_KEYS } from '../settings/keys';
import { isNoteFile, resolveWikilink, parseLinkTarget } from '../markdown';
import { FILE_NOT_FOUND_TEXT, NoteBufferService, BufferRegistry, type NoteBuffer, type BufferLease } from '../buffers/NoteBuffer';
import {
  displayOrder,
  makeTab,
  normaliseTabs,
  reorderTabs,
  togglePinned,
  type Tab,
  type TabKind,
} from '../tabs/tabs';
import { LARGE_NOTE_NOTICE, adjustMode, decideSetMode, initialMode, isBoardNote, isLargeNote, isMarkdownNote, isOversizedBoard, isCanvasPath, isConvertiblePath, isImagePath, isOfficePath, isTextPath } from '../tabs/modes';
import { timing } from '../frame/timings';
import { STORAGE_FAILED_TEXT, TAB_STATE_MAX_WAIT_MS, TAB_STATE_QUIET_MS, TabStore, indexedDbTexts } from '../tabs/tabStore';
import type { DirNode, EditorState, NoteMode, RenamedEvent, DeleteRequest, WorkspaceApi } from './api';
import { scheduleIndexUpdated } from './indexEvents';
import { isInside, lastSegment, parentPath } from '../sidebar/explorer';
import { resolveDocLink } from '../markdown/linkClicks';
import {
  activeLibraryFolder,
  clampWidth,
  closeAllMessage,
  completeSaveName,
  deleteMessage,
  isProtectedEntry,
  NEW_NOTE_TEXT,
  NOT_READY_TEXT,
  OPEN_FAILED_TEXT,
  overlapsLibrary,
  parsePathList,
  parseTrail,
  pushRecentFile,
  pushTrail,
  removeFolderMessage,
  restoredLibrary,
  rewritePath,
  SIDEBAR_WIDTH,
  textStats,
  toggleFavorite,
  WELCOME_TEXT,
  type TextStats,
  type TrailEntry,
} from './session';

export const SPLASH_HOLD_MS = 2000;
export const SPLASH_FADE_MS = 500;
export const WORKSPACE_CHANGED_DEBOUNCE_MS = 300;
export const TEXT_STATS_DEBOUNCE_MS = 300;
export const EDITOR_STATE_DEBOUNCE_MS = 400;
export const BIG_BOARD_NOTICE =
  'This board is over 1 MiB, so it opened as Markdown for speed. Switch to Board view from the mode menu if you want to edit it as a board.';
export const BIG_BOARD_NOTICE_MS = 8000;

const MARKDOWN_FILTER = { name: 'Markdown', extensions: ['md', 'markdown', 'txt'] };
const OPEN_FILTERS = [
  { name: 'Markdown', extensions: ['md', 'markdown', 'mdx', 'txt'] },
  {
    name: 'Text & Code',
    extensions: [
      'md', 'markdown', 'mdx', 'txt', 'csv', 'tsv', 'json', 'yaml', 'yml', 'toml', 'xml', 'html', 'htm', 'css', 'scss', 'less',
      'js', 'mjs', 'cjs', 'ts', 'jsx', 'tsx', 'svelte', 'py', 'rs', 'go', 'java', 'c', 'cpp', 'h', 'hpp', 'sh', 'bash', 'zsh',
      'fish', 'sql', 'log', 'ini', 'conf', 'env', 'gitignore', 'dockerfile', 'makefile',
    ],
  },
  { name: 'All Files', extensions: ['*'] },
];

/** Hooks other areas fill in (the note indexer, the document import); the root calls them when set. */
export interface IndexHooks {
  indexNote?: (path: string, text: string) => Promise<void>;
  removeNote?: (path: string) => Promise<void>;
  removeFolder?: (prefix: string) => Promise<void>;
  scanFolder?: (root: string) => Promise<void>;
}

interface OpenBuffer {
  lease: BufferLease;
  canonicalPath: string;
  stop: () => void;
}

export class WorkspaceRoot implements WorkspaceApi {
  // Library and folders.
  library = $state<string[]>([]);
  primary = $state<string | null>(null);
  homeRoot = $state<string | null>(null);
  tree = $state<DirNode[]>([]);
  noteList = $state<Map<string, number>>(new Map());

  // Tabs.
  tabs = $state<Tab[]>([]);
  activeTabId = $state<string | null>(null);
  forcedBoard = $state(false);

  // Lists kept across starts.
  recentFiles = $state<string[]>([]);
  trail = $state<TrailEntry[]>([]);
  favorites = $state<string[]>([]);

  // Layout.
  sidebarOpen = $state(true);
  sidebarWidth = $state<number>(SIDEBAR_WIDTH.initial);
  zen = $state(false);
  typewriter = $state(false);
  loadingNote = $state(false);
  restored = $state(false);
  /** Bumped on every buffer event so views that read buffers re-render. */
  bufferVersion = $state(0);
  stats = $state<TextStats>({ words: 0, characters: 0, minutes: 0 });
  chatContextPath = $state<string | null>(null);

  readonly registry = new BufferRegistry();
  readonly buffers = new NoteBufferService(this.registry);
  readonly hooks: IndexHooks = {};

  private openBuffers = new Map<string, OpenBuffer>();
  private editorStates = new Map<string, EditorState>();
  private unbound = new Set<string>();
  private persistTabs = false;
  private readonly tabStore = new TabStore({
    key: STORAGE_KEYS.tabsState,
    texts: indexedDbTexts(),
    quietMs: timing('tabStateMs', TAB_STATE_QUIET_MS),
    maxWaitMs: timing('tabStateMaxMs', TAB_STATE_MAX_WAIT_MS),
    onFailure: () => notify(STORAGE_FAILED_TEXT, { kind: 'warning', timeoutMs: 0 }),
  });
  /** Tabs whose last saved text was not read back: their unsaved text is not compared with the disk. */
  private savedUnknown = new Set<string>();
  private readonly leavePage = () => {
    this.flushEditors?.();
    this.saveEditorState();
    void this.tabStore.flush(true);
  };
  private unlisten: UnlistenFn[] = [];
  private timers = new Set<ReturnType<typeof setTimeout>>();
  private workspaceTimer: ReturnType<typeof setTimeout> | null = null;
  private statsTimer: ReturnType<typeof setTimeout> | null = null;
  private watchedLibrary = '';
  private destroyed = false;
  /** Set by the page: saves the active editors' positions into the cache before a switch. */
  captureEditorState: (() => EditorState | null) | null = null;
  /** Set by the page: restores an editor state after a switch. */
  restoreEditorState: ((tabId: string, state: EditorState) => void) | null = null;
  /** Set by the page: the editors forget a closed tab's document. */
  dropEditorDocument: ((tabId: string) => void) | null = null;
  /** Set by the page: an editor reports an edit it holds back for a quiet moment. */
  flushEditors: (() => void) | null = null;

  get activeTab(): Tab | null {
    return this.tabs.find((t) => t.id === this.activeTabId) ?? null;
  }

  get currentPath(): string | null {
    return this.activeTab?.path ?? null;
  }

  get currentText(): string {
    const tab = this.activeTab;
    return tab && tab.kind === 'note' ? tab.content : '';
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

  // ---- Start-up ------------------------------------------------------------------------------

  async start(): Promise<void> {
    this.favorites = parsePathList(readKey(STORAGE_KEYS.favorites));
    await this.restoreTabs();
    if (this.destroyed) return;
    globalThis.addEventListener?.('pagehide', this.leavePage);
    await this.openRestoredBuffers();
    if (this.destroyed) return;
    this.persistTabs = true;
    this.storeTabs();
    if (readKey(STORAGE_KEYS.helpSeen) === null) {
      this.openSingleton('help', 'Help');
      writeKey(STORAGE_KEYS.helpSeen, '1');
    }
    const storedWidth = Number(readKey(STORAGE_KEYS.sidebarWidth));
    if (Number.isFinite(storedWidth) && storedWidth > 0) this.sidebarWidth = clampWidth(storedWidth, SIDEBAR_WIDTH);
    this.trail = parseTrail(readKey(STORAGE_KEYS.recentTrail));
    this.recentFiles = parsePathList(readKey(STORAGE_KEYS.recentFiles));

    this.library = restoredLibrary(readKey(STORAGE_KEYS.library), readKey(STORAGE_KEYS.workspace));
    this.storeLibrary();
    this.primary = readKey(STORAGE_KEYS.workspace) || null;
    if (!this.primary && this.library.length > 0) {
      this.primary = this.library[0] ?? null;
      writeKey(STORAGE_KEYS.workspace, this.primary);
    }
    const firstLibraryFolder = this.library[0] ?? null;
    const resolution = this.resolveHomeRoot();
    await this.loadTree();
    const { path: home, source } = await resolution;
    this.homeRoot = home;
    if (source === 'default') {
      try {
        await invoke('create_dir', { path: home });
      } catch (e) {
        if (!errorText(e).toLowerCase().includes('already exists')) console.error('Vellumly folder creation failed:', e);
      }
      if (!this.library.includes(home) && !overlapsLibrary(home, this.library)) {
        this.library = [...this.library, home];
        this.storeLibrary();
        if (!this.primary) {
          this.primary = home;
          writeKey(STORAGE_KEYS.workspace, home);
        }
        await this.loadTree();
      }
    }
    if (firstLibraryFolder) await this.migrateInbox(firstLibraryFolder);
    for (const folder of this.library) {
      try {
        await this.hooks.scanFolder?.(folder);
      } catch (e) {
        console.error('Index scan failed:', e);
      }
    }
    await this.loadNoteList();
    this.restored = true;
    this.updateWatch();
  }

  /** Registers the back-end listeners and asks for a file named on the command line. */
  async listen(): Promise<void> {
    const add = async (event: string, handler: (payload: unknown) => void) => {
      try {
        this.unlisten.push(await listenEvent(event, (e) => handler(e.payload)));
      } catch (e) {
        console.error(`${event} listener failed:`, e);
      }
    };
    await add('open-file', (p) => typeof p === 'string' && void this.openIncoming(p));
    try {
      const opened = await invoke<string | null>('get_opened_file');
      if (opened) await this.openIncoming(opened);
    } catch (e) {
      console.error('Reading the opened file failed:', e);
    }
    await add('workspace-changed', () => this.onWorkspaceChanged());
    await add('buffer-content-changed', (p) => {
      const path = (p as { path?: unknown } | null)?.path;
      if (typeof path === 'string') void this.onBufferContentChanged(path);
    });
  }

  destroy(): void {
    this.flushEditors?.();
    this.destroyed = true;
    this.saveEditorState();
    globalThis.removeEventListener?.('pagehide', this.leavePage);
    void this.tabStore.flush();
    for (const off of this.unlisten) off();
    this.unlisten = [];
    for (const t of this.timers) clearTimeout(t);
    if (this.workspaceTimer) clearTimeout(this.workspaceTimer);
    if (this.statsTimer) clearTimeout(this.statsTimer);
    if (this.caretTimer) clearTimeout(this.caretTimer);
  }

  private async restoreTabs(): Promise<void> {
    const stored = await this.tabStore.load();
    let tabs: Tab[];
    if (stored && stored.tabs.length > 0) {
      tabs = stored.tabs;
      this.savedUnknown = stored.savedUnknown;
      for (const [id, state] of Object.entries(stored.editorStates)) this.editorStates.set(id, state);
      for (const tab of tabs) if (tab.kind === 'note' && !tab.mode) tab.mode = initialMode(tab.path, tab.content);
    } else {
      const welcome = makeTab('note', 'Untitled', { content: WELCOME_TEXT, mode: 'visual' });
      const draft = readKey(STORAGE_KEYS.unsavedDraft);
      if (draft !== null) {
        writeKey(STORAGE_KEYS.unsavedDraft, null);
        if (draft.trim() && welcome.content.includes('# Welcome to Vellumly')) {
          welcome.content = draft;
          welcome.isUnsaved = true;
        }
      }
      tabs = [welcome];
    }
    if (!tabs.some((t) => t.kind === 'home')) tabs = [makeTab('home', 'Home'), ...tabs];
    this.tabs = normaliseTabs(tabs);
    this.activeTabId = this.tabs.find((t) => t.kind === 'home')?.id ?? this.tabs[0]?.id ?? null;
  }

  private async openRestoredBuffers(): Promise<void> {
    for (const tab of [...this.tabs]) {
      if (tab.kind === 'note' && tab.path) {
        const unsavedText = tab.isUnsaved ? tab.content : null;
        const savedText = tab.savedContent;
        const result = await this.openBuffer(tab.id, tab.path);
        if (!result.ok && result.notFound) {
          console.warn('A restored tab was closed because its file is gone:', tab.path);
          this.removeTab(tab.id);
          continue;
        }
        if (result.ok && unsavedText !== null) {
          // A file changed while the program was closed is reviewed, never saved over.
          const buffer = this.bufferOf(tab.id);
          if (this.savedUnknown.has(tab.id)) buffer?.localEdit(unsavedText);
          else buffer?.restoreUnsaved(savedText, unsavedText);
        }
      } else if (tab.kind === 'canvas' && tab.path) {
        try {
          tab.canonicalPath = await invoke<string>('canonicalize_path', { path: tab.path });
        } catch {
          tab.canonicalPath = tab.path;
        }
      }
    }
  }

  private async resolveHomeRoot(): Promise<{ path: string; source: 'persisted' | 'adopted' | 'default' }> {
    const stored = readKey(STORAGE_KEYS.homeRoot);
    if (stored && (await this.exists(stored))) return { path: stored, source: 'persisted' };
    let result: { path: string; source: 'adopted' | 'default' } | null = null;
    for (const folder of this.library) {
      const candidate = `${folder.replace(/[/\\]+$/, '')}/Vellumly`;
      if (await this.isDir(candidate)) {
        result = { path: candidate, source: 'adopted' };
        break;
      }
    }
    if (!result) {
      const home = (await homeDir()).replace(/[/\\]+$/, '');
      result = { path: `${home}/Vellumly`, source: 'default' };
    }
    writeKey(STORAGE_KEYS.homeRoot, result.path);
    return result;
  }

  private async exists(path: string): Promise<boolean> {
    try {
      return await invoke<boolean>('path_exists', { path });
    } catch {
      return false;
    }
  }

  private async isDir(path: string): Promise<boolean> {
    try {
      await invoke('read_dir', { path });
      return true;
    } catch {
      return false;
    }
  }

  /** Older versions kept the inbox in "<library>/Inbox/tasks.md"; it now lives in the Vellumly folder. */
  private async migrateInbox(folder: string): Promise<void> {
    const home = this.homeRoot;
    if (!home) return;
    const old = `${folder.replace(/[/\\]+$/, '')}/Inbox/tasks.md`;
    try {
      if (!(await invoke<boolean>('path_exists', { path: old }))) return;
      const text = await invoke<string>('read_file', { path: old });
      const inbox = `${home}/Inbox/inbox.md`;
      if (!(await invoke<boolean>('path_exists', { path: inbox }))) {
        await invoke('save_file_atomic', { path: inbox, content: text, createParents: true, expected: null });
      } else {
        const current = await invoke<string>('read_file', { path: inbox });
        const joiner = current === '' || current.endsWith('\n') ? '' : '\n';
        await invoke('save_file_atomic', { path: inbox, content: current + joiner + text, expected: current });
      }
      await invoke('delete_path', { path: old, recursive: false });
    } catch (e) {
      console.error('Inbox migration failed:', e);
    }
  }

  // ---- Tree, note list and watching ---------------------------------------------------------

  async loadTree(): Promise<void> {
    const roots = await Promise.all(
      this.library.map(async (path): Promise<DirNode> => {
        const name = lastSegment(path.replace(/[/\\]+$/, '')) || path;
        try {
          const children = await invoke<DirNode[]>('read_dir', { path });
          return { name, path, is_dir: true, unavailable: false, children };
        } catch {
          return { name, path, is_dir: true, unavailable: true, children: [] };
        }
      }),
    );
    this.tree = roots;
  }

  async loadNoteList(): Promise<void> {
    const map = new Map<string, number>();
    for (const root of this.library) {
      try {
        const rows = await invoke<{ path: string; modified_ms: number }[]>('list_markdown_hashes', { root });
        for (const r of rows) map.set(r.path, r.modified_ms);
      } catch {
        // A folder that cannot be walked counts as empty.
      }
    }
    this.noteList = map;
  }

  async refreshWorkspace(): Promise<void> {
    await this.loadTree();
    await this.loadNoteList();
  }

  private updateWatch(): void {
    const key = JSON.stringify(this.library);
    if (key === this.watchedLibrary) return;
    this.watchedLibrary = key;
    const call =
      this.library.length > 0 ? invoke('watch_workspace', { paths: [...this.library] }) : invoke('stop_workspace_watch');
    call.catch((e) => console.error('Workspace watch failed:', e));
  }

  private onWorkspaceChanged(): void {
    if (this.workspaceTimer) clearTimeout(this.workspaceTimer);
    this.workspaceTimer = setTimeout(() => {
      this.workspaceTimer = null;
      void (async () => {
        await this.refreshWorkspace();
        invoke('rearm_buffer_watches').catch((e) => console.error('Re-arming note watches failed:', e));
      })();
    }, timing('workspaceChangedMs', WORKSPACE_CHANGED_DEBOUNCE_MS));
  }

  private async onBufferContentChanged(path: string): Promise<void> {
    let canonical: string;
    try {
      canonical = await invoke<string>('canonicalize_path', { path });
    } catch {
      return;
    }
    const entry = [...this.openBuffers.values()].find((b) => b.canonicalPath === canonical);
    if (!entry) return;
    let text: string;
    try {
      text = await invoke<string>('read_file', { path: canonical });
    } catch {
      return;
    }
    const buffer = entry.lease.buffer;
    if (buffer.isSelfEcho(text)) return;
    buffer.applyExternal('disk', 'Changed on disk', text);
  }

  // ---- Library -------------------------------------------------------------------------------

  private storeLibrary(): void {
    writeKey(STORAGE_KEYS.library, JSON.stringify(this.library));
  }

  async addLibraryFolder(): Promise<void> {
    let chosen: string | string[] | null;
    try {
      chosen = await openDialog({ directory: true, multiple: false, title: 'Add Folder to Library' });
    } catch (e) {
      await alertFailure('Could not add folder', 'Failed to open the folder picker.', e);
      return;
    }
    const folder = Array.isArray(chosen) ? chosen[0] : chosen;
    if (!folder) return;
    if (await this.appendLibraryFolder(folder)) {
      try {
        await this.hooks.scanFolder?.(folder);
      } catch (e) {
        console.error('Index scan failed:', e);
      }
    }
  }

  /** Adds a folder to the library; false (with the message shown) when it overlaps one already there. */
  async appendLibraryFolder(folder: string): Promise<boolean> {
    if (overlapsLibrary(folder, this.library)) {
      await alert('That folder (or one it overlaps) is already in your Library.', { title: 'Already added' });
      return false;
    }
    this.library = [...this.library, folder];
    this.storeLibrary();
    if (!this.primary) {
      this.primary = folder;
      writeKey(STORAGE_KEYS.workspace, folder);
    }
    this.updateWatch();
    await this.refreshWorkspace();
    return true;
  }

  async addDroppedFolder(path: string): Promise<void> {
    try {
      await invoke('read_dir', { path });
    } catch {
      await this.openPath(path);
      return;
    }
    await this.appendLibraryFolder(path);
  }

  async removeLibraryFolder(path: string): Promise<void> {
    if (path === this.homeRoot) return;
    const remaining = this.library.filter((f) => f !== path);
    const ok = await confirm(removeFolderMessage(path, this.primary, remaining), { title: 'Remove folder' });
    if (!ok) return;
    this.library = remaining;
    this.storeLibrary();
    if (this.primary === path) {
      this.primary = remaining[0] ?? null;
      writeKey(STORAGE_KEYS.workspace, this.primary ?? '');
    }
    this.updateWatch();
    try {
      if (this.hooks.removeFolder) await this.hooks.removeFolder(path);
      else await invoke('index_remove_prefix', { prefix: path });
      this.indexUpdated();
    } catch {
      // The index catches up on the next scan.
    }
    await this.refreshWorkspace();
  }

  toggleFavorite(path: string): void {
    this.favorites = toggleFavorite(this.favorites, path);
    writeKey(STORAGE_KEYS.favorites, JSON.stringify(this.favorites));
  }

  // ---- Tabs ----------------------------------------------------------------------------------

  /** The tab list is written once changes settle, not on every keystroke. */
  storeTabs(): void {
    if (!this.persistTabs) return;
    this.tabStore.schedule(() => ({ tabs: this.tabs, activeTabId: this.activeTabId, editorStates: this.editorStates }));
  }

  createTab(name: string, path: string | null, content: string, kind: TabKind = 'note'): string {
    if (path !== null) {
      const existing = this.tabs.find((t) => t.path === path);
      if (existing) {
        this.activateTab(existing.id);
        return existing.id;
      }
    }
    const tab = makeTab(kind, name, { path, content });
    this.tabs = [...this.tabs, tab];
    this.activateTab(tab.id);
    return tab.id;
  }

  openSingleton(kind: TabKind, name: string): void {
    const existing = this.tabs.find((t) => t.kind === kind);
    if (existing) {
      this.activateTab(existing.id);
      return;
    }
    const tab = makeTab(kind, name);
    this.tabs = [...this.tabs, tab];
    this.activateTab(tab.id);
  }

  activateTab(id: string): void {
    const tab = this.tabs.find((t) => t.id === id);
    if (!tab) return;
    const wasUnbound = this.unbound.delete(id);
    if (id === this.activeTabId) {
      if (wasUnbound && tab.kind !== 'preview') this.chatContextPath = tab.path;
      return;
    }
    this.saveEditorState();
    this.activeTabId = id;
    this.forcedBoard = false;
    if (tab.kind === 'note') {
      if (tab.path) this.pushTrail(tab.path, tab.name);
      this.applyModeRules();
    }
    if (!this.unbound.has(id)) this.chatContextPath = tab.kind === 'preview' ? null : tab.path;
    this.scheduleStats();
    this.storeTabs();
    const state = this.editorStates.get(id);
    if (state && tab.kind === 'note') this.restoreEditorState?.(id, state);
  }

  private pushTrail(path: string, name: string): void {
    this.trail = pushTrail(this.trail, { path, name, ts: Date.now() });
    writeKey(STORAGE_KEYS.recentTrail, JSON.stringify(this.trail));
  }

  private pushRecent(path: string): void {
    this.recentFiles = pushRecentFile(this.recentFiles, path);
    writeKey(STORAGE_KEYS.recentFiles, JSON.stringify(this.recentFiles));
  }

  saveEditorState(): void {
    const tab = this.activeTab;
    if (!tab || tab.kind !== 'note' || !this.captureEditorState) return;
    const state = this.captureEditorState();
    if (!state) return;
    this.editorStates.set(tab.id, { ...this.editorStates.get(tab.id), ...state });
    this.storeTabs();
  }

  private caretTimer: ReturnType<typeof setTimeout> | null = null;

  /** Caret or scroll activity in an editor: the positions are saved once it settles. */
  caretActivity(): void {
    if (this.caretTimer) clearTimeout(this.caretTimer);
    this.caretTimer = setTimeout(() => {
      this.caretTimer = null;
      this.saveEditorState();
    }, timing('editorStateMs', EDITOR_STATE_DEBOUNCE_MS));
  }

  /** An outline entry the active note's panes scroll to; the sequence number repeats a jump. */
  outlineJump = $state<{ line: number; text: string; seq: number } | null>(null);

  jumpToOutline(line: number, text: string): void {
    this.outlineJump = { line, text, seq: (this.outlineJump?.seq ?? 0) + 1 };
  }

  editorStateOf(tabId: string): EditorState | undefined {
    return this.editorStates.get(tabId);
  }

  private removeTab(id: string): void {
    const index = this.tabs.findIndex((t) => t.id === id);
    if (index < 0) return;
    this.releaseBuffer(id);
    this.editorStates.delete(id);
    this.unbound.delete(id);
    this.dropEditorDocument?.(id);
    const wasActive = this.activeTabId === id;
    this.tabs = this.tabs.filter((t) => t.id !== id);
    if (wasActive) {
      const next = this.tabs.find((t) => t.kind === 'home') ?? this.tabs[0] ?? null;
      this.activeTabId = null;
      if (next) this.activateTab(next.id);
    }
    this.storeTabs();
  }

  async requestCloseTab(id: string): Promise<void> {
    this.flushEditors?.();
    const tab = this.tabs.find((t) => t.id === id);
    if (!tab) return;
    const buffer = this.bufferOf(id);
    if (buffer && buffer.pending.length > 0) {
      const ok = await confirm('This note has an assistant or disk change awaiting review. Close anyway and discard it?', {
        title: 'Pending Review',
        confirmLabel: 'Close Anyway',
        cancelLabel: 'Cancel',
      });
      if (!ok) return;
    }
    if (tab.kind === 'note' && tab.isUnsaved) {
      const save = await confirm(`You have unsaved changes in "${tab.name}". Do you want to save them?`, {
        title: 'Unsaved Changes',
        confirmLabel: 'Save',
        cancelLabel: "Don't Save",
      });
      if (save && !(await this.saveTabForClose(tab))) return;
    }
    this.removeTab(id);
  }

  private async saveTabForClose(tab: Tab): Promise<boolean> {
    let path = tab.path;
    if (!path) {
      const chosen = await saveDialog({ filters: [MARKDOWN_FILTER] });
      if (!chosen) return false;
      path = completeSaveName(chosen);
    }
    try {
      const open = this.openBuffers.get(tab.id);
      if (open) await this.buffers.save(open.lease, open.canonicalPath);
      else await invoke('save_file', { path, content: tab.content });
      await this.afterWrite(path, tab.content);
      return true;
    } catch (e) {
      await alertFailure('Could not save', 'Failed to save the file.', e);
      return false;
    }
  }

  async closeAllTabs(): Promise<void> {
    const closing = this.tabs.filter((t) => !t.pinned);
    if (closing.length === 0) return;
    const unsaved = closing.filter((t) => t.kind === 'note' && t.isUnsaved).length;
    const ok = await confirm(closeAllMessage(closing.length, unsaved), {
      title: 'Close All Tabs',
      confirmLabel: 'Close All',
      cancelLabel: 'Cancel',
    });
    if (!ok) return;
    for (const tab of closing) this.removeTab(tab.id);
  }

  togglePin(id: string): void {
    this.tabs = togglePinned(this.tabs, id);
    this.storeTabs();
  }

  reorder(fromIndex: number, toIndex: number): void {
    this.tabs = reorderTabs(displayOrder(this.tabs), fromIndex, toIndex);
    this.storeTabs();
  }

  // ---- Modes ---------------------------------------------------------------------------------

  get mode(): NoteMode | null {
    const tab = this.activeTab;
    return tab && tab.kind === 'note' ? (tab.mode ?? 'viewer') : null;
  }

  /** Re-applies the mode rules after the text, the path or the mode changed. */
  applyModeRules(): void {
    const tab = this.activeTab;
    if (!tab || tab.kind !== 'note') return;
    const current = tab.mode ?? initialMode(tab.path, tab.content);
    const next = adjustMode(current, tab.path, tab.content, this.forcedBoard);
    if (next !== tab.mode) tab.mode = next;
  }

  setMode(mode: NoteMode): void {
    const tab = this.activeTab;
    if (!tab || tab.kind !== 'note') return;
    const decision = decideSetMode(tab.mode ?? 'viewer', mode, tab.path, tab.content, this.forcedBoard);
    if (!decision) return;
    this.saveEditorState();
    this.forcedBoard = decision.forcedBoard;
    tab.mode = decision.mode;
    this.storeTabs();
    const state = this.editorStates.get(tab.id);
    if (state) this.restoreEditorState?.(tab.id, state);
  }

  // ---- Note buffers --------------------------------------------------------------------------

  bufferOf(tabId: string): NoteBuffer | null {
    return this.openBuffers.get(tabId)?.lease.buffer ?? null;
  }

  async openBuffer(tabId: string, path: string): Promise<{ ok: boolean; notFound?: boolean }> {
    if (this.openBuffers.has(tabId)) return { ok: true };
    let opened: { lease: BufferLease; canonicalPath: string };
    try {
      opened = await this.buffers.open(path);
    } catch (e) {
      console.error('Failed to open note buffer:', e);
      return { ok: false, notFound: errorText(e) === FILE_NOT_FOUND_TEXT };
    }
    const tab = this.tabs.find((t) => t.id === tabId);
    if (!tab) {
      opened.lease.release();
      return { ok: false };
    }
    if (this.openBuffers.has(tabId)) {
      opened.lease.release();
      return { ok: true };
    }
    const buffer = opened.lease.buffer;
    const stop = buffer.listen((event) => {
      this.syncTabFromBuffer(tabId);
      if (event.kind === 'changed' && event.origin === 'local') this.dropUndoEntry(opened.canonicalPath);
      this.bufferVersion++;
    });
    this.openBuffers.set(tabId, { lease: opened.lease, canonicalPath: opened.canonicalPath, stop });
    void this.watchBuffer(tabId, buffer, opened.canonicalPath);
    this.syncTabFromBuffer(tabId);
    return { ok: true };
  }

  /**
   * Watches the note's file. A change made between the first read and the watch taking hold would
   * raise no event, so the file is read once more after the watch is armed.
   */
  private async watchBuffer(tabId: string, buffer: NoteBuffer, canonicalPath: string): Promise<void> {
    try {
      await invoke('watch_buffer_path', { path: canonicalPath });
    } catch (e) {
      console.error('note watch failed:', e);
      return;
    }
    let text: string;
    try {
      text = await invoke<string>('read_file', { path: canonicalPath });
    } catch {
      return;
    }
    if (this.bufferOf(tabId) !== buffer || text === buffer.diskContent || buffer.isSelfEcho(text)) return;
    buffer.applyExternal('disk', 'Changed on disk', text);
  }

  private syncTabFromBuffer(tabId: string): void {
    const tab = this.tabs.find((t) => t.id === tabId);
    const buffer = this.bufferOf(tabId);
    if (!tab || !buffer) return;
    tab.content = buffer.current;
    tab.savedContent = buffer.base;
    tab.isUnsaved = buffer.dirty;
    if (tabId === this.activeTabId) {
      this.applyModeRules();
      this.scheduleStats();
    }
    this.storeTabs();
  }

  releaseBuffer(tabId: string): void {
    const entry = this.openBuffers.get(tabId);
    if (!entry) return;
    entry.stop();
    entry.lease.release();
    this.openBuffers.delete(tabId);
    if (!this.registry.peek(entry.canonicalPath)) invoke('unwatch_buffer_path', { path: entry.canonicalPath }).catch(() => {});
  }

  /** An edit typed in the active tab's editor. */
  localEditActive(text: string): void {
    if (this.activeTabId) this.localEditTab(this.activeTabId, text);
  }

  /** An edit typed in a tab's editor (a held-back edit may arrive after its tab lost focus). */
  localEditTab(tabId: string, text: string): void {
    const tab = this.tabs.find((t) => t.id === tabId);
    if (!tab || tab.kind !== 'note') return;
    const buffer = this.bufferOf(tab.id);
    if (buffer) {
      if (buffer.current !== text) buffer.localEdit(text);
      return;
    }
    tab.content = text;
    tab.isUnsaved = text !== tab.savedContent;
    if (tabId === this.activeTabId) {
      this.applyModeRules();
      this.scheduleStats();
    }
    this.storeTabs();
  }

  // Assistant-edit undo: the text before a reviewed assistant edit, per canonical path.
  private beforeReview = new Map<string, string>();
  undoEntries = $state<Record<string, { before: string; after: string }>>({});

  private dropUndoEntry(canonicalPath: string): void {
    this.beforeReview.delete(canonicalPath);
    if (canonicalPath in this.undoEntries) {
      const { [canonicalPath]: _dropped, ...rest } = this.undoEntries;
      this.undoEntries = rest;
    }
  }

  /** Called by the review bar after the user decided on a change. */
  reviewResolved(tabId: string): void {
    const entry = this.openBuffers.get(tabId);
    if (!entry) return;
    const buffer = entry.lease.buffer;
    if (buffer.pending.length > 0) return;
    const before = this.beforeReview.get(entry.canonicalPath);
    this.beforeReview.delete(entry.canonicalPath);
    if (before !== undefined && before !== buffer.current) {
      this.undoEntries = { ...this.undoEntries, [entry.canonicalPath]: { before, after: buffer.current } };
    }
  }

  /** The undo entry of the active note, when its text is still the edited one. */
  get activeUndo(): { before: string; after: string } | null {
    void this.bufferVersion;
    const tab = this.activeTab;
    if (!tab) return null;
    const entry = this.openBuffers.get(tab.id);
    if (!entry) return null;
    const undo = this.undoEntries[entry.canonicalPath];
    return undo && undo.after === entry.lease.buffer.current ? undo : null;
  }

  async undoAssistantEdit(): Promise<void> {
    const tab = this.activeTab;
    const entry = tab ? this.openBuffers.get(tab.id) : undefined;
    const undo = entry ? this.undoEntries[entry.canonicalPath] : undefined;
    if (!entry || !undo) return;
    this.dropUndoEntry(entry.canonicalPath);
    entry.lease.buffer.localEdit(undo.before);
    try {
      await this.buffers.save(entry.lease, entry.canonicalPath);
    } catch (e) {
      console.error('Undo of the assistant edit failed:', e);
      await alertFailure('Could not undo', 'Could not restore the note.', e);
    }
  }

  async applyToOpenNote(path: string, text: string, label: string): Promise<'applied' | 'queued' | null> {
    const entry = [...this.openBuffers.values()].find((b) => b.canonicalPath === path);
    if (!entry) return null;
    const buffer = entry.lease.buffer;
    const base = buffer.base.replace(/\n+$/, '');
    const appended = text.replace(/\n+$/, '');
    const next = base.trim() === '' ? appended + '\n' : base + '\n\n' + text + '\n';
    const result = buffer.applyExternal('agent', label, next);
    if (result === 'applied') {
      try {
        await this.buffers.save(entry.lease, entry.canonicalPath);
      } catch (e) {
        console.error("Saving the assistant's change failed:", e);
        await alertFailure('Could not save', "Could not save the assistant's change.", e);
      }
    }
    return result;
  }

  async reviewEditInNote(path: string, theirs: string, label: string): Promise<boolean> {
    const find = () => [...this.openBuffers.entries()].find(([, b]) => b.canonicalPath === path);
    let found = find();
    if (found) this.activateTab(found[0]);
    else {
      await this.openPath(path, { bindChat: false });
      found = find();
    }
    if (!found) return false;
    const buffer = found[1].lease.buffer;
    this.beforeReview.set(path, buffer.current);
    buffer.reviewExternal('agent', label, theirs);
    return true;
  }

  // ---- Opening -------------------------------------------------------------------------------

  async openIncoming(path: string): Promise<void> {
    try {
      if (isOfficePath(path)) await this.importDocument(path);
      else await this.openPath(path);
    } catch (e) {
      console.error('Opening the incoming file failed:', e);
    }
  }

  /** Document import arrives with its own screen; until then a document opens as a placeholder tab. */
  async importDocument(path: string): Promise<void> {
    this.createTab(lastSegment(path), path, '', 'preview');
    this.pushRecent(path);
  }

  async openPath(path: string, options: { bindChat?: boolean } = {}): Promise<void> {
    const bindChat = options.bindChat ?? true;
    if (isImagePath(path)) {
      const id = this.createTab(lastSegment(path), path, '', 'preview');
      void id;
      this.pushRecent(path);
      return;
    }
    if (isCanvasPath(path)) {
      const existing = this.tabs.find((t) => t.kind === 'canvas' && t.path === path);
      if (existing) {
        this.activateTab(existing.id);
        return;
      }
      const id = this.createTab(lastSegment(path), path, '', 'canvas');
      const tab = this.tabs.find((t) => t.id === id);
      if (tab) {
        try {
          tab.canonicalPath = await invoke<string>('canonicalize_path', { path });
        } catch {
          tab.canonicalPath = path;
        }
      }
      this.pushRecent(path);
      return;
    }
    if (isConvertiblePath(path) && !isTextPath(path)) {
      await this.importDocument(path);
      return;
    }
    this.loadingNote = true;
    try {
      const text = await invoke<string>('read_file', { path });
      const existing = this.tabs.find((t) => t.path === path);
      this.forcedBoard = false;
      let id: string;
      if (existing) {
        id = existing.id;
        this.activateTab(id);
      } else {
        // The mode is set before the tab shows, so a mode chosen while the buffer opens sticks.
        const tab = makeTab('note', lastSegment(path) || 'Untitled', { path, content: text, mode: initialMode(path, text) });
        this.tabs = [...this.tabs, tab];
        this.activateTab(tab.id);
        id = tab.id;
        if (isBoardNote(path, text) && isOversizedBoard(text)) {
          notify(BIG_BOARD_NOTICE, { kind: 'info', timeoutMs: BIG_BOARD_NOTICE_MS });
        } else if (tab.mode === 'editor' && isMarkdownNote(path) && isLargeNote(text)) {
          notify(LARGE_NOTE_NOTICE, { kind: 'info', timeoutMs: BIG_BOARD_NOTICE_MS });
        }
      }
      await this.openBuffer(id, path);
      invoke('index_touch_opened', { path, ts: Date.now() }).catch(() => {});
      if (bindChat) this.unbound.delete(id);
      else this.unbound.add(id);
      this.pushRecent(path);
      if (bindChat) this.chatContextPath = path;
      this.storeTabs();
    } catch (e) {
      console.error('Opening a file failed:', e);
      await alert(OPEN_FAILED_TEXT, { title: 'Could not open file' });
    } finally {
      this.loadingNote = false;
    }
  }

  async openByDialog(): Promise<void> {
    let chosen: string | string[] | null;
    try {
      chosen = await openDialog({ multiple: false, filters: OPEN_FILTERS });
    } catch (e) {
      console.error('Open dialog failed:', e);
      await alert('Failed to open the file dialog.', { title: 'Could not open file' });
      return;
    }
    const path = Array.isArray(chosen) ? chosen[0] : chosen;
    if (!path) return;
    if (isOfficePath(path)) await this.importDocument(path);
    else await this.openPath(path);
  }

  async newNote(): Promise<void> {
    const tab = this.activeTab;
    if (tab && tab.kind !== 'preview' && this.currentText.trim() !== '') {
      const ok = await confirm('Start a new note? Any unsaved changes will be lost.', { title: 'New Note', confirmLabel: 'New Note' });
      if (!ok) return;
    }
    const fresh = makeTab('note', 'Untitled', { content: NEW_NOTE_TEXT, mode: 'visual' });
    this.tabs = [...this.tabs, fresh];
    this.activateTab(fresh.id);
  }

  // ---- Saving --------------------------------------------------------------------------------

  async saveActive(): Promise<void> {
    this.flushEditors?.();
    const tab = this.activeTab;
    if (!tab || tab.kind !== 'note') return;
    try {
      let path = tab.path;
      const hadPath = path !== null;
      if (!path) {
        const chosen = await saveDialog({ filters: [MARKDOWN_FILTER] });
        if (!chosen) return;
        path = completeSaveName(chosen);
      }
      const open = this.openBuffers.get(tab.id);
      const text = tab.content;
      if (open) {
        // A save refused because the file changed on disk wrote nothing: the review bar says so.
        const outcome = await this.buffers.save(open.lease, open.canonicalPath);
        if (outcome === 'queued' || outcome === 'unchanged') return;
      } else if (!hadPath) {
        let canonical: string | null = null;
        try {
          canonical = await invoke<string>('canonicalize_path', { path });
        } catch {
          canonical = null;
        }
        const other = canonical ? [...this.openBuffers.values()].find((b) => b.canonicalPath === canonical) : undefined;
        if (other) {
          other.lease.buffer.localEdit(text);
          await this.buffers.save(other.lease, other.canonicalPath);
        } else {
          await invoke('save_file', { path, content: text });
        }
      } else {
        await invoke('save_file', { path, content: text });
      }
      await this.afterWrite(path, text);
      announce('Saved');
      if (!open) {
        tab.path = path;
        tab.name = lastSegment(path) || 'Untitled';
        tab.content = text;
        tab.savedContent = text;
        tab.isUnsaved = false;
        this.storeTabs();
        if (!hadPath) await this.openBuffer(tab.id, path);
      }
    } catch (e) {
      console.error('Save failed:', e);
      announce('Save failed', { assertive: true });
      await alertFailure('Could not save', 'Failed to save the file.', e);
    }
  }

  /** What follows every write of a note: the index and the recent files. */
  private async afterWrite(path: string, text: string): Promise<void> {
    if (isNoteFile(path) && this.hooks.indexNote) {
      try {
        await this.hooks.indexNote(path, text);
      } catch (e) {
        console.error('Metadata index upsert failed:', e);
      }
    }
    this.pushRecent(path);
  }

  async saveActiveAs(): Promise<void> {
    this.flushEditors?.();
    const tab = this.activeTab;
    if (!tab) return;
    if (tab.kind === 'preview' || tab.kind === 'canvas') {
      await alert('This tab has no text to save as a copy.', { title: 'Save As' });
      return;
    }
    if (tab.kind !== 'note') return;
    const chosen = await saveDialog({ title: 'Save As', defaultPath: tab.path ? lastSegment(tab.path) : 'Untitled.md', filters: [MARKDOWN_FILTER] });
    if (!chosen) return;
    const path = completeSaveName(chosen);
    try {
      await invoke('save_file', { path, content: tab.content });
      await this.refreshWorkspace();
      await this.openPath(path);
    } catch (e) {
      await alertFailure('Save As', "Couldn't save a copy.", e);
    }
  }

  // ---- Renames, moves and deletes ------------------------------------------------------------

  async onRenamed({ from, to }: RenamedEvent): Promise<void> {
    for (const tab of [...this.tabs]) {
      if (!tab.path) continue;
      const next = rewritePath(tab.path, from, to);
      if (next === tab.path) continue;
      tab.path = next;
      tab.name = lastSegment(next);
      if (tab.kind === 'canvas') {
        try {
          tab.canonicalPath = await invoke<string>('canonicalize_path', { path: next });
        } catch {
          tab.canonicalPath = next;
        }
      }
      if (tab.kind === 'note' && this.openBuffers.has(tab.id)) {
        const buffer = this.bufferOf(tab.id);
        const dirtyText = buffer?.dirty ? buffer.current : null;
        this.releaseBuffer(tab.id);
        const result = await this.openBuffer(tab.id, next);
        if (result.ok && dirtyText !== null) this.bufferOf(tab.id)?.localEdit(dirtyText);
        else if (!result.ok && dirtyText !== null) {
          notify(
            `"${lastSegment(next)}" moved, and its unsaved changes could not be re-attached to the new location. Copy them somewhere safe before closing the tab.`,
            { kind: 'error', timeoutMs: 0 },
          );
        }
      }
    }
    if (this.chatContextPath) this.chatContextPath = rewritePath(this.chatContextPath, from, to);
    this.favorites = this.favorites.map((p) => rewritePath(p, from, to));
    writeKey(STORAGE_KEYS.favorites, JSON.stringify(this.favorites));
    this.recentFiles = this.recentFiles.map((p) => rewritePath(p, from, to));
    writeKey(STORAGE_KEYS.recentFiles, JSON.stringify(this.recentFiles));
    this.trail = this.trail.map((e) => ({ ...e, path: rewritePath(e.path, from, to) }));
    writeKey(STORAGE_KEYS.recentTrail, JSON.stringify(this.trail));
    this.tabs = [...this.tabs];
    this.storeTabs();
  }

  private affectedTabs(path: string, isDir: boolean): Tab[] {
    return this.tabs.filter((t) => t.path !== null && (t.path === path || (isDir && isInside(t.path, path))));
  }

  async requestDelete({ node, noteCount, onConfirm }: DeleteRequest): Promise<void> {
    const affected = this.affectedTabs(node.path, node.is_dir);
    const dirty = affected.some((t) => t.kind === 'note' && (t.isUnsaved || this.bufferOf(t.id)?.dirty));
    const message = deleteMessage({
      name: node.name,
      isDir: node.is_dir,
      noteCount,
      dirty,
      protectedEntry: isProtectedEntry(node.path, this.library[0] ?? null),
    });
    const ok = await confirm(message, { title: 'Delete Item', danger: true, confirmLabel: 'Delete', cancelLabel: 'Cancel' });
    if (!ok) return;
    let trashed: boolean;
    try {
      trashed = await onConfirm();
    } catch (e) {
      await alertFailure('Delete failed', `Could not delete "${node.name}".`, e);
      return;
    }
    this.closeAffected(affected);
    if (!trashed) await alert(`"${node.name}" could not be moved to the Trash, so it was deleted permanently.`, { title: 'Deleted permanently' });
  }

  private closeAffected(affected: Tab[]): void {
    const activeGone = affected.some((t) => t.id === this.activeTabId);
    for (const tab of affected) {
      this.releaseBuffer(tab.id);
      this.editorStates.delete(tab.id);
      this.dropEditorDocument?.(tab.id);
    }
    const ids = new Set(affected.map((t) => t.id));
    this.tabs = this.tabs.filter((t) => !ids.has(t.id));
    if (activeGone) {
      const last = this.tabs[this.tabs.length - 1];
      this.activeTabId = null;
      if (last) this.activateTab(last.id);
      else this.chatContextPath = null;
    }
    this.storeTabs();
  }

  async removeDocument(path: string): Promise<boolean> {
    const trashed = await invoke<boolean>('trash_path', { path, recursive: false });
    try {
      if (this.hooks.removeNote) await this.hooks.removeNote(path);
      else await invoke('index_remove', { path });
      this.indexUpdated();
    } catch {
      // The next scan removes it.
    }
    await this.refreshWorkspace().catch(() => {});
    return trashed;
  }

  // ---- Links ---------------------------------------------------------------------------------

  async openWikiLink(target: string): Promise<void> {
    const parsed = parseLinkTarget(target);
    let path = resolveWikilink(this.tree, target);
    if (!path && parsed.name) {
      const folder = this.primary ?? (this.currentPath ? parentPath(this.currentPath) : null);
      if (folder) {
        try {
          path = await invoke<string | null>('find_doc_by_name', { path: folder, name: parsed.name });
        } catch (e) {
          console.error('Wiki-link resolve failed:', e);
        }
      }
    }
    if (!path) return;
    await this.openPath(path);
    const tabId = this.activeTabId;
    if (parsed.anchor && tabId) this.pendingAnchor = { tabId, anchor: parsed.anchor, visualDone: false };
  }

  /**
   * A heading of the note a link just opened: the visual editor scrolls to it once it shows, and
   * the reading view whenever it shows first (then the request is done).
   */
  pendingAnchor = $state<{ tabId: string; anchor: string; visualDone: boolean } | null>(null);

  async openDocLink(href: string): Promise<void> {
    if (!this.currentPath) return;
    const path = resolveDocLink(href, this.currentPath);
    if (path) await this.openPath(path);
  }

  // ---- Misc ----------------------------------------------------------------------------------

  /** The Inbox note of the Vellumly folder, created empty on first use. */
  async openInbox(): Promise<void> {
    const home = this.requireHomeRoot();
    if (!home) return;
    const path = `${home}/Inbox/inbox.md`;
    try {
      if (!(await invoke<boolean>('path_exists', { path }))) {
        await invoke('save_file_atomic', { path, content: '', createParents: true, expected: null });
      }
    } catch (e) {
      await alertFailure('Could not open file', OPEN_FAILED_TEXT, e);
      return;
    }
    await this.openPath(path);
  }

  requireHomeRoot(): string | null {
    if (this.homeRoot) return this.homeRoot;
    void alert(NOT_READY_TEXT, { title: 'Not Ready' });
    return null;
  }

  activeLibrary(): string | null {
    return activeLibraryFolder(this.currentPath, this.library);
  }

  setSidebarWidth(width: number, store: boolean): void {
    this.sidebarWidth = clampWidth(width, SIDEBAR_WIDTH);
    if (store) writeKey(STORAGE_KEYS.sidebarWidth, String(this.sidebarWidth));
  }

  private scheduleStats(): void {
    if (this.statsTimer) clearTimeout(this.statsTimer);
    this.statsTimer = setTimeout(() => {
      this.statsTimer = null;
      this.stats = textStats(this.currentText);
    }, timing('textStatsMs', TEXT_STATS_DEBOUNCE_MS));
  }
}

