// Every live generator is also a palette command: it opens the Studio on the active note and starts.
import { commandRegistry } from '../../state/commands/registry';
import { notify } from '../../base/dialogs/service';
import { isNoteFile } from '../../base/model';
import type { WorkspaceRoot } from '../../state/workspace/root.svelte';
import { generatorTable } from './generators';
import { requestGenerator } from './state';

export const NEEDS_NOTE = 'Open a note first, then run a Studio generator on it.';

export function registerStudioCommands(root: WorkspaceRoot): () => void {
  return commandRegistry.registerAll(
    generatorTable
      .filter((g) => g.live)
      .map((g) => ({
        id: `generate:${g.type}`,
        title: g.label,
        run: () => {
          const tab = root.activeTab;
          if (tab?.kind !== 'note' || !tab.path || !isNoteFile(tab.path)) {
            notify(NEEDS_NOTE, { kind: 'info' });
            return;
          }
          requestGenerator(g.type, tab.path);
          root.openSingleton('studio', 'Studio');
        },
      })),
  );
}
