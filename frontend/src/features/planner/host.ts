// Reading and writing the day's note for the planner: through its open buffer when there is one,
// else on disk with the text read as the expected content.
import { files, noteQueries } from '../../base/bridge/clients';
import type { IndexedTask } from '../../base/model';
import type { WorkspaceRoot } from '../../state/workspace/root.svelte';
import { createNoteExclusive } from '../../state/workspace/noteWrite';
import { CONFLICT_PREFIX } from '../../state/buffers/NoteBuffer';
import { errorText } from '../../base/dialogs/service';
import { replace_plan_section } from './plan';

async function openBuffer(root: WorkspaceRoot, path: string): Promise<{ canonical: string; text: string } | null> {
  let canonical: string;
  try {
    canonical = await files.canonicalize(path);
  } catch {
    return null;
  }
  const key = root.bufferPart.keyOf(canonical);
  const buffer = key === null ? null : root.bufferPart.bufferOf(key);
  return buffer ? { canonical, text: buffer.current } : null;
}

/** The note's text (its open buffer's when open); null when it cannot be read. */
export async function readNote(root: WorkspaceRoot, path: string): Promise<string | null> {
  const open = await openBuffer(root, path);
  if (open) return open.text;
  try {
    return await files.read(path);
  } catch {
    return null;
  }
}

export async function openTasks(): Promise<IndexedTask[]> {
  try {
    return await noteQueries.tasks(false);
  } catch {
    return [];
  }
}

export type PersistResult = 'ok' | 'stale';

/** Writes the plan's new body only if the section still holds `expected`. */
export async function persistPlan(root: WorkspaceRoot, path: string, expected: string, next: string): Promise<PersistResult> {
  const open = await openBuffer(root, path);
  if (open) {
    const text = replace_plan_section(open.text, expected, next);
    if (text === null) return 'stale';
    if (text !== open.text) {
      await root.bufferPart.saveInto(open.canonical, text);
      void root.refreshWorkspace();
    }
    return 'ok';
  }
  try {
    if (!(await files.exists(path))) {
      await files.createDir(path.slice(0, path.lastIndexOf('/'))).catch(() => undefined);
      const date = (path.split('/').pop() ?? '').replace(/\.md$/, '');
      const fresh = `# ${date}\n\n`;
      const text = replace_plan_section(fresh, expected, next);
      // A note that appeared meanwhile is written through the expected-text path below.
      if (await createNoteExclusive(path, text ?? fresh)) {
        void root.refreshWorkspace();
        return text === null ? 'stale' : 'ok';
      }
    }
    for (let attempt = 0; attempt < 2; attempt++) {
      const old = await files.read(path);
      const text = replace_plan_section(old, expected, next);
      if (text === null) return 'stale';
      try {
        await files.saveAtomic(path, text, { expected: old });
        void root.refreshWorkspace();
        return 'ok';
      } catch (e) {
        if (!errorText(e).startsWith(CONFLICT_PREFIX)) return 'stale';
      }
    }
    return 'stale';
  } catch {
    return 'stale';
  }
}
