// Where an image in a note is read from: web, data, blob and asset addresses as written; anything
// else is a path, relative to the note's folder unless absolute, served through the asset door.
import { assetUrl } from '../../base/bridge';

const KEPT = /^(https?:|data:|blob:|asset:)/i;

function decode(text: string): string {
  try {
    return decodeURIComponent(text);
  } catch {
    return text;
  }
}

/** Joins a relative path to a folder and settles "." and ".." parts. */
export function resolveAgainst(folder: string, relative: string): string {
  const parts = relative.startsWith('/') ? [] : folder.split('/');
  for (const part of relative.split('/')) {
    if (part === '' || part === '.') continue;
    if (part === '..') {
      if (parts.length > 1) parts.pop();
    } else parts.push(part);
  }
  const joined = parts.join('/');
  return joined.startsWith('/') ? joined : `/${joined}`;
}

/** The file an image source names, or null for web, data, blob and asset addresses. */
export function imageFilePath(src: string, notePath: string | null): string | null {
  if (src === '' || KEPT.test(src)) return null;
  const path = decode(src);
  if (path.startsWith('/')) return resolveAgainst('/', path);
  const folder = notePath ? notePath.slice(0, notePath.lastIndexOf('/')) : '';
  if (folder === '') return null;
  return resolveAgainst(folder, path);
}

export function displayImageSrc(src: string, notePath: string | null): string {
  const file = imageFilePath(src, notePath);
  return file === null ? src : assetUrl(file);
}
