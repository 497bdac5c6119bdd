// The Explorer's "Add to Sync" and "Remove from Sync": one call each, then a run so the change
// reaches the account at once.
import { alertFailure, confirm } from '../../base/dialogs/service';
import { syncApi } from './api';
import { activeRootAt, folderNameOf } from './folders';

function runSoon(): void {
  void syncApi.runNow().catch(() => {});
}

export async function addFolderToSync(path: string): Promise<void> {
  try {
    await syncApi.addRoot(folderNameOf(path), path);
  } catch (e) {
    await alertFailure('Could not add to sync', 'This folder could not be added to sync.', e);
    return;
  }
  runSoon();
}

export async function removeFolderFromSync(path: string): Promise<void> {
  const ok = await confirm(`Stop syncing "${folderNameOf(path)}"? Local files stay on this device.`, {
    title: 'Stop Syncing Folder',
    confirmLabel: 'Stop Syncing',
    danger: true,
  });
  if (!ok) return;
  try {
    // The root is found by the back end's own path rule: a root saved as "/a/Notes/" is "/a/Notes".
    const root = activeRootAt(await syncApi.listRoots(), path);
    if (!root) return;
    await syncApi.removeRoot(root.rootId);
  } catch (e) {
    await alertFailure('Could not remove from sync', 'This folder could not be removed from sync.', e);
    return;
  }
  runSoon();
}
