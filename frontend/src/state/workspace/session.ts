// Pure rules of the workspace session: library folders, recent lists, path rewriting after a
// rename, save-name completion, document links and the texts of the root's confirmations.
import { countWords } from '../../base/markdown/words';
import { comparablePath, compareTreeOrder, fileExtension, fileName, isBelow, isInside, lastSegment, rewritePath } from '../../base/model';

export { rewritePath } from '../../base/model';

export const RECENT_FILES_LIMIT = 10;
export const RECENT_TRAIL_LIMIT = 12;
export const SIDEBAR_WIDTH = { initial: 260, min: 190, max: 480 } as const;
export const WORDS_PER_MINUTE = 200;

export const NOT_READY_TEXT = 'Vellumly is still starting up. Try again in a moment.';
export const OPEN_FAILED_TEXT = 'The file could not be opened. It may have been moved or deleted.';
export const WELCOME_TEXT =
  '# Welcome to Vellumly\n\nStart typing here to write in Markdown.\n\n' +
  'Use the **Open** button to open a file, or **Add Folder to Library** in the sidebar to browse your notes. ' +
  'Switch to **Viewer** to see the rendered preview, then press **Read Aloud** to hear it.';
export const NEW_NOTE_TEXT = '# New Note\n\nStart writing here...';


/** True when the folder equals, lies inside or contains one of the library folders. */
export function overlapsLibrary(folder: string, library: readonly string[]): boolean {
  return library.some((f) => f === folder || isBelow(folder, f) || isBelow(f, folder));
}

/** The library folder that holds a path, else `fallback` (the primary folder), else the first library folder. */
export function activeLibraryFolder(
  path: string | null,
  library: readonly string[],
  fallback: string | null = null,
): string | null {
  if (path) {
    const holder = library.find((f) => path === f || isBelow(path, f));
    if (holder) return holder;
  }
  if (fallback !== null && library.includes(fallback)) return fallback;
  return library[0] ?? null;
}

/**
 * The primary folder a library should have: the first folder the user chose. The Vellumly folder,
 * made by the program on a first start, is primary only while it is the only folder, otherwise the
 * user's own notes would never be searched or written to.
 */
export function userPrimaryFolder(library: readonly string[], home: string | null): string | null {
  return library.find((f) => f !== home) ?? library[0] ?? null;
}

/** The primary folder after `added` joins: it takes over from none, or from the Vellumly folder. */
export function primaryAfterAdding(current: string | null, added: string, home: string | null): string {
  return current === null || current === '' || (home !== null && current === home) ? added : current;
}

function parseJson(raw: string | null): unknown {
  if (raw === null) return undefined;
  try {
    return JSON.parse(raw);
  } catch {
    return undefined;
  }
}

/** A stored list of paths; anything unreadable counts as empty. */
export function parsePathList(raw: string | null): string[] {
  const v = parseJson(raw);
  return Array.isArray(v) ? v.filter((p): p is string => typeof p === 'string') : [];
}

/** Library folders at start: the stored list when it has entries, else the stored primary folder alone. */
export function restoredLibrary(libraryRaw: string | null, primaryRaw: string | null): string[] {
  const list = parsePathList(libraryRaw);
  if (list.length > 0) return list;
  return primaryRaw ? [primaryRaw] : [];
}

export function pushRecentFile(list: readonly string[], path: string): string[] {
  return [path, ...list.filter((p) => p !== path)].slice(0, RECENT_FILES_LIMIT);
}

/** A note visited lately, newest first in the trail. */
export interface TrailEntry {
  path: string;
  name: string;
  ts: number;
}

export function parseTrail(raw: string | null): TrailEntry[] {
  const v = parseJson(raw);
  if (!Array.isArray(v)) return [];
  return v.filter(
    (e): e is TrailEntry =>
      typeof e === 'object' && e !== null && typeof e.path === 'string' && typeof e.name === 'string' && typeof e.ts === 'number',
  );
}

export function pushTrail(list: readonly TrailEntry[], entry: TrailEntry): TrailEntry[] {
  return [entry, ...list.filter((e) => e.path !== entry.path)].slice(0, RECENT_TRAIL_LIMIT);
}

/** The trail after a rename: moved entries take the new path and the new file name. */
export function renameInTrail(list: readonly TrailEntry[], from: string, to: string): TrailEntry[] {
  return list.map((e) => {
    const path = rewritePath(e.path, from, to);
    return path === e.path ? e : { ...e, path, name: lastSegment(path) };
  });
}

/** True when `path` is `gone` or lies inside it (a deleted folder takes its notes along). */
export function isGoneWith(path: string, gone: string): boolean {
  const p = comparablePath(path);
  const g = comparablePath(gone);
  return p === g || p.startsWith(g + '/');
}

export function withoutGone(list: readonly string[], gone: string): string[] {
  return list.filter((p) => !isGoneWith(p, gone));
}

export function trailWithoutGone(list: readonly TrailEntry[], gone: string): TrailEntry[] {
  return list.filter((e) => !isGoneWith(e.path, gone));
}

export function toggleFavorite(list: readonly string[], path: string): string[] {
  return list.includes(path) ? list.filter((p) => p !== path) : [...list, path];
}

/** A chosen save name without an extension gets ".md"; "notes.txt" stays as it is. */
export function completeSaveName(path: string): string {
  return /[^./\\]\.\w+$/.test(path) ? path : path + '.md';
}

export interface TextStats {
  words: number;
  characters: number;
  minutes: number;
}

export function textStats(text: string): TextStats {
  const words = countWords(text);
  return { words, characters: text.length, minutes: Math.ceil(words / WORDS_PER_MINUTE) };
}

const PROTECTED_CHILDREN = new Set(['Daily', 'Weekly', 'Monthly', 'Inbox', 'Templates', 'Studio', 'FocusLog.md']);

/** "<first library folder>/Vellumly" and its fixed entries ask for a louder confirmation. */
export function isProtectedEntry(path: string, firstLibraryFolder: string | null): boolean {
  if (!firstLibraryFolder) return false;
  const p = comparablePath(path);
  const root = comparablePath(firstLibraryFolder);
  if (!p.startsWith(root + '/')) return false;
  const rest = p.slice(root.length + 1).split('/');
  if (rest[0]?.toLowerCase() !== 'vellumly') return false;
  return rest.length === 1 || (rest.length === 2 && PROTECTED_CHILDREN.has(rest[1] ?? ''));
}

export interface DeleteMessageInput {
  name: string;
  isDir: boolean;
  noteCount: number;
  dirty: boolean;
  protectedEntry: boolean;
}

export function deleteMessage({ name, isDir, noteCount, dirty, protectedEntry }: DeleteMessageInput): string {
  const parts: string[] = [];
  if (isDir && noteCount > 0) parts.push(noteCount === 1 ? 'the note' : `the ${noteCount} notes`);
  if (dirty) parts.push('unsaved changes');
  const extra = parts.length ? ', including ' + parts.join(' and ') : '';
  const history = isDir
    ? 'Their version history is removed either way, and does not come back if you restore the files.'
    : 'Its version history is removed either way, and does not come back if you restore the file.';
  const body = isDir
    ? `Move "${name}" and everything inside it to the Trash, or delete it permanently if the Trash is unavailable${extra}? ${history}`
    : `Move "${name}" to the Trash, or delete it permanently if the Trash is unavailable${extra}? ${history}`;
  return protectedEntry ? `"${name}" holds your daily notes, inbox, templates and decks.\n\n${body}` : body;
}

export function closeAllMessage(count: number, unsaved: number): string {
  const tabs = `Close all ${count} ${count === 1 ? 'tab' : 'tabs'}?`;
  return unsaved > 0 ? `${tabs} ${unsaved} ${unsaved === 1 ? 'has' : 'have'} unsaved changes.` : tabs;
}

export function removeFolderMessage(
  path: string,
  primary: string | null,
  remaining: readonly string[],
  home: string | null = null,
): string {
  if (path === primary) return `Remove "${path}" from your Library? Note search will move to ${userPrimaryFolder(remaining, home) ?? 'no folder'}.`;
  return `Remove "${path}" from your Library? Your files are not deleted.`;
}

export function clampWidth(value: number, range: { min: number; max: number }): number {
  return Math.min(range.max, Math.max(range.min, Math.round(value)));
}

/**
 * The names a "[[" link can take: every ".md" file of the library, its name without ".md", in the
 * workspace tree's order (library folders in library order). A name found in two folders is two
 * choices.
 */
export function linkNamesInTreeOrder(library: readonly string[], notePaths: Iterable<string>): string[] {
  const byRoot = library.map(() => [] as string[]);
  for (const path of notePaths) {
    if (fileExtension(path) !== 'md') continue;
    const root = library.findIndex((folder) => isInside(path, folder));
    if (root >= 0) byRoot[root]?.push(path);
  }
  return byRoot.flatMap((paths) => paths.sort(compareTreeOrder).map((path) => fileName(path).slice(0, -'.md'.length)));
}
