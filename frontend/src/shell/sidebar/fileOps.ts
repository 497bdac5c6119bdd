// The Explorer's file operations: one back-end road each, the index kept in step, and the error
// notices the user sees when one fails.
import { writable, get } from 'svelte/store';
import { errorText } from '../../base/bridge';
import { files } from '../../base/bridge/clients';
import { notify } from '../../base/dialogs/service';
import { deleteFromIndex, renameInIndex } from '../../state/knowledge/indexer';
import { ALREADY_EXISTS_TEXT } from '../../state/workspace/noteWrite';
import type { DirNode } from '../../state/workspace/api';
import { BOARD_TEMPLATE, CANVAS_TEMPLATE, entryFileName, joinPath, parentPath, pasteName, type CreateKind } from './explorer';

export interface ClipboardEntry {
  path: string;
  name: string;
  operation: 'copy';
}

/** The file clipboard lives as long as the page. */
export const fileClipboard = writable<ClipboardEntry | null>(null);

/** A folder's note count for the delete dialog must never hold the dialog up. */
export const DELETE_COUNT_WAIT_MS = 400;
// Pasting gives up rather than probing forever in a folder full of copies.
export const MAX_PASTE_ATTEMPTS = 1000;

export function readDir(path: string): Promise<DirNode[]> {
  return files.readDir(path);
}

function fail(what: string, name: string, e: unknown): void {
  notify(`Could not ${what} "${name}". ${errorText(e)}`, { kind: 'error' });
}

/** Creates a file, folder, canvas or board; returns the new path, or null after telling the user why not. */
export async function createEntry(folder: string, kind: CreateKind, name: string): Promise<string | null> {
  const path = joinPath(folder, entryFileName(kind, name));
  try {
    if (kind === 'dir') {
      await files.createDir(path);
    } else {
      await files.createFile(path);
      if (kind === 'canvas') await files.saveAtomic(path, CANVAS_TEMPLATE);
      if (kind === 'board') await files.saveAtomic(path, BOARD_TEMPLATE);
    }
    return path;
  } catch (e) {
    fail('create', name, e);
    return null;
  }
}

export async function renameEntry(node: DirNode, newName: string): Promise<{ from: string; to: string } | null> {
  const from = node.path;
  const to = joinPath(parentPath(from), newName);
  try {
    await files.rename(from, to);
  } catch (e) {
    fail('rename', node.name, e);
    return null;
  }
  void renameInIndex(from, to, node.is_dir);
  return { from, to };
}

export async function pasteInto(folder: string, entry: ClipboardEntry): Promise<string | null> {
  try {
    // The copy claims its name itself (it never replaces anything), so a name taken meanwhile
    // moves on to the next one instead of being overwritten.
    for (let attempt = 0; attempt < MAX_PASTE_ATTEMPTS; attempt++) {
      const to = joinPath(folder, pasteName(entry.name, attempt));
      try {
        await files.copy(entry.path, to);
        return to;
      } catch (e) {
        if (!errorText(e).toLowerCase().includes(ALREADY_EXISTS_TEXT)) throw e;
      }
    }
    throw new Error('Too many copies with this name already exist.');
  } catch (e) {
    fail('paste', entry.name, e);
    return null;
  }
}

export function copyToClipboard(node: DirNode): void {
  fileClipboard.set({ path: node.path, name: node.name, operation: 'copy' });
}

export function clipboardEntry(): ClipboardEntry | null {
  return get(fileClipboard);
}

/** The Markdown notes inside a folder, or -1 when the walk takes longer than the dialog may wait. */
export async function countNotes(folder: string, waitMs: number = DELETE_COUNT_WAIT_MS): Promise<number> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const late = new Promise<number>((resolve) => (timer = setTimeout(() => resolve(-1), waitMs)));
  const count = files.markdownMeta(folder).then(
    (list) => list.length,
    () => -1,
  );
  try {
    return await Promise.race([count, late]);
  } finally {
    clearTimeout(timer);
  }
}

/** Moves an entry to the Trash; true when it went there, false when it had to be deleted. */
export async function trashEntry(node: Pick<DirNode, 'path' | 'is_dir' | 'name'>): Promise<boolean> {
  const inTrash = await files.trash(node.path, node.is_dir);
  await deleteFromIndex(node.path, node.is_dir);
  return inTrash;
}
