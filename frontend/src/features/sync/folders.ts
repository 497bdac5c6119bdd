// Rules of the synced-folder cards and the Explorer's sync entries: folder names, path equality
// the way the back end compares local roots, and the hint for folders another tool syncs.
import type { VaultRoot } from '../../base/model';

const CLOUD_FOLDERS: [RegExp, string][] = [
  [/icloud|mobile documents/i, 'iCloud Drive'],
  [/dropbox/i, 'Dropbox'],
  [/onedrive/i, 'OneDrive'],
  [/syncthing/i, 'Syncthing'],
];

/** The sync tool that already seems to own a folder, or null. */
export function cloudFolderLabel(path: string): string | null {
  return CLOUD_FOLDERS.find(([re]) => re.test(path))?.[1] ?? null;
}

export function cloudFolderWarning(label: string): string {
  return `This folder looks like it is already synced by ${label}. Running two sync tools on the same folder can cause conflicts; it is usually best to use just one.`;
}

/** The last segment of a path, ignoring trailing separators. */
export function folderNameOf(path: string): string {
  const trimmed = path.trim();
  const bare = trimmed.replace(/[/\\]+$/, '');
  const segment = bare.slice(Math.max(bare.lastIndexOf('/'), bare.lastIndexOf('\\')) + 1);
  return segment === '' ? trimmed : segment;
}

/**
 * A local path in the form the back end compares roots in: repeated "/", a trailing "/" and "."
 * components do not count; "\" is an ordinary character of a Linux name.
 */
export function normalLocalPath(path: string): string {
  const parts = path.split('/').filter((p) => p !== '' && p !== '.');
  return (path.startsWith('/') ? '/' : '') + parts.join('/');
}

export const sameLocalPath = (a: string, b: string): boolean => normalLocalPath(a) === normalLocalPath(b);

/** True when `path` lies strictly inside `folder`. */
export function isInsideLocal(path: string, folder: string): boolean {
  const p = normalLocalPath(path);
  const f = normalLocalPath(folder);
  return p !== f && p.startsWith(f === '/' ? '/' : `${f}/`);
}

/** The active (not removed) root whose local folder is this one. */
export function activeRootAt(roots: readonly VaultRoot[], path: string): VaultRoot | undefined {
  return roots.find((r) => !r.removed && sameLocalPath(r.localPath, path));
}

/** An active root of another folder that carries the same name (blanks and case ignored). */
export function sameNamedRoot(roots: readonly VaultRoot[], name: string, path: string): VaultRoot | undefined {
  const key = name.trim().toLowerCase();
  return roots.find((r) => !r.removed && !sameLocalPath(r.localPath, path) && r.displayName.trim().toLowerCase() === key);
}

/** How the Explorer's menu relates a folder to the synced roots. */
export function syncRelation(path: string, syncedRoots: readonly string[]): 'root' | 'inside' | 'none' {
  if (syncedRoots.some((r) => sameLocalPath(r, path))) return 'root';
  if (syncedRoots.some((r) => isInsideLocal(path, r))) return 'inside';
  return 'none';
}

/** Time left until a reset completes, counted down every second. */
export function resetCountdown(completeAfter: string | null, now: number): string {
  const at = completeAfter ? Date.parse(completeAfter) : NaN;
  const left = Math.floor((at - now) / 1000);
  if (!Number.isFinite(left) || left <= 0) return 'any time now';
  const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? '' : 's'}`;
  const days = Math.floor(left / 86_400);
  const hours = Math.floor((left % 86_400) / 3600);
  if (days > 0) return `${plural(days, 'day')}, ${plural(hours, 'hour')}`;
  const minutes = Math.floor((left % 3600) / 60);
  return `${plural(hours, 'hour')}, ${plural(minutes, 'minute')}`;
}
