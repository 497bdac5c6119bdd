// Where a Studio document is saved, under which name, and the frame around the model's text.
import { errorText } from '../../base/bridge';
import { fileName, noteTitle, separatorOf, trimTrailingSeparators } from '../../base/model';
import { ALREADY_EXISTS_TEXT } from '../../state/workspace/noteWrite';

/** How many " (n)" names are tried before giving up. */
export const MAX_NUMBERED_NAMES = 500;
export const FALLBACK_NOTICE = '> Mind map diagram could not be generated; showing as an outline instead.';

/** A date as the user's locale writes it in full (day, month name, year). */
export function longDate(date: Date, locale?: string, timeZone?: string): string {
  return date.toLocaleDateString(locale, { day: 'numeric', month: 'long', year: 'numeric', timeZone });
}

export interface FrameInput {
  label: string;
  content: string;
  sourcePaths: string[];
  fallbackNotice: boolean;
  excludedCount: number;
  sourceUsedPercent: number | null;
  generatedOn: string | null;
}

export function frameGeneratedDocument(f: FrameInput): string {
  const lines = [`> AI-generated ${f.label}${f.generatedOn ? `, ${f.generatedOn}` : ''}. Review before trusting; sources are listed at the end.`];
  if (f.fallbackNotice) lines.push(FALLBACK_NOTICE);
  if (f.sourceUsedPercent !== null) {
    const one = f.sourcePaths.length === 1;
    lines.push(`> Generated from the first ${f.sourceUsedPercent}% of the source ${one ? 'note' : 'notes'}; ${one ? 'it is' : 'they are'} longer than one generation can read.`);
  }
  if (f.excludedCount > 0) lines.push(`> ${f.excludedCount} notes were not included because the source folder is larger than one generation can read.`);
  const links = f.sourcePaths.map((p) => `- [[${fileName(p).replace(/\.[^.]*$/, '')}]]`);
  return `${lines.join('\n')}\n\n${f.content}\n\n## Source notes\n${links.join('\n')}\n`;
}

/** The Studio folder of a generator inside the library folder holding the source; null outside every library folder. */
export function studioFolderFor(sourcePath: string, libraryFolders: string[], label: string): string | null {
  let best: string | null = null;
  for (const raw of libraryFolders) {
    const folder = trimTrailingSeparators(raw);
    if (!folder) continue;
    const inside = sourcePath === folder || sourcePath.startsWith(`${folder}/`) || sourcePath.startsWith(`${folder}\\`);
    if (inside && (best === null || folder.length > best.length)) best = folder;
  }
  if (best === null) return null;
  const sep = separatorOf(best);
  return [best, 'Vellumly', 'Studio', label].join(sep);
}

const FORBIDDEN_NAME_CHARS = /[/\\:*?"<>|]/g;

export function generatedFileName(label: string, sourceName: string): string {
  return `${label} - ${sourceName.replace(FORBIDDEN_NAME_CHARS, '')}.md`;
}

/** The name a source gives its documents: a folder's name, or a note's title. */
export function sourceName(path: string, isDir: boolean): string {
  return isDir ? fileName(trimTrailingSeparators(path)) : noteTitle(path);
}

/** "Name.md" with " (n)" before the extension for n ≥ 2. */
export function numberedName(name: string, n: number): string {
  if (n < 2) return name;
  const dot = name.lastIndexOf('.');
  return dot > 0 ? `${name.slice(0, dot)} (${n})${name.slice(dot)}` : `${name} (${n})`;
}

export interface SaveIo {
  exists(path: string): Promise<boolean>;
  createDir(path: string): Promise<unknown>;
  createFile(path: string): Promise<unknown>;
  saveAtomic(path: string, content: string, options: { expected: string }): Promise<unknown>;
}

/** The folder a document goes to: the Studio folder when it exists or can be made, else beside the source. */
export async function saveFolder(sourcePath: string, isDir: boolean, libraryFolders: string[], label: string, io: SaveIo): Promise<string> {
  const own = isDir ? trimTrailingSeparators(sourcePath) : sourcePath.slice(0, Math.max(sourcePath.lastIndexOf('/'), sourcePath.lastIndexOf('\\')));
  const studio = studioFolderFor(sourcePath, libraryFolders, label);
  if (!studio) return own;
  try {
    if (!(await io.exists(studio))) await io.createDir(studio);
    return studio;
  } catch (e) {
    console.error('The Studio folder could not be made:', e);
    return own;
  }
}

/**
 * Writes the note under the first free name. The name is claimed with an exclusive create, so a
 * note that appears between the check and the write is never replaced.
 */
export async function saveUnderFreeName(folder: string, name: string, content: string, io: SaveIo): Promise<string> {
  const sep = separatorOf(folder);
  for (let n = 1; n <= MAX_NUMBERED_NAMES; n++) {
    const path = `${folder}${sep}${numberedName(name, n)}`;
    try {
      await io.createFile(path);
    } catch (e) {
      if (errorText(e).toLowerCase().includes(ALREADY_EXISTS_TEXT)) continue;
      throw e;
    }
    await io.saveAtomic(path, content, { expected: '' });
    return path;
  }
  throw new Error('No free file name was found.');
}
