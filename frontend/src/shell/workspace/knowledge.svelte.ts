// The root's knowledge actions: Home's data and capture, ticking tasks, linking a mention, tag
// renames and opening saved views. They join several features' rules to the workspace, so the
// shell builds them and hands them to the root (`compose.ts` beside it). Notes that are open
// change through their buffers; all others are written guarded by the text read, so nothing
// another writer saved is lost.

import { files, noteIndex, noteQueries, savedViews } from '../../base/bridge/clients';
import { alert, alertFailure, announce, errorText, notify } from '../../base/dialogs/service';
import { scheduleIndexUpdated } from '../../state/knowledge/indexEvents';
import { makeTab } from '../../state/tabs/tabs';
import { appendToInbox, inboxIo, inboxPath } from '../../features/periodic/inbox';
import { buildHomeData, parseFocusLog, type FocusEntry, type HomeData, type RecentInput } from '../../features/home/home';
import { notesToRename, renameTagEverywhere, tagRenameSummary } from '../../features/health/tagRename';
import { linkFirstMention, noteName } from '../../features/links/mentions';
import { writeGuarded } from '../../state/workspace/guardedWrite';
import { NOT_READY_TEXT } from '../../state/workspace/session';
import { completeTask, reopenTask } from '../../base/markdown/tasks';
import { joinPath } from '../../base/model/paths';
import type { WorkspaceRoot } from '../../state/workspace/root.svelte';
import type { KnowledgeActions } from '../../state/workspace/parts';
import type { AnyEmbed, EmbedDeps } from '../../features/reader/view';
import ViewEmbed from '../../features/views/ViewEmbed.svelte';
import TaskQueryEmbed from '../../features/tasks/TaskQueryEmbed.svelte';
import { viewsUpdated } from '../../features/views/events';
import { insertedViewBlock } from '../../features/views/definition';
import { aiSemantics, type SemanticSeam } from '../../features/links/semantic';

export const TASK_UPDATE_FAILED = 'Could not update the task.';

const guardedIo = { read: (p: string) => files.read(p), saveAtomic: files.saveAtomic };

export class KnowledgeModel implements KnowledgeActions {
  home = $state<HomeData | null>(null);
  relatedReloadKey = $state(0);
  /** Notes a tag rename is about to change; set while the rename dialog is open. */
  tagRename = $state<{ tag: string; affected: string[] } | null>(null);
  /** Set to show the note map. */
  mapOpen = $state(false);
  /** The AI clients' side of meaning-based features (passage search, model state, chat). */
  semantic = $state<SemanticSeam>(aiSemantics());
  /** The latest search asked for from the palette. */
  searchFor = $state<{ text: string; seq: number } | null>(null);

  constructor(private readonly root: WorkspaceRoot) {}

  private get homeRoot(): string | null {
    return this.root.homeRoot;
  }

  // ---- Home ---------------------------------------------------------------------------------

  async refreshHome(): Promise<void> {
    let focusEntries: FocusEntry[] = [];
    const home = this.homeRoot;
    if (home && this.root.library.length > 0) {
      focusEntries = await files
        .read(joinPath(home, 'FocusLog.md'))
        .then(parseFocusLog)
        .catch(() => []);
    }
    const allTasks = await noteQueries.tasks(null).catch(() => []);
    const trail = this.root.trail;
    const recentPaths = this.root.recentFiles;
    const inputs: RecentInput[] = [];
    for (const path of recentPaths.slice(0, 6)) {
      const entry = trail.find((t) => t.path === path);
      inputs.push({ path, name: entry?.name ?? null, lastActivity: entry?.ts ?? null });
    }
    const [first, ...rest] = inputs;
    if (first && /\.(md|markdown)$/i.test(first.path)) first.text = await files.read(first.path).catch(() => '');
    this.home = buildHomeData({ now: new Date(), root: this.root.primary ?? this.root.library[0] ?? null, allTasks, focusEntries, resume: first ?? null, recent: rest });
  }

  async parkThought(text: string, link?: string | null): Promise<boolean> {
    const home = this.homeRoot;
    if (!home) {
      await alert(NOT_READY_TEXT, { title: 'Not Ready' });
      return false;
    }
    try {
      const written = await appendToInbox(
        inboxIo(async (p, change) => (await this.root.editOpenNote(p, change, true)) !== null),
        home,
        text,
        link,
      );
      if (written !== null) await this.root.hooks.indexNote?.(inboxPath(home), written).catch(() => {});
    } catch (e) {
      await alert(`Could not park that thought.\n\n${errorText(e)}`, { title: 'Park failed' });
      return false;
    }
    void this.root.refreshWorkspace().catch(() => {});
    announce('Parked to your Inbox');
    await this.refreshHome();
    return true;
  }

  // ---- Tasks --------------------------------------------------------------------------------

  async toggleTask(path: string, line: number, text: string): Promise<void> {
    const change = (t: string) => completeTask(t, line, text);
    try {
      const open = await this.root.editOpenNote(path, change, false);
      const newText = open !== null ? (this.openBufferText(path) ?? '') : (await writeGuarded(guardedIo, path, change)).text;
      const { taskRows } = await import('../../state/knowledge/indexer');
      await noteIndex.setTasks(path, taskRows(newText));
      scheduleIndexUpdated();
    } catch (e) {
      console.error('Task update failed:', e);
      notify(TASK_UPDATE_FAILED, { kind: 'warning' });
      return;
    }
    void this.root.refreshWorkspace().catch(() => {});
    await this.refreshHome();
  }

  /**
   * A box ticked or cleared in the reading view. A note with no other unsaved edits is saved at
   * once, as a tick in a task list is; a note with unsaved edits takes the tick as one more, and
   * the user saves them together.
   */
  async tickInView(tabId: string, task: { line: number; text: string }, done: boolean): Promise<void> {
    const tab = this.root.tabs.find((t) => t.id === tabId);
    if (!tab || tab.kind !== 'note') return;
    const change = (t: string) => (done ? completeTask(t, task.line, task.text) : reopenTask(t, task.line, task.text));
    if (!tab.path || this.root.bufferOf(tab.id) === null) {
      const next = change(tab.content);
      if (next !== tab.content) this.root.tabsPart.localEdit(tab.id, next);
      return;
    }
    try {
      const result = await this.root.editOpenNote(tab.path, change, !tab.isUnsaved);
      if (result !== 'changed') return;
      await this.root.hooks.indexNote?.(tab.path, this.openBufferText(tab.path) ?? tab.content);
    } catch (e) {
      console.error('Task update failed:', e);
      notify(TASK_UPDATE_FAILED, { kind: 'warning' });
    }
  }

  private openBufferText(path: string): string | null {
    for (const t of this.root.tabs) {
      if (t.path !== path) continue;
      const b = this.root.bufferOf(t.id);
      if (b) return b.current;
    }
    return null;
  }

  // ---- Links --------------------------------------------------------------------------------

  /** False while the note is open with unsaved edits: linking would write under them. */
  canLink(path: string): boolean {
    return !this.root.tabs.some((t) => t.path === path && t.isUnsaved);
  }

  /** Links the first plain mention of the open note's title in the note at `path`. */
  async linkMention(path: string): Promise<void> {
    const current = this.root.currentPath;
    if (!current) return;
    const title = noteName(current);
    try {
      const open = await this.root.editOpenNote(path, (t) => linkFirstMention(t, title) ?? t, true);
      let written: string | null = null;
      if (open === null) {
        const r = await writeGuarded(guardedIo, path, (t) => linkFirstMention(t, title) ?? t);
        if (r.changed) written = r.text;
      }
      if (written !== null) await this.root.hooks.indexNote?.(path, written).catch(() => {});
      scheduleIndexUpdated();
      this.relatedReloadKey++;
    } catch (e) {
      await alertFailure('Could not link', 'The mention could not be linked.', e);
    }
  }

  // ---- Tag rename ---------------------------------------------------------------------------

  async affectedByTag(tag: string, nested: boolean): Promise<string[]> {
    const all = await noteQueries.tags();
    const old = tag.toLowerCase();
    const tags = all.map((t) => t.tag).filter((t) => t.toLowerCase() === old || (nested && t.toLowerCase().startsWith(old + '/')));
    const lists = await Promise.all(tags.map((t) => noteQueries.notesWithTag(t)));
    const seen = new Set<string>();
    for (const l of lists) for (const n of l) seen.add(n.path);
    return [...seen];
  }

  async startTagRename(tag: string): Promise<void> {
    try {
      this.tagRename = { tag, affected: await this.affectedByTag(tag, true) };
    } catch (e) {
      await alert(`Could not load the notes using #${tag}.\n\n${errorText(e)}`, { title: 'Rename tag' });
    }
  }

  async confirmTagRename(newTag: string, nested: boolean): Promise<void> {
    const request = this.tagRename;
    this.tagRename = null;
    if (!request) return;
    const old = request.tag;
    let openNotes = 0;
    const result = await renameTagEverywhere(old, newTag, { nested }, {
      affectedPaths: async () => notesToRename(request.affected, await this.affectedByTag(old, nested).catch(() => [])),
      editNote: async (path, rewrite) => {
        const open = await this.root.editOpenNote(path, rewrite, false);
        if (open !== null) {
          if (open === 'changed') openNotes++;
          return open;
        }
        const r = await writeGuarded(guardedIo, path, rewrite);
        if (r.changed) await this.root.hooks.indexNote?.(path, r.text).catch(() => {});
        return r.changed ? 'changed' : 'unchanged';
      },
    });
    scheduleIndexUpdated();
    void this.root.refreshWorkspace().catch(() => {});
    await alert(tagRenameSummary({ oldTag: old, newTag, changed: result.changed, openNotes, failed: result.failed.length }), {
      title: 'Tag renamed',
    });
  }

  insertViewBlock(): void {
    if (this.root.activeTab?.kind === 'note' && this.root.insertAtCursor(insertedViewBlock())) return;
    void alert('Switch to the editor (not the preview) to insert a view block.', { title: 'Insert View Block' });
  }

  openMap(): void {
    this.mapOpen = true;
  }

  /** Shows the sidebar's note search with `text` (the palette's "Search Notes For"). */
  searchNotes(text: string): void {
    this.root.sidebarOpen = true;
    this.searchFor = { text, seq: (this.searchFor?.seq ?? 0) + 1 };
  }

  /** What the reading view's view and task blocks are mounted with. */
  readonly embedDeps: EmbedDeps = {
    viewEmbed: ViewEmbed as unknown as AnyEmbed,
    tasksEmbed: TaskQueryEmbed as unknown as AnyEmbed,
    services: {
      queryNotes: (filtersJson: string, sortJson: string) => noteQueries.notes(filtersJson, sortJson),
      readNote: (path: string) => files.read(path),
      // The property parser (and its YAML library) loads with the first view that needs it.
      parse: async (text: string) => (await import('../../state/knowledge/properties')).readProperties(text).properties,
      listViews: () => savedViews.list(),
      openNote: (path: string) => void this.root.openPath(path),
      openViewById: (id: number, name: string) => this.openView(id, name),
      saveView: async (name: string, type: string, definitionJson: string) => {
        const id = await savedViews.create(name, type, definitionJson);
        viewsUpdated();
        return id;
      },
      backlinks: async (path: string) => (await noteQueries.backlinks(path)).map((n) => n.path),
    },
  };

  // ---- Views --------------------------------------------------------------------------------

  openView(id: number, name: string): void {
    const existing = this.root.tabs.find((t) => t.kind === 'view' && t.viewId === id);
    if (existing) this.root.activateTab(existing.id);
    else this.root.tabsPart.add(makeTab('view', name, { viewId: id }));
  }

  async viewDeleted(id: number): Promise<void> {
    for (const t of this.root.tabs.filter((t) => t.kind === 'view' && t.viewId === id)) await this.root.requestCloseTab(t.id);
  }

  renameViewTab(tabId: string, title: string): void {
    const tab = this.root.tabs.find((t) => t.id === tabId);
    if (tab && tab.name !== title) {
      tab.name = title;
      this.root.storeTabs();
    }
  }
}
