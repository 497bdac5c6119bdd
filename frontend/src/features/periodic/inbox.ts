// The inbox note of the Vellumly folder: thoughts parked from Home, focus sessions and the day
// planner land there as open task lines. The note may be open in a tab, may not exist yet, and
// may be written by another feature at the same moment; none of that may lose a line.

import { files } from '../../base/bridge/clients';
import { joinPath } from '../../base/model/paths';
import { errorText } from '../../base/bridge';
import { isConflict, writeGuarded, type GuardedWriteIo } from '../../state/workspace/guardedWrite';

export const INBOX_FOLDER = 'Inbox';
export const INBOX_FILE = 'inbox.md';
/** What a new inbox starts with. */
export const INBOX_HEADER = '# Inbox\n';
/** The back end's answer when an exclusive create finds the file already there. */
export const ALREADY_EXISTS_TEXT = 'A file or folder with that name already exists.';

export interface InboxIo extends GuardedWriteIo {
  exists(path: string): Promise<boolean>;
  createDir(path: string): Promise<unknown>;
  /** Creates an empty file; fails when anything already has that name. */
  createFile(path: string): Promise<unknown>;
  /**
   * Applies `change` to the open buffer of `path` and saves it; false when no tab holds the note.
   * The root owns buffers, so only it can answer this.
   */
  editOpenNote(path: string, change: (text: string) => string): Promise<boolean>;
}

export function inboxPath(home: string): string {
  return joinPath(joinPath(home, INBOX_FOLDER), INBOX_FILE);
}

/** The task line a parked thought becomes, with its line break. */
export function inboxLine(text: string, link?: string | null): string {
  return '- [ ] ' + text + (link ? ' [[' + link + ']]' : '') + '\n';
}

/** `text` with `line` added at its end, on a line of its own. */
export function appendLine(text: string, line: string): string {
  return text === '' || text.endsWith('\n') ? text + line : text + '\n' + line;
}

/**
 * Adds a thought to the inbox as an open task; `link` names the note it was parked from. Answers
 * the text written to disk, or null when the inbox's open tab took the line (and saved it).
 */
export async function appendToInbox(io: InboxIo, home: string, text: string, link?: string | null): Promise<string | null> {
  const path = inboxPath(home);
  const line = inboxLine(text, link);
  const add = (old: string) => appendLine(old, line);
  if (await io.editOpenNote(path, add)) return null;
  if (!(await io.exists(path))) {
    await io.createDir(joinPath(home, INBOX_FOLDER)).catch(() => {});
    // Created exclusively: an inbox that another writer made in the meantime is appended to,
    // never replaced by a fresh one.
    let created = true;
    try {
      await io.createFile(path);
    } catch (e) {
      if (errorText(e) !== ALREADY_EXISTS_TEXT) throw e;
      created = false;
    }
    if (created) {
      try {
        await io.saveAtomic(path, INBOX_HEADER, { expected: '' });
      } catch (e) {
        // Someone wrote the new file first: their text stands and the line goes below it.
        if (!isConflict(e)) throw e;
      }
    }
  }
  return (await writeGuarded(io, path, add)).text;
}

/**
 * The bridge's side of `InboxIo`; the caller adds how open notes are edited, for example
 * `inboxIo(async (p, change) => (await root.editOpenNote(p, change, true)) !== null)`.
 */
export function inboxIo(editOpenNote: InboxIo['editOpenNote']): InboxIo {
  return {
    read: (p) => files.read(p),
    saveAtomic: (p, content, options) => files.saveAtomic(p, content, options),
    exists: (p) => files.exists(p),
    createDir: (p) => files.createDir(p),
    createFile: (p) => files.createFile(p),
    editOpenNote,
  };
}
