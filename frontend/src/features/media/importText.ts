// What the import flow decides from names alone: titles, dropped paths, preview kinds and the
// closing summary.
import { countWords } from '../../base/markdown/words';
import { fileExtension, fileName, isConvertibleOnly, isInside } from '../../base/model';

export const CHOOSER_NAME_MAX = 40;

/** A long file name kept to 40 characters: the start and end of its stem around "...", its extension kept. */
export function shortenName(name: string, max = CHOOSER_NAME_MAX): string {
  if (name.length <= max) return name;
  const dot = name.lastIndexOf('.');
  const ext = dot > 0 ? name.slice(dot) : '';
  const stem = dot > 0 ? name.slice(0, dot) : name;
  const n = Math.max(8, max - ext.length - 3);
  const head = Math.ceil(0.6 * n);
  const tail = n - head;
  // A stem shorter than what is kept is not repeated on both sides of the dots.
  const tailStart = Math.max(head, stem.length - tail);
  return `${stem.slice(0, head)}...${stem.slice(tailStart)}${ext}`;
}

/** A dropped "file://" address as a path: scheme gone, escapes decoded, no slash before a drive letter. */
export function droppedPath(value: string): string {
  if (!/^file:\/\//i.test(value)) return value;
  let rest = value.replace(/^file:\/\/(localhost)?/i, '');
  try {
    rest = decodeURIComponent(rest);
  } catch {
    // A stray "%" stays as written.
  }
  return /^\/[A-Za-z]:/.test(rest) ? rest.slice(1) : rest;
}

/** Words of the Markdown: whitespace-separated parts of the trimmed text. */
export function wordCount(markdown: string): number {
  return countWords(markdown);
}

export type DropPlan =
  | { kind: 'import'; path: string; skipped: boolean }
  | { kind: 'other'; path: string }
  | { kind: 'none' };

/** One dropped path imports or opens; of several, the first convertible one is imported. */
export function planDrop(values: readonly string[]): DropPlan {
  const paths = values.map(droppedPath);
  if (paths.length === 1) {
    const only = paths[0] as string;
    return isConvertibleOnly(only) ? { kind: 'import', path: only, skipped: false } : { kind: 'other', path: only };
  }
  const first = paths.find(isConvertibleOnly);
  if (!first) return { kind: 'none' };
  return { kind: 'import', path: first, skipped: paths.length > 1 };
}

export type PreviewKind = 'pdf' | 'docx' | 'sheet' | 'csv' | 'html' | 'image';

const PREVIEW_KINDS: Record<string, PreviewKind> = {
  pdf: 'pdf',
  docx: 'docx',
  xlsx: 'sheet',
  xls: 'sheet',
  csv: 'csv',
  html: 'html',
  htm: 'html',
  png: 'image',
  jpg: 'image',
  jpeg: 'image',
  gif: 'image',
  webp: 'image',
  svg: 'image',
  bmp: 'image',
};

export function previewKind(path: string): PreviewKind | null {
  return PREVIEW_KINDS[fileExtension(path)] ?? null;
}

const IMAGE_MIME: Record<string, string> = {
  png: 'image/png',
  jpg: 'image/jpeg',
  jpeg: 'image/jpeg',
  gif: 'image/gif',
  webp: 'image/webp',
  svg: 'image/svg+xml',
  bmp: 'image/bmp',
};

export function imageMime(path: string): string {
  return IMAGE_MIME[fileExtension(path)] ?? 'application/octet-stream';
}

/** The proposed note: the source's folder and name with ".md" in place of its extension. */
export function proposedNotePath(source: string): string {
  const name = fileName(source);
  const dot = name.lastIndexOf('.');
  const stem = dot > 0 ? name.slice(0, dot) : name;
  return `${source.slice(0, source.length - name.length)}${stem}.md`;
}

export interface ImportSummaryInput {
  sourceName: string;
  markdown: string;
  finalized: { assets_folder: string; moved: number; planned: number } | null;
  notePath: string;
  library: string | null;
}

/** The "Import Complete" message. */
export function importSummary(input: ImportSummaryInput): string {
  let text = `Imported ${input.sourceName} as Markdown (${wordCount(input.markdown)} words).`;
  const f = input.finalized;
  if (f) {
    const folder = `"${f.assets_folder}"`;
    text +=
      f.moved === f.planned
        ? ` Images were saved in the ${folder} folder next to your note.`
        : ` Only ${f.moved} of ${f.planned} images could be saved in the ${folder} folder next to your note.`;
  }
  if (!input.library || !isInside(input.notePath, input.library)) {
    text += ' It was saved outside your Library, so it will not appear in the sidebar.';
  }
  return text;
}
