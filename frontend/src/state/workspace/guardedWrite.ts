// Changing a note that is not open: read it, compute the new text, and write it only if the file
// still holds what was read. A refusal because the file changed meanwhile is retried once with a
// fresh read, so a concurrent writer's change is kept and ours is recomputed on top of it.

import { errorText } from '../../base/bridge';
import { CONFLICT_PREFIX } from '../buffers/NoteBuffer';

export interface GuardedWriteIo {
  read(path: string): Promise<string>;
  /** Refuses (with a text starting "CONFLICT_ON_DISK:") when the file no longer holds `expected`. */
  saveAtomic(path: string, content: string, options: { expected: string | null }): Promise<unknown>;
}

/** How many times a write refused for a concurrent change is tried again. */
export const GUARDED_WRITE_RETRIES = 1;

export function isConflict(error: unknown): boolean {
  return errorText(error).startsWith(CONFLICT_PREFIX);
}

export interface GuardedWriteResult {
  /** False when the change left the text as it was (nothing was written). */
  changed: boolean;
  /** The text the file holds afterwards. */
  text: string;
}

/**
 * Reads `path`, applies `change` and writes the result guarded by the text read. `change` may
 * run twice (after a conflict) and must therefore be a pure function of the text it is given.
 */
export async function writeGuarded(
  io: GuardedWriteIo,
  path: string,
  change: (text: string) => string,
): Promise<GuardedWriteResult> {
  for (let attempt = 0; ; attempt++) {
    const before = await io.read(path);
    const after = change(before);
    if (after === before) return { changed: false, text: before };
    try {
      await io.saveAtomic(path, after, { expected: before });
      return { changed: true, text: after };
    } catch (e) {
      if (attempt >= GUARDED_WRITE_RETRIES || !isConflict(e)) throw e;
    }
  }
}
