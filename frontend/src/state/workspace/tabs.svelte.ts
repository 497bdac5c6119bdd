// The tabs: which are open and in what order, which one shows, how a note tab is shown (its mode),
// the editors' saved positions, the chat's note, and the text statistics of the active note. A
// note tab's text follows its buffer; the tabs are kept across starts, written once changes settle
// (large texts in IndexedDB, see tabStore).
import { readKey, writeKey } from '../settings/store';
import { STORAGE_KEYS } from '../settings/keys';
import type { NoteBuffer } from '../buffers/NoteBuffer';
import { dismiss, notify } from '../../base/dialogs/service';
import { displayOrder, makeTab, normaliseTabs, reorderTabs, togglePinned, type Tab, type TabKind } from '../tabs/tabs';
import { STORAGE_FAILED_TEXT, TAB_STATE_MAX_WAIT_MS, TAB_STATE_QUIET_MS, TabStore, indexedDbTexts } from '../tabs/tabStore';
import { adjustMode, initialMode, isLargeNote, largeNoteNotice, setModeDecision, utf8Bytes, visualEditorLimit } from '../tabs/modes';
import { timing } from '../frame/timings';
import { isInside, type EditorState, type NoteMode } from '../../base/model';
import type { NoteEditors } from './api';
import { textStats, WELCOME_TEXT, type TextStats } from './session';
import type { BufferModel, OpenResult } from './buffers.svelte';
import type { LibraryModel } from './library.svelte';

export const TEXT_STATS_DEBOUNCE_MS = 300;
export const EDITOR_STATE_DEBOUNCE_MS = 400;
/** How long the notice of a note kept out of the Visual Editor stays (as the large board's). */
export const LARGE_NOTE_NOTICE_MS = 8000;

export class TabsModel {
  tabs = $state<Tab[]>([]);
  activeTabId = $state<string | null>(null);
  forcedBoard = $state(false);
  stats = $state<TextStats>({ words: 0, characters: 0, minutes: 0 });
  chatContextPath = $state<string | null>(null);
  /** An outline entry the active note's panes scroll to; the sequence number repeats a jump. */
  outlineJump = $state<{ line: number; text: string; seq: number } | null>(null);

  /** Lent by the note pane while it shows. */
  editors: NoteEditors | null = null;
  /** Tabs whose last saved text was not read back: their unsaved text is not compared with the disk. */
  savedUnknown = new Set<string>();

  private editorStates = new Map<string, EditorState>();
  /** Tabs typed in while their buffer was still opening: the typed text goes to the buffer. */
  private typedBeforeBuffer = new Set<string>();
  /** Tabs opened without taking the chat's note. */
  private unbound = new Set<string>();
  private persist = false;
  private readonly storage = new TabStore({
    key: STORAGE_KEYS.tabsState,
    texts: indexedDbTexts(),
    quietMs: timing('tabStateMs', TAB_STATE_QUIET_MS),
    maxWaitMs: timing('tabStateMaxMs', TAB_STATE_MAX_WAIT_MS),
    onFailure: () => notify(STORAGE_FAILED_TEXT, { kind: 'warning', timeoutMs: 0 }),
  });
  /** The notice of a note kept out of the Visual Editor; a new one replaces it rather than stacking. */
  private largeNoteNotice: number | null = null;
  private statsTimer: ReturnType<typeof setTimeout> | null = null;
  private caretTimer: ReturnType<typeof setTimeout> | null = null;

  constructor(
    private readonly buffers: BufferModel,
    private readonly library: LibraryModel,
  ) {}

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

  find(id: string): Tab | undefined {
    return this.tabs.find((t) => t.id === id);
  }

  byPath(path: string): Tab | undefined {
    return this.tabs.find((t) => t.path === path);
  }

  // ---- Start-up and storage ------------------------------------------------------------------

  async restore(): Promise<void> {
    const stored = await this.storage.load();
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

  /** From now on every change is stored (nothing is, while the restored tabs open). */
  startStoring(): void {
    this.persist = true;
    this.store();
  }

  /** The tab list is written once changes settle, not on every keystroke. */
  store(): void {
    if (!this.persist) return;
    this.storage.schedule(() => ({ tabs: this.tabs, activeTabId: this.activeTabId, editorStates: this.editorStates }));
  }

  /** The page is going away: held-back edits, positions and the tab list are written now. */
  leave(): void {
    this.flushEditors();
    this.saveEditorState();
    void this.storage.flush(true);
  }

  /** The window is closing: like leave(), but resolves once the texts are stored, IndexedDB too. */
  async close(): Promise<void> {
    this.flushEditors();
    this.saveEditorState();
    // Edits handed to the buffers reach their tabs before the list is taken.
    await Promise.resolve();
    if (!this.persist) return;
    // Local storage first, at once (large texts inline while there is room), in case the wait
    // runs out; then the large texts into IndexedDB, waited for, and the list that points there.
    this.store();
    await this.storage.flush(true);
    this.store();
    await this.storage.flush();
  }

  destroy(): void {
    this.leave();
    if (this.statsTimer) clearTimeout(this.statsTimer);
    if (this.caretTimer) clearTimeout(this.caretTimer);
  }

  // ---- Opening, activating, closing ----------------------------------------------------------

  /** Adds a tab and shows it; a path already open shows its tab instead. */
  create(name: string, path: string | null, content: string, kind: TabKind = 'note'): string {
    if (path !== null) {
      const existing = this.byPath(path);
      if (existing) {
        this.activate(existing.id);
        return existing.id;
      }
    }
    return this.add(makeTab(kind, name, { path, content }));
  }

  add(tab: Tab): string {
    this.tabs = [...this.tabs, tab];
    this.activate(tab.id);
    return tab.id;
  }

  openSingleton(kind: TabKind, name: string): void {
    const existing = this.tabs.find((t) => t.kind === kind);
    if (existing) {
      this.activate(existing.id);
      return;
    }
    this.add(makeTab(kind, name));
  }

  activate(id: string): void {
    const tab = this.find(id);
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
      if (tab.path) this.library.pushTrail(tab.path, tab.name);
      this.applyModeRules();
    }
    if (!this.unbound.has(id)) this.chatContextPath = tab.kind === 'preview' ? null : tab.path;
    this.scheduleStats();
    this.store();
    const state = this.editorStates.get(id);
    if (state && tab.kind === 'note') this.editors?.restore(id, state);
  }

  /** Whether opening the tab moved the chat to its note. */
  bindChat(id: string, bind: boolean, path: string): void {
    if (bind) this.unbound.delete(id);
    else this.unbound.add(id);
    if (bind) this.chatContextPath = path;
  }

  remove(id: string): void {
    const index = this.tabs.findIndex((t) => t.id === id);
    if (index < 0) return;
    this.buffers.release(id);
    this.editorStates.delete(id);
    this.typedBeforeBuffer.delete(id);
    this.unbound.delete(id);
    this.editors?.drop(id);
    const wasActive = this.activeTabId === id;
    this.tabs = this.tabs.filter((t) => t.id !== id);
    if (wasActive) {
      const next = this.tabs.find((t) => t.kind === 'home') ?? this.tabs[0] ?? null;
      this.activeTabId = null;
      if (next) this.activate(next.id);
    }
    this.store();
  }

  /** The tabs showing a path, or anything inside it when it is a folder. */
  affected(path: string, isDir: boolean): Tab[] {
    return this.tabs.filter((t) => t.path !== null && (t.path === path || (isDir && isInside(t.path, path))));
  }

  closeAffected(affected: Tab[]): void {
    const activeGone = affected.some((t) => t.id === this.activeTabId);
    for (const tab of affected) {
      this.buffers.release(tab.id);
      this.editorStates.delete(tab.id);
      this.editors?.drop(tab.id);
    }
    const ids = new Set(affected.map((t) => t.id));
    this.tabs = this.tabs.filter((t) => !ids.has(t.id));
    if (activeGone) {
      const last = this.tabs[this.tabs.length - 1];
      this.activeTabId = null;
      if (last) this.activate(last.id);
      else this.chatContextPath = null;
    }
    this.store();
  }

  togglePin(id: string): void {
    this.tabs = togglePinned(this.tabs, id);
    this.store();
  }

  reorder(fromIndex: number, toIndex: number): void {
    this.tabs = reorderTabs(displayOrder(this.tabs), fromIndex, toIndex);
    this.store();
  }

  // ---- Editor positions ----------------------------------------------------------------------

  /** Edits the editors hold back (for a quiet moment, or until the key is drawn) reach their notes. */
  flushEditors(): void {
    this.editors?.flush();
  }

  saveEditorState(): void {
    const tab = this.activeTab;
    if (!tab || tab.kind !== 'note' || !this.editors) return;
    const state = this.editors.capture();
    if (!state) return;
    this.editorStates.set(tab.id, { ...this.editorStates.get(tab.id), ...state });
    this.store();
  }

  /** Caret or scroll activity in an editor: the positions are saved once it settles. */
  caretActivity(): void {
    if (this.caretTimer) clearTimeout(this.caretTimer);
    this.caretTimer = setTimeout(() => {
      this.caretTimer = null;
      this.saveEditorState();
    }, timing('editorStateMs', EDITOR_STATE_DEBOUNCE_MS));
  }

  editorStateOf(tabId: string): EditorState | undefined {
    return this.editorStates.get(tabId);
  }

  jumpToOutline(line: number, text: string): void {
    this.outlineJump = { line, text, seq: (this.outlineJump?.seq ?? 0) + 1 };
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
    const limit = visualEditorLimit();
    const next = adjustMode(current, tab.path, tab.content, this.forcedBoard, limit);
    if (next === tab.mode) return;
    // A restored tab, or a note that grew past the limit, would hold the window while the Visual
    // Editor builds it: it shows in the Editor, and the user is told why.
    if (current === 'visual' && next === 'editor' && isLargeNote(tab.content, limit)) {
      this.tellLargeNote(largeNoteNotice(utf8Bytes(tab.content), limit, 'moved'));
    }
    tab.mode = next;
  }

  private tellLargeNote(text: string): void {
    if (this.largeNoteNotice !== null) dismiss(this.largeNoteNotice);
    this.largeNoteNotice = notify(text, { kind: 'info', timeoutMs: LARGE_NOTE_NOTICE_MS });
  }

  setMode(mode: NoteMode): void {
    const tab = this.activeTab;
    if (!tab || tab.kind !== 'note') return;
    const decision = setModeDecision(mode, tab.mode ?? 'viewer', tab.path, tab.content, this.forcedBoard);
    if (decision.kind === 'refused') {
      this.tellLargeNote(decision.notice);
      return;
    }
    if (decision.kind !== 'set') return;
    this.saveEditorState();
    this.forcedBoard = decision.forcedBoard;
    tab.mode = decision.mode;
    this.store();
    const state = this.editorStates.get(tab.id);
    if (state) this.editors?.restore(tab.id, state);
  }

  // ---- Text of note tabs ---------------------------------------------------------------------

  bufferOf(tabId: string): NoteBuffer | null {
    return this.buffers.bufferOf(tabId);
  }

  /** Opens the note buffer behind a tab; the tab's text follows it from then on. */
  openBuffer(tabId: string, path: string): Promise<OpenResult> {
    return this.buffers.openFor(
      tabId,
      path,
      () => this.find(tabId) !== undefined,
      () => this.followBuffer(tabId),
    );
  }

  private followBuffer(tabId: string): void {
    const tab = this.find(tabId);
    const buffer = this.bufferOf(tabId);
    if (!tab || !buffer) return;
    if (this.typedBeforeBuffer.delete(tabId) && tab.isUnsaved && tab.content !== buffer.current) {
      // Text typed while the file was still being read is an edit of that file, not something the
      // file's text replaces; the edit's own event brings the tab back here.
      buffer.localEdit(tab.content);
      return;
    }
    tab.content = buffer.current;
    tab.savedContent = buffer.base;
    tab.isUnsaved = buffer.dirty;
    if (tabId === this.activeTabId) {
      this.applyModeRules();
      this.scheduleStats();
    }
    this.store();
  }

  /** An edit typed in the active tab's editor. */
  localEditActive(text: string): void {
    if (this.activeTabId) this.localEdit(this.activeTabId, text);
  }

  /** An edit typed in a tab's editor (a held-back edit may arrive after its tab lost focus). */
  localEdit(tabId: string, text: string): void {
    const tab = this.find(tabId);
    if (!tab || tab.kind !== 'note') return;
    const buffer = this.bufferOf(tab.id);
    if (buffer) {
      if (buffer.current !== text) buffer.localEdit(text);
      return;
    }
    tab.content = text;
    tab.isUnsaved = text !== tab.savedContent;
    if (tab.path !== null) this.typedBeforeBuffer.add(tabId);
    if (tabId === this.activeTabId) {
      this.applyModeRules();
      this.scheduleStats();
    }
    this.store();
  }

  private scheduleStats(): void {
    if (this.statsTimer) clearTimeout(this.statsTimer);
    this.statsTimer = setTimeout(() => {
      this.statsTimer = null;
      this.stats = textStats(this.currentText);
    }, timing('textStatsMs', TEXT_STATS_DEBOUNCE_MS));
  }
}
