// What a file is, told by its name alone: the kinds the tabs, the Explorer, the editors and the
// indexer sort files into.
import { fileName } from './paths';

const MARKDOWN_EXTENSIONS = ['md', 'markdown', 'mdx'];
// prettier-ignore
const TEXT_EXTENSIONS = [
  ...MARKDOWN_EXTENSIONS,
  'txt', 'log', 'json', 'xml', 'yaml', 'yml', 'toml', 'ini', 'conf', 'ts', 'tsx', 'js', 'jsx', 'mjs',
  'cjs', 'py', 'rs', 'go', 'java', 'c', 'cpp', 'h', 'hpp', 'cs', 'rb', 'php', 'sh', 'bash', 'zsh',
  'fish', 'sql', 'css', 'scss', 'less', 'lua', 'r', 'svelte', 'tsv', 'env', 'gitignore', 'dockerfile',
  'makefile',
];
const OFFICE_EXTENSIONS = ['pdf', 'docx', 'doc', 'pptx', 'ppt', 'xlsx', 'xls', 'epub'];
const CONVERTIBLE_EXTENSIONS = [...OFFICE_EXTENSIONS, 'html', 'htm', 'csv', 'json', 'xml'];
const IMAGE_EXTENSIONS = ['png', 'jpg', 'jpeg', 'gif', 'webp', 'svg', 'bmp'];
const PREVIEWABLE_EXTENSIONS = ['pdf', 'docx', 'xlsx', 'xls', 'csv', 'html', 'htm', ...IMAGE_EXTENSIONS];
/** Notes the index keeps. */
const NOTE_EXTENSIONS = ['md', 'markdown'];
/** Documents the Studio takes: notes and the formats it can convert. */
const STUDIO_EXTENSIONS = [...NOTE_EXTENSIONS, 'docx', 'doc', 'pdf', 'pptx', 'ppt', 'html', 'htm', 'epub'];

export type FileKind = 'markdown' | 'note' | 'text' | 'convertible' | 'office' | 'previewable' | 'image' | 'canvas' | 'studio';

export const FILE_KINDS: Readonly<Record<FileKind, ReadonlySet<string>>> = {
  markdown: new Set(MARKDOWN_EXTENSIONS),
  note: new Set(NOTE_EXTENSIONS),
  text: new Set(TEXT_EXTENSIONS),
  convertible: new Set(CONVERTIBLE_EXTENSIONS),
  office: new Set(OFFICE_EXTENSIONS),
  previewable: new Set(PREVIEWABLE_EXTENSIONS),
  image: new Set(IMAGE_EXTENSIONS),
  canvas: new Set(['canvas']),
  studio: new Set(STUDIO_EXTENSIONS),
};

/** Lower-cased text after the last "." of the file name; a name starting with "." has none. */
export function fileExtension(path: string): string {
  const name = fileName(path);
  const dot = name.lastIndexOf('.');
  if (dot <= 0) return '';
  return name.slice(dot + 1).toLowerCase();
}

/** Every kind the path belongs to (a ".json" file is both Text and Convertible). */
export function fileKinds(path: string): FileKind[] {
  const ext = fileExtension(path);
  return (Object.keys(FILE_KINDS) as FileKind[]).filter((kind) => FILE_KINDS[kind].has(ext));
}

const hasKind = (kind: FileKind) => (path: string) => FILE_KINDS[kind].has(fileExtension(path));

export const isMarkdownPath = hasKind('markdown');
export const isTextPath = hasKind('text');
export const isConvertiblePath = hasKind('convertible');
export const isOfficePath = hasKind('office');
export const isPreviewablePath = hasKind('previewable');
export const isImagePath = hasKind('image');
export const isStudioPath = hasKind('studio');

/** Canvas tabs are chosen by the path's ending, so a file named ".canvas" opens as a canvas too. */
export function isCanvasPath(path: string): boolean {
  return path.toLowerCase().endsWith('.canvas');
}

/** Documents that only the import can open (a ".json" or ".xml" file opens as a text note instead). */
export function isConvertibleOnly(path: string): boolean {
  return isConvertiblePath(path) && !isTextPath(path);
}

// Matched on the whole path's ending, as the back end's walks match it: a file named ".md" is a note.
const NOTE_ENDING = /\.(md|markdown)$/i;

/** A Markdown note the index keeps (".md" or ".markdown"). */
export function isNoteFile(path: string): boolean {
  return NOTE_ENDING.test(path);
}

export function stripNoteExtension(name: string): string {
  return name.replace(NOTE_ENDING, '');
}

/** A note's title: its file name without the note extension. */
export function noteTitle(path: string): string {
  return stripNoteExtension(fileName(path));
}
