// The palette actions of speech and import, run by the application root.
import type { WorkspaceRoot } from '../../state/workspace/root.svelte';
import { exportNoteAudio } from './audioExport';
import { openSettingsAt, READ_ALOUD_SECTION } from './settingsLink';

export function mediaHandlers(root: WorkspaceRoot): Record<string, () => unknown> {
  return {
    importDocument: async () => (await import('./importFlow')).pickAndImportDocument(root.importHost()),
    exportAudio: () => {
      const tab = root.activeTab;
      return exportNoteAudio({
        preview: tab?.kind === 'preview',
        text: tab?.kind === 'note' ? tab.content : '',
        path: tab?.path ?? null,
        activeFolder: root.activeLibrary(),
        render: async (markdown) => (await import('../../base/markdown/render')).renderMarkdown(markdown),
        openSettings: () => openSettingsAt(READ_ALOUD_SECTION),
      });
    },
  };
}
