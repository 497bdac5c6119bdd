// The handler of every built-in command. The palette, the global keys, the toolbar and the menus
// all reach these through the command registry by id, so a trigger can never do something the
// palette's command does not.
import { assistant } from '../../features/ai/assistant.svelte';
import { writingHandlers } from '../../features/ai/writing/run.svelte';
import { mediaHandlers } from '../../features/media/actions';
import type { Handlers } from '../../state/commands/builtins';
import { organiserHandlers } from '../../features/periodic/actions';
import { handCurrentNote } from '../../features/studio/state';
import { getZoom, stepZoom } from '../../state/themes/zoom';
import { aboutOpen } from '../../features/updates';
import type { NoteMode } from '../../base/model';
import type { AppWorkspace } from '../workspace/compose';

/** What only the frame itself holds: its overlays, the appearance and the zoom. */
export interface FrameControls {
  toggleTheme(): void;
  openSettings(): void;
  zoomTo(zoom: number): unknown;
  resetZoom(): unknown;
  toggleExportMenu(anchor: HTMLElement | null): void;
  togglePalette(): void;
}

const NOTE_MODES: readonly NoteMode[] = ['viewer', 'split', 'editor', 'visual', 'board'];

export function appHandlers(root: AppWorkspace, frame: FrameControls): Handlers {
  const rootActions = () => import('../../state/workspace/rootActions');
  return {
    commandPalette: () => frame.togglePalette(),
    toggleTheme: () => frame.toggleTheme(),
    openSettings: () => frame.openSettings(),
    zoomIn: () => frame.zoomTo(stepZoom(getZoom(), 1)),
    zoomOut: () => frame.zoomTo(stepZoom(getZoom(), -1)),
    zoomReset: () => frame.resetZoom(),
    export: (context) => frame.toggleExportMenu(context?.anchor ?? null),
    newFile: () => root.newNote(),
    openFile: () => root.openByDialog(),
    openFolder: () => root.addLibraryFolder(),
    save: () => root.saveActive(),
    saveAs: () => root.saveActiveAs(),
    closeTab: () => root.activeTabId && root.requestCloseTab(root.activeTabId),
    toggleSidebar: () => (root.sidebarOpen = !root.sidebarOpen),
    toggleZenMode: () => (root.zen = !root.zen),
    toggleTypewriterMode: () => (root.typewriter = !root.typewriter),
    toggleChat: () => assistant.toggle(),
    searchNotes: () => root.knowledge.searchNotes(''),
    openHome: () => root.openSingleton('home', 'Home'),
    openInbox: () => root.openInbox(),
    openGuide: () => root.openSingleton('help', 'Help'),
    openStudio: () => {
      // The Studio and the assistant share the space beside the notes; the panel has to close first.
      if (assistant.open) return;
      if (root.activeTab?.kind === 'note') handCurrentNote(root.currentPath);
      root.openSingleton('studio', 'Studio');
    },
    openHealth: () => root.openSingleton('health', 'Knowledge Health'),
    openGraph: () => root.knowledge.openMap(),
    insertViewBlock: () => root.knowledge.insertViewBlock(),
    versionHistory: () => root.openVersionHistory(),
    openAbout: () => aboutOpen.set(true),
    insertTemplate: () => rootActions().then((m) => m.insertTemplate(root)),
    insertDate: () => rootActions().then((m) => m.insertDate(root, false)),
    insertDateTime: () => rootActions().then((m) => m.insertDate(root, true)),
    insertImage: () => rootActions().then((m) => m.insertImage(root)),
    'chat:tutorMode': () => assistant.startTutor(),
    ...Object.fromEntries(NOTE_MODES.map((m) => [`mode:${m}`, () => root.setMode(m)])),
    ...organiserHandlers(root),
    ...mediaHandlers(root),
    ...writingHandlers(),
  };
}
