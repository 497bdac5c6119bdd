// What the workspace does for a board: archive.md beside it and "New Task Board".
import { files } from '../../base/bridge/clients';
import { saveDialog } from '../../base/bridge';
import { alert, errorText, notify } from '../../base/dialogs/service';
import type { WorkspaceRoot } from '../../state/workspace/root.svelte';
import { rewriteNote } from '../../state/workspace/noteWrite';
import { apply_splices, archiveText, NEW_BOARD_TEXT, type Splice } from './ops';
import { isoDay } from './views';

export const ARCHIVE_FAILED_TITLE = 'Archive failed';
export const ARCHIVE_TEXTS = {
  noFolder: 'This board has no folder, so it cannot archive to a sibling archive.md.',
  isArchive: 'A board named archive.md cannot archive into itself. Rename the board.',
  failed: 'Could not archive to archive.md, so the card was kept on the board.',
  empty: 'No archived cards yet. Archive a card to create archive.md.',
} as const;
export const NEW_BOARD_TEXTS = {
  title: 'New Task Board',
  noLibrary: 'Add a folder to your Library first to create a board.',
  exists: 'A file with that name already exists. Choose a different name.',
  failed: "Couldn't create the board.",
} as const;

/** archive.md beside the board, or the reason there is none. */
export function archivePathOf(boardPath: string | null): { path: string } | { error: string } {
  const at = boardPath?.lastIndexOf('/') ?? -1;
  if (!boardPath || at < 0) return { error: ARCHIVE_TEXTS.noFolder };
  if (boardPath.slice(at + 1) === 'archive.md') return { error: ARCHIVE_TEXTS.isArchive };
  return { path: `${boardPath.slice(0, at)}/archive.md` };
}

export async function archiveToFile(root: WorkspaceRoot, tabId: string, boardPath: string | null, cardText: string, removeSplices: Splice[]): Promise<boolean> {
  const target = archivePathOf(boardPath);
  if ('error' in target) {
    await alert(target.error, { title: ARCHIVE_FAILED_TITLE });
    return false;
  }
  const today = isoDay(new Date());
  try {
    const change = (old: string) => archiveText(old, cardText, today);
    if ((await root.editOpenNote(target.path, change, true)) === null) {
      const written = await rewriteNote(target.path, (old) => archiveText(old ?? '', cardText, today));
      await root.hooks.indexNote?.(target.path, written).catch(() => undefined);
    }
  } catch (e) {
    await alert(`${ARCHIVE_TEXTS.failed}\n\n${errorText(e)}`, { title: ARCHIVE_FAILED_TITLE });
    return false;
  }
  // The board changes only once the card is safe in the archive.
  const board = root.tabs.find((t) => t.id === tabId);
  if (board?.path) await root.editOpenNote(board.path, (text) => apply_splices(text, removeSplices), true);
  root.indexUpdated();
  void root.refreshWorkspace();
  return true;
}

export async function openArchive(root: WorkspaceRoot, boardPath: string | null): Promise<void> {
  const target = archivePathOf(boardPath);
  if ('path' in target) {
    try {
      await files.read(target.path);
      await root.openPath(target.path);
      return;
    } catch {
      // Falls through to the notice.
    }
  }
  notify(ARCHIVE_TEXTS.empty, { kind: 'info' });
}

export async function newBoard(root: WorkspaceRoot): Promise<void> {
  const folder = root.activeLibrary() ?? root.primary;
  if (!folder) {
    await alert(NEW_BOARD_TEXTS.noLibrary, { title: NEW_BOARD_TEXTS.title });
    return;
  }
  const chosen = await saveDialog({ title: NEW_BOARD_TEXTS.title, defaultPath: `${folder}/My Task Board.md`, filters: [{ name: 'Markdown', extensions: ['md'] }] });
  if (!chosen) return;
  const name = chosen.slice(chosen.lastIndexOf('/') + 1);
  const path = name.includes('.') ? chosen : `${chosen}.md`;
  try {
    if (await files.exists(path)) {
      await alert(NEW_BOARD_TEXTS.exists, { title: NEW_BOARD_TEXTS.title });
      return;
    }
    await files.createFile(path);
    await files.saveAtomic(path, NEW_BOARD_TEXT, { expected: '' });
  } catch (e) {
    await alert(`${NEW_BOARD_TEXTS.failed}\n\n${errorText(e)}`, { title: NEW_BOARD_TEXTS.title });
    return;
  }
  await root.refreshWorkspace();
  await root.openPath(path);
}
