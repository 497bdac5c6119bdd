// Path rules the whole page shares. Paths come from the back end as text; "/" and "\" both count
// as separators when a path is taken apart, and a path keeps its own separator when one is added.

/** Where the last "/" or "\" stands; -1 when there is none. */
export function lastSeparatorIndex(path: string): number {
  return Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
}

/** The text after the last separator ("" for a path that ends in one). */
export function fileName(path: string): string {
  return path.slice(lastSeparatorIndex(path) + 1);
}

/** The last non-empty segment ("b" for "/a/b/"); the path itself when it has none. */
export function lastSegment(path: string): string {
  return path.split(/[/\\]/).filter((s) => s !== '').pop() ?? path;
}

/** The folder part; a path directly under the root keeps the root ("/a" → "/"). */
export function parentPath(path: string): string {
  const cut = lastSeparatorIndex(path);
  return cut <= 0 ? path.slice(0, cut + 1) : path.slice(0, cut);
}

export function separatorOf(folder: string): string {
  return folder.includes('\\') ? '\\' : '/';
}

export function joinPath(folder: string, name: string): string {
  const sep = separatorOf(folder);
  return folder.endsWith(sep) ? folder + name : folder + sep + name;
}

export function trimTrailingSeparators(path: string): string {
  return path.replace(/[/\\]+$/, '');
}

/** The prefix that owns a folder's entries: "/Notes" must not claim "/Notes2/a.md". */
export function folderPrefix(folder: string): string {
  const sep = separatorOf(folder);
  return folder.endsWith(sep) ? folder : folder + sep;
}

/** True when the path is the folder itself or lies inside it. */
export function isInside(path: string, folder: string): boolean {
  if (folder === '') return false;
  return path === folder || path.startsWith(folder.endsWith('/') || folder.endsWith('\\') ? folder : folder + separatorOf(folder));
}

/** True when `inner` lies below `outer` (not equal to it). */
export function isBelow(inner: string, outer: string): boolean {
  return inner.startsWith(outer + '/') || inner.startsWith(outer + '\\');
}

/** "\" as "/", no trailing separator: the form two spellings of one path are compared in. */
export function comparablePath(path: string): string {
  return path.replace(/\\/g, '/').replace(/\/+$/, '');
}

/**
 * Where a path ends up after `from` was renamed to `to`: the path itself, or anything inside it,
 * moves along; every other path stays as it was.
 */
export function rewritePath(path: string, from: string, to: string): string {
  const p = comparablePath(path);
  const f = comparablePath(from);
  const t = comparablePath(to);
  if (p === f) return t;
  if (p.startsWith(f + '/')) return t + '/' + p.slice(f.length + 1);
  return path;
}

/** Compares by code point, which is the byte order of the texts' UTF-8 forms. */
function compareCodePoints(a: string, b: string): number {
  const x = [...a];
  const y = [...b];
  for (let i = 0; i < Math.min(x.length, y.length); i++) {
    const d = (x[i] as string).codePointAt(0)! - (y[i] as string).codePointAt(0)!;
    if (d !== 0) return d;
  }
  return x.length - y.length;
}

/**
 * The order of the workspace tree, for two files below one folder: where their paths part, a
 * folder comes before a file, and names compare by their bytes, as the back end lists a folder.
 */
export function compareTreeOrder(a: string, b: string): number {
  const x = a.split(/[/\\]/);
  const y = b.split(/[/\\]/);
  for (let i = 0; i < Math.min(x.length, y.length); i++) {
    if (x[i] === y[i]) continue;
    const xDir = i < x.length - 1;
    const yDir = i < y.length - 1;
    if (xDir !== yDir) return xDir ? -1 : 1;
    return compareCodePoints(x[i] as string, y[i] as string);
  }
  return x.length - y.length;
}

export const RELATIVE_PATH_ERROR = 'Type a name for this folder, or a full path that starts with "/".';

/**
 * A path the user typed (or a file dialog answered), as a full path: an absolute path stays as
 * it is; a bare name (no "/") lies in `folder`. Any other relative path is refused: it would be
 * read against whatever folder the back end runs in, not the one the user had in mind.
 */
export function resolveTypedPath(typed: string, folder: string | null): { path: string } | { error: string } {
  const text = typed.trim();
  if (text.startsWith('/')) return { path: text };
  if (text === '' || text.includes('/') || text === '.' || text === '..' || folder === null) return { error: RELATIVE_PATH_ERROR };
  return { path: joinPath(folder, text) };
}
