// The library: the folders the user keeps notes in, the Vellumly folder, the workspace tree and
// note list read from them, the folder watch, and the lists kept across starts (recent files, the
// trail of visited notes, favourites).
import { errorText, homeDir, openDialog } from '../../base/bridge';
import { files } from '../../base/bridge/clients';
import { alert, alertFailure, confirm } from '../../base/dialogs/service';
import { readKey, writeKey } from '../settings/store';
import { STORAGE_KEYS } from '../settings/keys';
import { lastSegment, rewritePath, trimTrailingSeparators, type DirNode } from '../../base/model';
import {
  activeLibraryFolder,
  NOT_READY_TEXT,
  overlapsLibrary,
  parsePathList,
  parseTrail,
  primaryAfterAdding,
  pushRecentFile,
  pushTrail,
  removeFolderMessage,
  renameInTrail,
  restoredLibrary,
  toggleFavorite,
  trailWithoutGone,
  userPrimaryFolder,
  withoutGone,
  type TrailEntry,
} from './session';
import type { IndexHooks } from '../../base/model';

export type HomeRootSource = 'persisted' | 'adopted' | 'default';

export class LibraryModel {
  library = $state<string[]>([]);
  primary = $state<string | null>(null);
  homeRoot = $state<string | null>(null);
  /** How this start found the Vellumly folder (an adopted one is offered a move home). */
  homeSource: HomeRootSource | null = null;
  tree = $state<DirNode[]>([]);
  noteList = $state<Map<string, number>>(new Map());

  recentFiles = $state<string[]>([]);
  trail = $state<TrailEntry[]>([]);
  favorites = $state<string[]>([]);

  private watchedLibrary = '';

  constructor(private readonly index: IndexHooks) {}

  // ---- Start-up ------------------------------------------------------------------------------

  restoreFavorites(): void {
    this.favorites = parsePathList(readKey(STORAGE_KEYS.favorites));
  }

  restoreRecents(): void {
    this.trail = parseTrail(readKey(STORAGE_KEYS.recentTrail));
    this.recentFiles = parsePathList(readKey(STORAGE_KEYS.recentFiles));
  }

  restoreFolders(): void {
    this.library = restoredLibrary(readKey(STORAGE_KEYS.library), readKey(STORAGE_KEYS.workspace));
    this.storeLibrary();
    this.primary = readKey(STORAGE_KEYS.workspace) || null;
    if (!this.primary && this.library.length > 0) {
      this.primary = this.library[0] ?? null;
      writeKey(STORAGE_KEYS.workspace, this.primary);
    }
  }

  /** Finds (or makes) the Vellumly folder and reads the tree; the default one joins the library. */
  async settleHome(): Promise<void> {
    const firstLibraryFolder = this.library[0] ?? null;
    const resolution = this.resolveHomeRoot();
    await this.loadTree();
    const { path: home, source } = await resolution;
    this.homeRoot = home;
    this.homeSource = source;
    if (source === 'default') {
      try {
        await files.createDir(home);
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
    // Earlier versions kept the Vellumly folder primary after a first start, so the folder chosen
    // in the setup guide was never searched; such a library gets the user's folder back.
    if (this.primary === home && this.library.some((f) => f !== home)) this.setPrimary(userPrimaryFolder(this.library, home));
    if (firstLibraryFolder) await this.migrateInbox(firstLibraryFolder);
  }

  private setPrimary(folder: string | null): void {
    this.primary = folder;
    writeKey(STORAGE_KEYS.workspace, folder ?? '');
  }

  /** Brings every library folder's notes into the index, in library order. */
  async scanAll(): Promise<void> {
    for (const folder of this.library) await this.scan(folder);
    await this.relink();
  }

  /** A folder that just joined the library is indexed at once, and links into it resolve. */
  private async scanJoined(folder: string): Promise<void> {
    await this.scan(folder);
    await this.relink();
  }

  private async relink(): Promise<void> {
    try {
      await this.index.relink?.();
    } catch (e) {
      console.error('Index relink failed:', e);
    }
  }

  private async scan(folder: string): Promise<void> {
    // A folder removed meanwhile (a scan of every folder goes on over the list it began with) is
    // not scanned again.
    if (!this.library.includes(folder)) return;
    try {
      await this.index.scanFolder?.(folder);
    } catch (e) {
      console.error('Index scan failed:', e);
    }
  }

  private async resolveHomeRoot(): Promise<{ path: string; source: HomeRootSource }> {
    const stored = readKey(STORAGE_KEYS.homeRoot);
    if (stored && (await this.exists(stored))) return { path: stored, source: 'persisted' };
    let result: { path: string; source: 'adopted' | 'default' } | null = null;
    for (const folder of this.library) {
      const candidate = `${trimTrailingSeparators(folder)}/Vellumly`;
      if (await this.isDir(candidate)) {
        result = { path: candidate, source: 'adopted' };
        break;
      }
    }
    if (!result) {
      const home = trimTrailingSeparators(await homeDir());
      result = { path: `${home}/Vellumly`, source: 'default' };
    }
    writeKey(STORAGE_KEYS.homeRoot, result.path);
    return result;
  }

  private async exists(path: string): Promise<boolean> {
    try {
      return await files.exists(path);
    } catch {
      return false;
    }
  }

  async isDir(path: string): Promise<boolean> {
    try {
      await files.readDir(path);
      return true;
    } catch {
      return false;
    }
  }

  /** Older versions kept the inbox in "<library>/Inbox/tasks.md"; it now lives in the Vellumly folder. */
  private async migrateInbox(folder: string): Promise<void> {
    const home = this.homeRoot;
    if (!home) return;
    const old = `${trimTrailingSeparators(folder)}/Inbox/tasks.md`;
    try {
      if (!(await files.exists(old))) return;
      const text = await files.read(old);
      const inbox = `${home}/Inbox/inbox.md`;
      if (!(await files.exists(inbox))) {
        await files.saveAtomic(inbox, text, { createParents: true, expected: null });
      } else {
        const current = await files.read(inbox);
        const joiner = current === '' || current.endsWith('\n') ? '' : '\n';
        await files.saveAtomic(inbox, current + joiner + text, { expected: current });
      }
      await files.remove(old, false);
    } catch (e) {
      console.error('Inbox migration failed:', e);
    }
  }

  requireHomeRoot(): string | null {
    if (this.homeRoot) return this.homeRoot;
    void alert(NOT_READY_TEXT, { title: 'Not Ready' });
    return null;
  }

  // ---- Tree, note list and watching ---------------------------------------------------------

  async loadTree(): Promise<void> {
    const roots = await Promise.all(
      this.library.map(async (path): Promise<DirNode> => {
        const name = lastSegment(trimTrailingSeparators(path)) || path;
        try {
          const children = await files.readDir(path);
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
        const rows = await files.markdownHashes(root);
        for (const r of rows) map.set(r.path, r.modified_ms);
      } catch {
        // A folder that cannot be walked counts as empty.
      }
    }
    this.noteList = map;
  }

  async refresh(): Promise<void> {
    await this.loadTree();
    await this.loadNoteList();
    await this.pruneRecents();
  }

  updateWatch(): void {
    const key = JSON.stringify(this.library);
    if (key === this.watchedLibrary) return;
    this.watchedLibrary = key;
    const call =
      this.library.length > 0 ? files.watchWorkspace([...this.library]) : files.stopWorkspaceWatch();
    call.catch((e) => console.error('Workspace watch failed:', e));
  }

  // ---- Folders -------------------------------------------------------------------------------

  private storeLibrary(): void {
    writeKey(STORAGE_KEYS.library, JSON.stringify(this.library));
  }

  async addFolder(): Promise<void> {
    let chosen: string | string[] | null;
    try {
      chosen = await openDialog({ directory: true, multiple: false, title: 'Add Folder to Library' });
    } catch (e) {
      await alertFailure('Could not add folder', 'Failed to open the folder picker.', e);
      return;
    }
    const folder = Array.isArray(chosen) ? chosen[0] : chosen;
    if (!folder) return;
    await this.appendFolder(folder);
  }

  /**
   * Adds a folder to the library and indexes it (Add Folder, a folder dropped on the window);
   * false (with the message shown) when it overlaps one already there.
   */
  async appendFolder(folder: string): Promise<boolean> {
    if (overlapsLibrary(folder, this.library)) {
      await alert('That folder (or one it overlaps) is already in your Library.', { title: 'Already added' });
      return false;
    }
    this.addToLibrary(folder);
    await this.refresh();
    await this.scanJoined(folder);
    return true;
  }

  private addToLibrary(folder: string): void {
    this.library = [...this.library, folder];
    this.storeLibrary();
    const primary = primaryAfterAdding(this.primary, folder, this.homeRoot);
    if (primary !== this.primary) this.setPrimary(primary);
    this.updateWatch();
  }

  /** A folder chosen in the setup guide: added and indexed unless it overlaps the library. */
  async seedFolder(folder: string): Promise<void> {
    const joins = !overlapsLibrary(folder, this.library);
    if (joins) this.addToLibrary(folder);
    await this.refresh();
    if (joins) await this.scanJoined(folder);
  }

  async removeFolder(path: string): Promise<void> {
    if (path === this.homeRoot) return;
    const remaining = this.library.filter((f) => f !== path);
    const ok = await confirm(removeFolderMessage(path, this.primary, remaining, this.homeRoot), { title: 'Remove folder' });
    if (!ok) return;
    this.library = remaining;
    this.storeLibrary();
    if (this.primary === path) this.setPrimary(userPrimaryFolder(remaining, this.homeRoot));
    this.updateWatch();
    try {
      await this.index.removeFolder?.(path);
    } catch {
      // The index catches up on the next scan.
    }
    await this.refresh();
  }

  activeFolder(currentPath: string | null): string | null {
    return activeLibraryFolder(currentPath, this.library, this.primary);
  }

  // ---- Lists kept across starts --------------------------------------------------------------

  toggleFavorite(path: string): void {
    this.favorites = toggleFavorite(this.favorites, path);
    writeKey(STORAGE_KEYS.favorites, JSON.stringify(this.favorites));
  }

  pushTrail(path: string, name: string): void {
    this.trail = pushTrail(this.trail, { path, name, ts: Date.now() });
    writeKey(STORAGE_KEYS.recentTrail, JSON.stringify(this.trail));
  }

  pushRecent(path: string): void {
    this.recentFiles = pushRecentFile(this.recentFiles, path);
    writeKey(STORAGE_KEYS.recentFiles, JSON.stringify(this.recentFiles));
  }

  /** The lists follow a renamed file or folder. */
  renamed(from: string, to: string): void {
    this.favorites = this.favorites.map((p) => rewritePath(p, from, to));
    writeKey(STORAGE_KEYS.favorites, JSON.stringify(this.favorites));
    this.recentFiles = this.recentFiles.map((p) => rewritePath(p, from, to));
    writeKey(STORAGE_KEYS.recentFiles, JSON.stringify(this.recentFiles));
    this.trail = renameInTrail(this.trail, from, to);
    writeKey(STORAGE_KEYS.recentTrail, JSON.stringify(this.trail));
  }

  /** The Vellumly folder now lives at `to`: the library and the primary folder follow it. */
  relocateHome(from: string, to: string): void {
    this.homeRoot = to;
    writeKey(STORAGE_KEYS.homeRoot, to);
    this.library = this.library.includes(from) ? this.library.map((f) => (f === from ? to : f)) : this.library.includes(to) ? this.library : [...this.library, to];
    this.storeLibrary();
    if (this.primary === from) {
      this.primary = to;
      writeKey(STORAGE_KEYS.workspace, to);
    }
    this.updateWatch();
  }

  /** The recent lists forget a deleted file, or everything inside a deleted folder. */
  forget(path: string): void {
    this.setRecents(withoutGone(this.recentFiles, path), trailWithoutGone(this.trail, path));
  }

  /** Drops recent entries whose files went while we were not looking (another program, sync). */
  async pruneRecents(): Promise<void> {
    const paths = [...new Set([...this.recentFiles, ...this.trail.map((e) => e.path)])];
    const gone: string[] = [];
    await Promise.all(
      paths.map(async (path) => {
        try {
          if (!(await files.exists(path))) gone.push(path);
        } catch {
          // Unknown is not gone: keep the entry.
        }
      }),
    );
    if (gone.length === 0) return;
    const goneSet = new Set(gone);
    this.setRecents(
      this.recentFiles.filter((p) => !goneSet.has(p)),
      this.trail.filter((e) => !goneSet.has(e.path)),
    );
  }

  private setRecents(files: string[], trail: TrailEntry[]): void {
    if (files.length !== this.recentFiles.length) {
      this.recentFiles = files;
      writeKey(STORAGE_KEYS.recentFiles, JSON.stringify(files));
    }
    if (trail.length !== this.trail.length) {
      this.trail = trail;
      writeKey(STORAGE_KEYS.recentTrail, JSON.stringify(trail));
    }
  }
}
