// What the user does to files from the workspace: open (by kind, by dialog, by link), new, save,
// save as, close with a save, and what follows a rename or delete made in the Explorer. Every
// write of a note reaches the index once, through the index hooks.
import { linkResolutionList } from '../knowledge/linkList';
import { openDialog, saveDialog } from '../../base/bridge';
import { files } from '../../base/bridge/clients';
import { alert, alertFailure, announce, askToSave, confirm, notify } from '../../base/dialogs/service';
import { resolveWikilink, parseLinkTarget } from '../../base/markdown';
import { resolveDocLink } from '../../base/markdown/linkClicks';
import { makeTab, type Tab } from '../tabs/tabs';
import { initialMode, isBoardNote, isLargeNote, isMarkdownNote, isOversizedBoard, largeNoteNotice, utf8Bytes, visualEditorLimit } from '../tabs/modes';
import {
  isCanvasPath,
  isConvertiblePath,
  isImagePath,
  isNoteFile,
  isOfficePath,
  isTextPath,
  joinPath,
  lastSegment,
  parentPath,
  resolveTypedPath,
  rewritePath,
  type DeleteRequest,
  type RenamedEvent,
} from '../../base/model';
import { closeAllMessage, completeSaveName, deleteMessage, isProtectedEntry, NEW_NOTE_TEXT, OPEN_FAILED_TEXT } from './session';
import type { IndexHooks } from '../../base/model';
import type { LibraryModel } from './library.svelte';
import type { TabsModel } from './tabs.svelte';
import type { BufferModel } from './buffers.svelte';
import type { VersionModel } from './versions.svelte';
import type { DocumentImporter, ImportHost } from './parts';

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

export class FileActions {
  loadingNote = $state(false);
  /**
   * A heading of the note a link just opened: the visual editor scrolls to it once it shows, and
   * the reading view whenever it shows first (then the request is done).
   */
  pendingAnchor = $state<{ tabId: string; anchor: string; visualDone: boolean } | null>(null);

  constructor(
    private readonly library: LibraryModel,
    private readonly tabs: TabsModel,
    private readonly buffers: BufferModel,
    private readonly index: IndexHooks,
    private readonly versions: VersionModel,
    private readonly importer: DocumentImporter,
  ) {}

  // ---- Opening -------------------------------------------------------------------------------

  async openIncoming(path: string): Promise<void> {
    try {
      if (isOfficePath(path)) await this.importDocument(path);
      else await this.openPath(path);
    } catch (e) {
      console.error('Opening the incoming file failed:', e);
    }
  }

  /** Converts a document into a note; with consent the open-or-convert chooser asks first. */
  async importDocument(path: string, consent = true): Promise<void> {
    await this.importer(path, this.importHost(), consent);
  }

  /** What the import flow needs of the workspace. */
  importHost(): ImportHost {
    return {
      openPreview: (path) => this.openPreview(path),
      openNote: (path) => this.openPath(path),
      openOther: (path) => this.openDropped(path),
      library: () => this.library.activeFolder(this.tabs.currentPath),
      refreshLibrary: () => this.library.refresh(),
    };
  }

  /** A read-only preview tab of a file, one per path. */
  openPreview(path: string): void {
    const existing = this.tabs.tabs.find((t) => t.kind === 'preview' && t.path === path);
    if (existing) this.tabs.activate(existing.id);
    else this.tabs.create(lastSegment(path), path, '', 'preview');
    this.library.pushRecent(path);
  }

  async openPath(path: string, options: { bindChat?: boolean } = {}): Promise<void> {
    const bindChat = options.bindChat ?? true;
    if (isImagePath(path)) {
      this.openPreview(path);
      return;
    }
    if (isCanvasPath(path)) {
      const existing = this.tabs.tabs.find((t) => t.kind === 'canvas' && t.path === path);
      if (existing) {
        this.tabs.activate(existing.id);
        return;
      }
      // The canonical path is known before the tab appears: a change on disk reported in between
      // would not find the tab. Nothing waits once the tab is there, so the caller (an applied
      // action card) finishes before whatever follows the new active tab, such as the assistant's
      // chat, hears back from the back end.
      const canonicalPath = await this.canonical(path);
      const id = this.tabs.create(lastSegment(path), path, '', 'canvas');
      const tab = this.tabs.find(id);
      if (tab) tab.canonicalPath = canonicalPath;
      this.library.pushRecent(path);
      return;
    }
    if (isConvertiblePath(path) && !isTextPath(path)) {
      await this.importDocument(path);
      return;
    }
    this.loadingNote = true;
    try {
      const text = await files.read(path);
      const existing = this.tabs.byPath(path);
      this.tabs.forcedBoard = false;
      let id: string;
      if (existing) {
        id = existing.id;
        this.tabs.activate(id);
      } else {
        // The mode is set before the tab shows, so a mode chosen while the buffer opens sticks.
        const limit = visualEditorLimit();
        id = this.tabs.add(makeTab('note', lastSegment(path) || 'Untitled', { path, content: text, mode: initialMode(path, text, limit) }));
        if (isBoardNote(path, text) && isOversizedBoard(text)) {
          notify(BIG_BOARD_NOTICE, { kind: 'info', timeoutMs: BIG_BOARD_NOTICE_MS });
        } else if (this.tabs.find(id)?.mode === 'editor' && isMarkdownNote(path) && isLargeNote(text, limit)) {
          notify(largeNoteNotice(utf8Bytes(text), limit, 'opened'), { kind: 'info', timeoutMs: BIG_BOARD_NOTICE_MS });
        }
      }
      await this.tabs.openBuffer(id, path);
      this.index.touchOpened?.(path);
      this.tabs.bindChat(id, bindChat, path);
      this.library.pushRecent(path);
      this.tabs.store();
      void this.versions.snapshotOnOpen(path, text);
    } catch (e) {
      console.error('Opening a file failed:', e);
      await alert(OPEN_FAILED_TEXT, { title: 'Could not open file' });
    } finally {
      this.loadingNote = false;
    }
  }

  /** A canvas tab is matched by its file's canonical path; the path itself when that fails. */
  async canonical(path: string): Promise<string> {
    try {
      return await files.canonicalize(path);
    } catch {
      return path;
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

  /** A folder dropped on the window joins the library; a file opens. */
  async openDropped(path: string): Promise<void> {
    if (!(await this.library.isDir(path))) {
      await this.openPath(path);
      return;
    }
    await this.library.appendFolder(path);
  }

  async newNote(): Promise<void> {
    const tab = this.tabs.activeTab;
    if (tab && tab.kind !== 'preview' && this.tabs.currentText.trim() !== '') {
      const ok = await confirm('Start a new note? Any unsaved changes will be lost.', { title: 'New Note', confirmLabel: 'New Note' });
      if (!ok) return;
    }
    this.tabs.add(makeTab('note', 'Untitled', { content: NEW_NOTE_TEXT, mode: 'visual' }));
  }

  /** The Inbox note of the Vellumly folder, created empty on first use. */
  async openInbox(): Promise<void> {
    const home = this.library.requireHomeRoot();
    if (!home) return;
    const path = `${home}/Inbox/inbox.md`;
    try {
      if (!(await files.exists(path))) {
        await files.saveAtomic(path, '', { createParents: true, expected: null });
      }
    } catch (e) {
      await alertFailure('Could not open file', OPEN_FAILED_TEXT, e);
      return;
    }
    await this.openPath(path);
  }

  // ---- Links ---------------------------------------------------------------------------------

  async openWikiLink(target: string): Promise<void> {
    const parsed = parseLinkTarget(target);
    const lib = this.library;
    let path = resolveWikilink(linkResolutionList(lib.library, lib.tree, lib.noteList.keys()), target);
    if (!path && parsed.name) {
      const current = this.tabs.currentPath;
      // The primary folder first, then the rest of the library; the note's own folder only without one.
      const folders = lib.primary ? [lib.primary, ...lib.library.filter((f) => f !== lib.primary)] : current ? [parentPath(current)] : [];
      for (const folder of folders) {
        try {
          path = await files.findDocByName(folder, parsed.name);
        } catch (e) {
          console.error('Wiki-link resolve failed:', e);
        }
        if (path) break;
      }
    }
    if (!path) return;
    await this.openPath(path);
    const tabId = this.tabs.activeTabId;
    if (parsed.anchor && tabId) this.pendingAnchor = { tabId, anchor: parsed.anchor, visualDone: false };
  }

  async openDocLink(href: string): Promise<void> {
    const current = this.tabs.currentPath;
    if (!current) return;
    const path = resolveDocLink(href, current);
    if (path) await this.openPath(path);
  }

  // ---- Saving --------------------------------------------------------------------------------

  async saveActive(): Promise<void> {
    this.tabs.flushEditors();
    const tab = this.tabs.activeTab;
    if (!tab || tab.kind !== 'note') return;
    try {
      let path = tab.path;
      const hadPath = path !== null;
      if (!path) {
        const chosen = await saveDialog({ defaultPath: this.untitledPath(), filters: [MARKDOWN_FILTER] });
        if (!chosen) return;
        path = completeSaveName(chosen);
      }
      const open = this.buffers.has(tab.id);
      const text = tab.content;
      if (open) {
        // A save refused because the file changed on disk wrote nothing: the review bar says so.
        const outcome = await this.buffers.save(tab.id);
        if (outcome === 'queued' || outcome === 'unchanged') return;
        if (outcome === 'clean') {
          announce('Saved');
          return;
        }
      } else if (!hadPath) {
        let canonical: string | null = null;
        try {
          canonical = await files.canonicalize(path);
        } catch {
          canonical = null;
        }
        // Saving an untitled note onto a file open in another tab goes through that tab's buffer.
        if (!canonical || !(await this.buffers.saveInto(canonical, text))) await files.save(path, text);
      } else {
        await files.save(path, text);
      }
      await this.afterWrite(path, text);
      announce('Saved');
      if (!open) {
        tab.path = path;
        tab.name = lastSegment(path) || 'Untitled';
        tab.content = text;
        tab.savedContent = text;
        tab.isUnsaved = false;
        this.tabs.store();
        if (!hadPath) await this.tabs.openBuffer(tab.id, path);
      }
    } catch (e) {
      console.error('Save failed:', e);
      announce('Save failed', { assertive: true });
      await alertFailure('Could not save', 'Failed to save the file.', e);
    }
  }

  /** Where a new note is offered to be saved: the primary folder, unless a note of another folder is open. */
  private untitledPath(): string | undefined {
    const folder = this.library.activeFolder(this.tabs.currentPath);
    return folder ? joinPath(folder, 'Untitled.md') : undefined;
  }

  /** What follows every write of a note: its version snapshot, the index and the recent files. */
  private async afterWrite(path: string, text: string): Promise<void> {
    void this.versions.snapshotOnSave(path, text);
    if (isNoteFile(path) && this.index.indexNote) {
      try {
        await this.index.indexNote(path, text);
      } catch (e) {
        console.error('Metadata index upsert failed:', e);
      }
    }
    this.library.pushRecent(path);
  }

  async saveActiveAs(): Promise<void> {
    this.tabs.flushEditors();
    const tab = this.tabs.activeTab;
    if (!tab) return;
    if (tab.kind === 'preview' || tab.kind === 'canvas') {
      await alert('This tab has no text to save as a copy.', { title: 'Save As' });
      return;
    }
    if (tab.kind !== 'note') return;
    // The dialog starts in the note's own folder, and a bare name is taken to mean that folder.
    const chosen = await saveDialog({ title: 'Save As', defaultPath: tab.path ?? 'Untitled.md', filters: [MARKDOWN_FILTER] });
    if (!chosen) return;
    const target = resolveTypedPath(chosen, tab.path ? parentPath(tab.path) : null);
    if ('error' in target) {
      await alert(target.error, { title: 'Save As' });
      return;
    }
    const path = completeSaveName(target.path);
    try {
      await files.save(path, tab.content);
      await this.library.refresh();
      await this.openPath(path);
    } catch (e) {
      await alertFailure('Save As', "Couldn't save a copy.", e);
    }
  }

  // ---- Closing -------------------------------------------------------------------------------

  async requestCloseTab(id: string): Promise<void> {
    this.tabs.flushEditors();
    const tab = this.tabs.find(id);
    if (!tab) return;
    const buffer = this.buffers.bufferOf(id);
    if (buffer && buffer.pending.length > 0) {
      const ok = await confirm('This note has an assistant or disk change awaiting review. Close anyway and discard it?', {
        title: 'Pending Review',
        confirmLabel: 'Close Anyway',
        cancelLabel: 'Cancel',
      });
      if (!ok) return;
    }
    if (tab.kind === 'note' && tab.isUnsaved) {
      const choice = await askToSave(`You have unsaved changes in "${tab.name}". Do you want to save them?`, { title: 'Unsaved Changes' });
      if (choice === 'cancel') return;
      if (choice === 'save' && !(await this.saveForClose(tab))) return;
    }
    this.tabs.remove(id);
  }

  private async saveForClose(tab: Tab): Promise<boolean> {
    let path = tab.path;
    if (!path) {
      const chosen = await saveDialog({ defaultPath: this.untitledPath(), filters: [MARKDOWN_FILTER] });
      if (!chosen) return false;
      path = completeSaveName(chosen);
    }
    try {
      if (this.buffers.has(tab.id)) await this.buffers.save(tab.id);
      else await files.save(path, tab.content);
      await this.afterWrite(path, tab.content);
      return true;
    } catch (e) {
      await alertFailure('Could not save', 'Failed to save the file.', e);
      return false;
    }
  }

  async closeAllTabs(): Promise<void> {
    const closing = this.tabs.tabs.filter((t) => !t.pinned);
    if (closing.length === 0) return;
    const unsaved = closing.filter((t) => t.kind === 'note' && t.isUnsaved).length;
    const ok = await confirm(closeAllMessage(closing.length, unsaved), {
      title: 'Close All Tabs',
      confirmLabel: 'Close All',
      cancelLabel: 'Cancel',
    });
    if (!ok) return;
    for (const tab of closing) this.tabs.remove(tab.id);
  }

  // ---- Renames, moves and deletes ------------------------------------------------------------

  /** Tabs, buffers and lists follow a rename made in the Explorer (which has told the index). */
  async onRenamed({ from, to, isDir }: RenamedEvent): Promise<void> {
    void this.versions.moved(from, to, isDir);
    for (const tab of [...this.tabs.tabs]) {
      if (!tab.path) continue;
      const next = rewritePath(tab.path, from, to);
      if (next === tab.path) continue;
      tab.path = next;
      tab.name = lastSegment(next);
      if (tab.kind === 'canvas') tab.canonicalPath = await this.canonical(next);
      if (tab.kind === 'note' && this.buffers.has(tab.id)) {
        const buffer = this.buffers.bufferOf(tab.id);
        const dirtyText = buffer?.dirty ? buffer.current : null;
        this.buffers.release(tab.id);
        const result = await this.tabs.openBuffer(tab.id, next);
        if (result.ok && dirtyText !== null) this.buffers.bufferOf(tab.id)?.localEdit(dirtyText);
        else if (!result.ok && dirtyText !== null) {
          notify(
            `"${lastSegment(next)}" moved, and its unsaved changes could not be re-attached to the new location. Copy them somewhere safe before closing the tab.`,
            { kind: 'error', timeoutMs: 0 },
          );
        }
      }
    }
    if (this.tabs.chatContextPath) this.tabs.chatContextPath = rewritePath(this.tabs.chatContextPath, from, to);
    this.library.renamed(from, to);
    this.tabs.tabs = [...this.tabs.tabs];
    this.tabs.store();
  }

  async requestDelete({ node, noteCount, onConfirm }: DeleteRequest): Promise<void> {
    const affected = this.tabs.affected(node.path, node.is_dir);
    const dirty = affected.some((t) => t.kind === 'note' && (t.isUnsaved || this.buffers.bufferOf(t.id)?.dirty));
    const message = deleteMessage({
      name: node.name,
      isDir: node.is_dir,
      noteCount,
      dirty,
      protectedEntry: isProtectedEntry(node.path, this.library.library[0] ?? null),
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
    void this.versions.purged(node.path, node.is_dir);
    this.tabs.closeAffected(affected);
    this.library.forget(node.path);
    if (!trashed) await alert(`"${node.name}" could not be moved to the Trash, so it was deleted permanently.`, { title: 'Deleted permanently' });
  }

  /** Moves a document to the Trash and forgets it in the index. */
  async removeDocument(path: string): Promise<boolean> {
    const trashed = await files.trash(path, false);
    void this.versions.purged(path, false);
    this.library.forget(path);
    try {
      await this.index.removeNote?.(path);
    } catch {
      // The next scan removes it.
    }
    await this.library.refresh().catch(() => {});
    return trashed;
  }

  // ---- Assistant edits -----------------------------------------------------------------------

  /** Opens the note if needed and puts the assistant's version up for review. */
  async reviewEditInNote(path: string, theirs: string, label: string): Promise<boolean> {
    let key = this.buffers.keyOf(path);
    if (key !== null) this.tabs.activate(key);
    else {
      await this.openPath(path, { bindChat: false });
      key = this.buffers.keyOf(path);
    }
    return key !== null && this.buffers.review(key, theirs, label);
  }
}
