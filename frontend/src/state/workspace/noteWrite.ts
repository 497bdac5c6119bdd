// Rewriting a note that is not open in a tab, creating it first when missing. A file the program
// names itself is created exclusively, so one that appeared meanwhile is used; the write itself is
// guarded by the text read and retried once after a conflict (`writeGuarded`).
import { files } from '../../base/bridge/clients';
import { errorText } from '../../base/bridge';
import { writeGuarded, type GuardedWriteResult } from './guardedWrite';

export const ALREADY_EXISTS_TEXT = 'already exists';

export interface NoteFileIo {
  exists(path: string): Promise<boolean>;
  read(path: string): Promise<string>;
  createFile(path: string): Promise<unknown>;
  createDir(path: string): Promise<unknown>;
  saveAtomic(path: string, content: string, options: { expected?: string | null }): Promise<unknown>;
}

export const bridgeIo: NoteFileIo = {
  exists: (p) => files.exists(p),
  read: (p) => files.read(p),
  createFile: (p) => files.createFile(p),
  createDir: (p) => files.createDir(p),
  saveAtomic: (p, c, o) => files.saveAtomic(p, c, o),
};

const parentOf = (path: string) => path.slice(0, Math.max(0, path.lastIndexOf('/')));

/**
 * Writes `change(old)` to `path`, where old is null for a file made here. Answers whether the
 * text changed and the text written. Fails with the back end's error after a second conflict.
 */
export async function rewriteNoteChecked(
  path: string,
  change: (old: string | null) => string,
  io: NoteFileIo = bridgeIo,
): Promise<GuardedWriteResult> {
  if (!(await io.exists(path))) {
    const parent = parentOf(path);
    if (parent) await io.createDir(parent).catch(() => undefined);
    let created = true;
    try {
      await io.createFile(path);
    } catch (e) {
      if (!errorText(e).toLowerCase().includes(ALREADY_EXISTS_TEXT)) throw e;
      created = false;
    }
    if (created) {
      const text = change(null);
      await io.saveAtomic(path, text, { expected: '' });
      return { changed: true, text };
    }
  }
  return writeGuarded(io, path, (old) => change(old));
}

/** `rewriteNoteChecked`, answering the written text. */
export async function rewriteNote(path: string, change: (old: string | null) => string, io: NoteFileIo = bridgeIo): Promise<string> {
  return (await rewriteNoteChecked(path, change, io)).text;
}

/** Creates a file the program names itself with its first text; false when it already existed. */
export async function createNoteExclusive(path: string, text: string, io: NoteFileIo = bridgeIo): Promise<boolean> {
  try {
    await io.createFile(path);
  } catch (e) {
    if (errorText(e).toLowerCase().includes(ALREADY_EXISTS_TEXT)) return false;
    throw e;
  }
  await io.saveAtomic(path, text, { expected: '' });
  return true;
}

