import { assetUrl } from '../bridge';
import { lastSeparatorIndex } from '../model';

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
  if (path.startsWith('/') || /^[A-Za-z]:[/\\]/.test(path)) return path;
  if (!notePath) return null;
  const { folder, sep } = noteFolder(notePath);
  return folder === '' ? path : `${folder}${sep}${path}`;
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
