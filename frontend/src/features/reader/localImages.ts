import { assetUrl } from '../../base/bridge';
import { lastSeparatorIndex } from '../../base/model';

const REMOTE_OR_INLINE = /^(https?|data|blob|asset):/i;

/** The folder part of a path, with the path's own separator. */
export function noteFolder(notePath: string): { folder: string; sep: string } {
  const cut = lastSeparatorIndex(notePath);
  const sep = notePath.includes('\\') && !notePath.includes('/') ? '\\' : '/';
  return { folder: cut < 0 ? '' : notePath.slice(0, cut), sep };
}

/** The file an image source names, or null when it is remote, inline or cannot be placed. */
export function localImagePath(src: string, notePath: string | null): string | null {
  if (src === '' || REMOTE_OR_INLINE.test(src)) return null;
  let path = src;
  try {
    path = decodeURIComponent(src);
  } catch {
    // Used as written.
  }
  if (path.startsWith('/') || /^[A-Za-z]:[/\\]/.test(path)) return settleDots(path, path.includes('\\') && !path.includes('/') ? '\\' : '/');
  if (!notePath) return null;
  const { folder, sep } = noteFolder(notePath);
  return folder === '' ? path : settleDots(`${folder}${sep}${path}`, sep);
}

/**
 * Removes "." and ".." parts: the asset door refuses a path that still has them, so an image at
 * "../attachments/x.png" would not show. ".." never climbs above the path's root.
 */
export function settleDots(path: string, sep: string): string {
  const parts = path.split(sep);
  const root = parts[0] ?? '';
  const out: string[] = [];
  for (const part of parts.slice(1)) {
    if (part === '' || part === '.') continue;
    if (part === '..') out.pop();
    else out.push(part);
  }
  return [root, ...out].join(sep);
}

/** Points every local image inside root at the asset URL of its file, once per image. */
export function resolveLocalImages(root: ParentNode, notePath: string | null): void {
  for (const img of Array.from(root.querySelectorAll('img'))) {
    if (img.hasAttribute('data-local-resolved')) continue;
    const path = localImagePath(img.getAttribute('src') ?? '', notePath);
    if (path === null) continue;
    img.setAttribute('src', assetUrl(path));
    img.setAttribute('data-local-resolved', '1');
  }
}
