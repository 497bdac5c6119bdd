// The built-in command table. The frame supplies a handler for every id: the palette, the keys,
// the toolbar and the menus all run a command from here by its id.
import type { Command, CommandContext, RunContext } from './registry';

export interface BuiltinDef {
  id: string;
  label: string;
  when?: CommandContext;
  inPalette?: false;
}

export const BUILTIN_COMMANDS: readonly BuiltinDef[] = [
  { id: 'newFile', label: 'New File' },
  { id: 'save', label: 'Save' },
  { id: 'saveAs', label: 'Save As...' },
  { id: 'openFile', label: 'Open File...' },
  { id: 'importDocument', label: 'Import Document...' },
  { id: 'openFolder', label: 'Add Folder to Library...' },
  { id: 'toggleSidebar', label: 'Toggle Sidebar' },
  { id: 'toggleZenMode', label: 'Toggle Zen Mode' },
  { id: 'focus:start', label: 'Start Focus Session' },
  { id: 'focus:end', label: 'End Focus Session' },
  { id: 'toggleTypewriterMode', label: 'Toggle Typewriter Mode' },
  { id: 'toggleTheme', label: 'Toggle Theme' },
  { id: 'insertDate', label: 'Insert Date', when: 'note' },
  { id: 'insertDateTime', label: 'Insert Date and Time', when: 'note' },
  { id: 'insertTemplate', label: 'Insert Template...', when: 'note' },
  { id: 'insertViewBlock', label: 'Insert View Block', when: 'note' },
  { id: 'insertImage', label: 'Insert Image...', when: 'note' },
  { id: 'exportAudio', label: 'Export Audio...' },
  { id: 'openDailyNote', label: "Open Today's Note" },
  { id: 'versionHistory', label: 'Version History' },
  { id: 'openGraph', label: 'Note Map' },
  { id: 'openSettings', label: 'Settings' },
  { id: 'openGuide', label: 'Help & Guide' },
  { id: 'openAbout', label: 'About' },
  { id: 'newCanvas', label: 'New Canvas' },
  { id: 'newBoard', label: 'New Task Board' },
  { id: 'openStudio', label: 'Open Studio' },
  { id: 'openHealth', label: 'Open Knowledge Health' },
  { id: 'exportCanvasNote', label: 'Export Canvas As Note', when: 'canvas' },
  { id: 'zoomIn', label: 'Zoom In' },
  { id: 'zoomOut', label: 'Zoom Out' },
  { id: 'zoomReset', label: 'Reset Zoom' },
  { id: 'chat:tutorMode', label: 'Tutor Mode Chat', when: 'note' },
  { id: 'ai:grammar', label: 'AI: Fix Grammar & Spelling', when: 'note' },
  { id: 'ai:tighten', label: 'AI: Tighten', when: 'note' },
  { id: 'ai:tone', label: 'AI: Change Tone', when: 'note' },
  { id: 'ai:translate', label: 'AI: Translate', when: 'note' },
  { id: 'ai:summarize', label: 'AI: Summarize', when: 'note' },
  { id: 'ai:title', label: 'AI: Generate Title', when: 'note' },
  { id: 'ai:actions', label: 'AI: Extract Action Items', when: 'note' },
  // Run by keys, the toolbar and menus only.
  { id: 'commandPalette', label: 'Command Palette', inPalette: false },
  { id: 'closeTab', label: 'Close Tab', inPalette: false },
  { id: 'export', label: 'Export', inPalette: false },
  { id: 'toggleChat', label: 'Toggle Assistant', inPalette: false },
  { id: 'searchNotes', label: 'Search Notes', inPalette: false },
  { id: 'openHome', label: 'Home', inPalette: false },
  { id: 'openPlanner', label: 'Day Planner', inPalette: false },
  { id: 'openInbox', label: 'Inbox', inPalette: false },
  { id: 'mode:viewer', label: 'Reader Mode', inPalette: false },
  { id: 'mode:split', label: 'Split Mode', inPalette: false },
  { id: 'mode:editor', label: 'Source Mode', inPalette: false },
  { id: 'mode:visual', label: 'Visual Mode', inPalette: false },
  { id: 'mode:board', label: 'Board Mode', inPalette: false },
];

// Ids of earlier versions that saved palettes or links may still use.
const LEGACY_IDS: Record<string, string> = { openStudy: 'openStudio', openKnowledgeHealth: 'openHealth' };

export function canonicalCommandId(id: string): string {
  return LEGACY_IDS[id] ?? id;
}

// Shortcut ids that differ from the command they run; every other shortcut id is a command id.
const SHORTCUT_RENAMES: Record<string, string> = {
  zen: 'toggleZenMode',
  typewriter: 'toggleTypewriterMode',
  settings: 'openSettings',
  about: 'openAbout',
  focusStartOrPark: 'focus:start',
};

/** The command a global shortcut of the shortcut table runs. */
export function shortcutCommand(shortcutId: string): string {
  return SHORTCUT_RENAMES[shortcutId] ?? shortcutId;
}

/** The command a reserved zoom key runs. */
export function zoomCommand(step: 1 | -1 | 0): string {
  return step === 1 ? 'zoomIn' : step === -1 ? 'zoomOut' : 'zoomReset';
}

export type Handler = (context?: RunContext) => unknown;
export type Handlers = Partial<Record<string, Handler>>;

/** Every built-in command with its handler; a command without one is a fault of the frame. */
export function builtinCommands(handlers: Handlers): Command[] {
  return BUILTIN_COMMANDS.map((def) => {
    const handler = handlers[def.id];
    if (!handler) throw new Error(`No handler for builtin command "${def.id}"`);
    return { id: def.id, title: def.label, when: def.when, inPalette: def.inPalette, run: handler };
  });
}
