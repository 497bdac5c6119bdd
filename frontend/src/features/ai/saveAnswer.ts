// Saving an assistant answer as a note in the library.
import { errorText } from '../../base/bridge';
import { files } from '../../base/bridge/clients';
import { alert, alertFailure, notify } from '../../base/dialogs/service';
import { isInside, joinPath } from '../../base/model';
import type { WebResult } from '../../base/model';
import { answerNoteText, defaultAnswerName, type NoteSource } from './chat';

export interface SaveChoice {
  folder: string | null;
  name: string;
}

export interface SaveHost {
  refresh: () => Promise<void>;
  open: (path: string) => Promise<void>;
}

const MAX_NUMBERED = 1000;

/** The file name inside the folder: a blank name or one that climbs out falls back to the default. */
export function answerTarget(folder: string, typed: string, fallback: string): { dir: string; stem: string } {
  let name = typed.trim().replace(/\.md$/i, '');
  if (!name || name.split(/[/\\]/).some((part) => part === '..')) name = fallback;
  const cut = Math.max(name.lastIndexOf('/'), name.lastIndexOf('\\'));
  const sub = cut >= 0 ? name.slice(0, cut).replace(/\\/g, '/') : '';
  const stem = (cut >= 0 ? name.slice(cut + 1) : name).trim() || fallback;
  const dir = sub
    .split('/')
    .filter((p) => p && p !== '.')
    .reduce((d, p) => joinPath(d, p), folder);
  return { dir, stem };
}

/** Writes the answer under a free name, never over an existing note. */
export async function saveAnswer(
  answer: { content: string; noteSources: NoteSource[]; sources: WebResult[] },
  choice: SaveChoice,
  host: SaveHost,
): Promise<string | null> {
  if (!choice.folder) {
    await alert('Add a Library folder first, then save answers as notes.', { title: 'No Library folder' });
    return null;
  }
  const { dir, stem } = answerTarget(choice.folder, choice.name, defaultAnswerName(answer.content));
  const text = answerNoteText(answer.content, answer.noteSources, answer.sources);
  try {
    if (dir !== choice.folder) await files.createDir(dir).catch(() => {});
    let path = '';
    for (let n = 1; n <= MAX_NUMBERED; n++) {
      const candidate = joinPath(dir, n === 1 ? `${stem}.md` : `${stem} (${n}).md`);
      // Claiming the name first means a note that appears meanwhile is never overwritten.
      try {
        await files.createFile(candidate);
      } catch (e) {
        if (/exist/i.test(errorText(e))) continue;
        throw e;
      }
      path = candidate;
      break;
    }
    if (!path) throw new Error('No free file name was found.');
    await files.saveAtomic(path, text, { expected: '' });
    await host.refresh();
    notify(`Saved to ${isInside(path, choice.folder) ? path.slice(choice.folder.replace(/\/+$/, '').length + 1) : path}`);
    await host.open(path);
    return path;
  } catch (e) {
    await alertFailure('Save failed', 'Could not save the note.', e);
    return null;
  }
}
