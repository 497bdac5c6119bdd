// What the Studio generates from: a note, every note of a folder, or a document turned into a note.
import { errorText } from '../../base/bridge';
import { files, documentImport } from '../../base/bridge/clients';
import { fileExtension, isImagePath, isNoteFile, lastSegment } from '../../base/model';
import { createNoteExclusive } from '../../state/workspace/noteWrite';
import { directContext, SOURCE_BUDGET, type Source } from './generate';

export const EMPTY_FOLDER = 'This folder has no notes yet.';
export const NONE_READABLE = 'None of the notes in this folder could be read.';
export const FOLDER_TOO_LARGE = 'This folder is too large for one deck. Pick a subfolder.';
export const IMAGE_SOURCE = 'Images cannot be used as a Studio source.';
/** More notes than this in a folder take long enough to warn about. */
export const MANY_NOTES = 12;

export const CONVERTIBLE = new Set(['docx', 'doc', 'pdf', 'pptx', 'ppt', 'html', 'htm', 'epub']);

export interface StudioSource {
  path: string;
  isDir: boolean;
  /** For a folder: how many notes it holds. */
  noteCount: number;
}

/** The notes of a folder, sorted, each read; unreadable ones are skipped. */
export async function readFolder(folder: string): Promise<{ sources: Source[]; total: number }> {
  const { sources, skipped } = await readFolderNotes(folder, bridgeReaders);
  return { sources, total: sources.length + skipped.length };
}

export const OVERVIEW_TITLE = 'Audio Overview';
export const NOTE_UNREADABLE = "Couldn't read the note.";
export const NOTE_EMPTY = 'Open a note with some content first.';

export interface OverviewReaders {
  read(path: string): Promise<string>;
  listMarkdown(folder: string): Promise<string[]>;
  readMarkdown(path: string): Promise<string>;
}

const bridgeReaders: OverviewReaders = {
  read: (path) => files.read(path),
  listMarkdown: async (folder) => (await files.markdownHashes(folder)).map((n) => n.path),
  readMarkdown: async (path) => (await files.readMarkdown(path)).content,
};

/**
 * The audio overview's sources. A note that cannot be read or holds nothing, and a folder with no
 * notes or none readable, end here with the sentence to show; unreadable notes of a readable
 * folder are named in `skipped`.
 */
export async function readOverviewSources(source: StudioSource, readers: OverviewReaders = bridgeReaders): Promise<{ sources: Source[]; skipped: string[] }> {
  if (!source.isDir) {
    let text: string;
    try {
      text = await readers.read(source.path);
    } catch (e) {
      throw new Error(`${NOTE_UNREADABLE}\n\n${errorText(e)}`);
    }
    if (text.trim() === '') throw new Error(NOTE_EMPTY);
    return { sources: [{ path: source.path, text }], skipped: [] };
  }
  return readFolderNotes(source.path, readers);
}

/**
 * Every note of a folder in sorted path order, each read. Unreadable ones are named in `skipped`;
 * a folder without notes, or with none readable, ends with its sentence.
 */
async function readFolderNotes(folder: string, readers: OverviewReaders): Promise<{ sources: Source[]; skipped: string[] }> {
  const paths = [...(await readers.listMarkdown(folder))].sort();
  if (paths.length === 0) throw new Error(EMPTY_FOLDER);
  const sources: Source[] = [];
  const skipped: string[] = [];
  for (const path of paths) {
    try {
      sources.push({ path, text: await readers.readMarkdown(path) });
    } catch (e) {
      console.error('A Studio source note could not be read:', e);
      skipped.push(lastSegment(path));
    }
  }
  if (sources.length === 0) throw new Error(NONE_READABLE);
  return { sources, skipped };
}

export async function readSources(source: StudioSource): Promise<Source[]> {
  if (source.isDir) return (await readFolder(source.path)).sources;
  return [{ path: source.path, text: await files.read(source.path) }];
}

/** A deck's source text: one note, or a folder's notes fitted into one prompt. */
export async function deckSourceText(source: StudioSource): Promise<string> {
  if (!source.isDir) return files.read(source.path);
  const { sources } = await readFolder(source.path);
  const fitted = directContext(sources, SOURCE_BUDGET);
  if (!fitted) throw new Error(FOLDER_TOO_LARGE);
  return fitted.context;
}

export const siblingNote = (path: string) => path.replace(/\.[^./\\]+$/, '.md');

export type DropOutcome = { source: StudioSource; converted: boolean } | { error: string };

/**
 * Turns a dropped entry into a source. Documents are converted into a sibling note once; the
 * staged import always ends, in the note with its images or discarded.
 */
export async function sourceFromDrop(path: string, isDir: boolean, onConverting: (name: string) => void): Promise<DropOutcome> {
  const name = lastSegment(path);
  if (isDir) {
    try {
      const listed = await files.markdownHashes(path);
      if (listed.length === 0) return { error: EMPTY_FOLDER };
      return { source: { path, isDir: true, noteCount: listed.length }, converted: false };
    } catch (e) {
      return { error: `Could not read ${name}. ${errorText(e)}` };
    }
  }
  if (isImagePath(path)) return { error: IMAGE_SOURCE };
  if (isNoteFile(path)) return { source: { path, isDir: false, noteCount: 1 }, converted: false };
  try {
    if (!CONVERTIBLE.has(fileExtension(path))) throw new Error('unsupported');
    const note = siblingNote(path);
    if (await files.exists(note)) return { source: { path: note, isDir: false, noteCount: 1 }, converted: false };
    onConverting(name);
    const result = await documentImport.convert(path);
    const importId = result.import_id;
    try {
      if (importId) await documentImport.finalize(importId, note, result.markdown);
      else await createNoteExclusive(note, result.markdown);
    } catch (e) {
      if (importId) await documentImport.discard(importId).catch(() => undefined);
      throw e;
    }
    return { source: { path: note, isDir: false, noteCount: 1 }, converted: true };
  } catch (e) {
    return { error: `Could not convert ${name}. ${errorText(e)}` };
  }
}
