// The header's toolbar items, in order, for the current state of the window.
import type { IconName } from './icons';

export interface ToolbarItem {
  id: string;
  label?: string;
  icon?: IconName;
  divider?: boolean;
  disabled?: boolean;
  busy?: boolean;
  /** Shown pressed (a mode that is on). */
  active?: boolean;
  /** A count shown on the button. */
  badge?: number;
  /** The command the button runs, carried as data-affordance. */
  affordance?: string;
}

export interface ToolbarFlags {
  /** The active tab is a note tab (the Export menu is offered). */
  noteTab: boolean;
  /** The active tab is a preview tab (no audio export). */
  previewTab: boolean;
  audioExportRunning: boolean;
  typewriterMode: boolean;
  /** Open tasks of the inbox note. */
  inboxCount: number;
}

export const TOOLBAR_LABELS = {
  toggleSidebar: 'Toggle Sidebar',
  openHome: 'Home',
  openPlanner: 'Day Planner',
  openInbox: 'Inbox',
  newFile: 'New File',
  newCanvas: 'New Canvas',
  newBoard: 'New Task Board',
  openFile: 'Open File',
  save: 'Save',
  saveAs: 'Save As',
  export: 'Export',
  openGraph: 'Note Map',
  versionHistory: 'Version History',
  exportAudio: 'Export Audio',
  toggleTypewriterMode: 'Typewriter Mode',
  toggleZenMode: 'Zen Mode',
  openSettings: 'Settings',
  openGuide: 'Help & Guide',
} as const;

export const MORE_TOOLS_LABEL = 'More Tools';

export function inboxLabel(count: number): string {
  return count > 0 ? `Inbox, ${count} to sort` : TOOLBAR_LABELS.openInbox;
}

export function toolbarItems(flags: ToolbarFlags): ToolbarItem[] {
  const item = (id: keyof typeof TOOLBAR_LABELS, icon: IconName, extra: Partial<ToolbarItem> = {}): ToolbarItem => ({
    id,
    label: TOOLBAR_LABELS[id],
    icon,
    affordance: id,
    ...extra,
  });
  let dividers = 0;
  const divider = (): ToolbarItem => ({ id: `divider-${++dividers}`, divider: true });
  const count = Math.max(0, Math.floor(flags.inboxCount));
  const items: (ToolbarItem | null)[] = [
    item('toggleSidebar', 'sidebar'),
    item('openHome', 'home'),
    item('openPlanner', 'planner'),
    item('openInbox', 'inbox', { label: inboxLabel(count), ...(count > 0 ? { badge: count } : {}) }),
    divider(),
    item('newFile', 'newFile'),
    item('newCanvas', 'canvas'),
    item('newBoard', 'board'),
    item('openFile', 'folderOpen'),
    item('save', 'save'),
    item('saveAs', 'saveAs'),
    flags.noteTab ? item('export', 'export') : null,
    divider(),
    item('openGraph', 'network'),
    item('versionHistory', 'history'),
    flags.previewTab
      ? null
      : item('exportAudio', 'headphones', flags.audioExportRunning ? { disabled: true, busy: true } : {}),
    divider(),
    item('toggleTypewriterMode', 'typewriter', { active: flags.typewriterMode }),
    item('toggleZenMode', 'zen'),
    divider(),
    item('openSettings', 'settings'),
    item('openGuide', 'guide'),
  ];
  return items.filter((i): i is ToolbarItem => i !== null);
}
