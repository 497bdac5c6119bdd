// Keyboard chords: parsing, display, the shortcut table with user overrides, matching and
// conflicts. Pure: overrides come in as a value; the store side lives in overrides.ts.

export interface Chord {
  mod: boolean; // Ctrl, or Cmd on a Mac
  shift: boolean;
  alt: boolean;
  key: string;
}

export type Overrides = Record<string, Chord | null>;

export type ShortcutGroup = 'File' | 'Navigation' | 'View' | 'Modes' | 'Focus';
export const GROUP_ORDER: readonly ShortcutGroup[] = ['File', 'Navigation', 'View', 'Modes', 'Focus'];

export interface ShortcutDef {
  id: string;
  title: string;
  group: ShortcutGroup;
  chord: string;
  aliases?: readonly string[];
}

export const SHORTCUTS: readonly ShortcutDef[] = [
  { id: 'commandPalette', title: 'Command Palette', group: 'Navigation', chord: 'Mod+K', aliases: ['Mod+P'] },
  { id: 'newFile', title: 'New Note', group: 'File', chord: 'Mod+N' },
  { id: 'openFile', title: 'Open File', group: 'File', chord: 'Mod+O' },
  { id: 'openFolder', title: 'Open Folder', group: 'File', chord: 'Mod+Shift+O' },
  { id: 'save', title: 'Save', group: 'File', chord: 'Mod+S' },
  { id: 'saveAs', title: 'Save As', group: 'File', chord: 'Mod+Shift+S' },
  { id: 'closeTab', title: 'Close Tab', group: 'File', chord: 'Mod+W' },
  { id: 'export', title: 'Export', group: 'File', chord: 'Mod+E' },
  { id: 'toggleSidebar', title: 'Toggle Sidebar', group: 'View', chord: 'Mod+B' },
  { id: 'toggleChat', title: 'Toggle Assistant', group: 'View', chord: 'Mod+J' },
  { id: 'zen', title: 'Zen Mode', group: 'View', chord: 'Mod+Shift+D' },
  { id: 'typewriter', title: 'Typewriter Mode', group: 'View', chord: 'Mod+Shift+T' },
  { id: 'settings', title: 'Settings', group: 'Navigation', chord: 'Mod+,' },
  { id: 'about', title: 'About', group: 'Navigation', chord: 'Mod+Shift+A' },
  { id: 'searchNotes', title: 'Search Notes', group: 'Navigation', chord: 'Mod+Shift+E' },
  { id: 'focusStartOrPark', title: 'Focus Session / Park Thought', group: 'Focus', chord: 'Mod+Shift+F' },
  { id: 'mode:viewer', title: 'Reader Mode', group: 'Modes', chord: 'Mod+1' },
  { id: 'mode:split', title: 'Split Mode', group: 'Modes', chord: 'Mod+2' },
  { id: 'mode:editor', title: 'Source Mode', group: 'Modes', chord: 'Mod+3' },
  { id: 'mode:visual', title: 'Visual Mode', group: 'Modes', chord: 'Mod+4' },
  { id: 'mode:board', title: 'Board Mode', group: 'Modes', chord: 'Mod+5' },
];

export interface ReservedDef {
  chord: string;
  label: string;
  keyOnly?: boolean; // matches on the key whatever modifiers are held
}

export const RESERVED: readonly ReservedDef[] = [
  { chord: 'Mod+F', label: 'Find in editor' },
  { chord: 'Mod+]', label: 'Indent list item' },
  { chord: 'Mod+[', label: 'Outdent list item' },
  { chord: 'Alt+ArrowUp', label: 'Move list item up' },
  { chord: 'Alt+ArrowDown', label: 'Move list item down' },
  { chord: 'Mod+Z', label: 'Undo' },
  { chord: 'Mod+Shift+Z', label: 'Redo' },
  { chord: 'Mod+Y', label: 'Redo' },
  { chord: 'Mod+=', label: 'Zoom in' },
  { chord: 'Mod+-', label: 'Zoom out' },
  { chord: 'Mod+0', label: 'Reset zoom' },
  { chord: 'Mod+Q', label: 'Quit (system)' },
  { chord: 'Escape', label: 'Exit Zen / close', keyOnly: true },
  { chord: 'F1', label: 'Open Help', keyOnly: true },
];

export function normaliseKey(key: string): string {
  const k = key.toLowerCase();
  return k === ' ' || k === 'spacebar' ? 'space' : k;
}

const MOD_NAMES = new Set(['mod', 'ctrl', 'control', 'cmd', 'meta']);
const ALT_NAMES = new Set(['alt', 'option', 'opt']);

export function parseChord(text: string): Chord | null {
  if (text === '') return null;
  const chord: Chord = { mod: false, shift: false, alt: false, key: '' };
  const parts = text
    .split('+')
    .map((p) => p.trim())
    .filter((p) => p !== '');
  for (const part of parts) {
    const lower = part.toLowerCase();
    if (MOD_NAMES.has(lower)) chord.mod = true;
    else if (lower === 'shift') chord.shift = true;
    else if (ALT_NAMES.has(lower)) chord.alt = true;
    else chord.key = normaliseKey(part);
  }
  if (chord.key === '') {
    if (text.endsWith('+')) chord.key = '+';
    else return null;
  }
  return chord;
}

export interface KeyLike {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
}

export function chordFromEvent(e: KeyLike): Chord {
  return { mod: e.ctrlKey || e.metaKey, shift: e.shiftKey, alt: e.altKey, key: normaliseKey(e.key) };
}

export function chordsEqual(a: Chord, b: Chord): boolean {
  return a.mod === b.mod && a.shift === b.shift && a.alt === b.alt && a.key === b.key;
}

const MODIFIER_KEYS = new Set(['shift', 'alt', 'control', 'meta', 'mod']);

export function isBindable(c: Chord): boolean {
  return c.mod && c.key !== '' && !MODIFIER_KEYS.has(c.key);
}

export function isMacPlatform(platform: string): boolean {
  return /mac|iphone|ipad|ipod/i.test(platform);
}

function displayKey(key: string): string {
  if (key === 'space') return 'Space';
  if (key.length === 1) return key.toUpperCase();
  if (/^f\d{1,2}$/.test(key)) return key.toUpperCase();
  if (key.startsWith('arrow')) return 'Arrow' + key.charAt(5).toUpperCase() + key.slice(6);
  return key.charAt(0).toUpperCase() + key.slice(1);
}

export function formatChord(c: Chord, platform: string): string {
  if (isMacPlatform(platform)) {
    return (c.mod ? '⌘' : '') + (c.shift ? '⇧' : '') + (c.alt ? '⌥' : '') + displayKey(c.key);
  }
  const parts: string[] = [];
  if (c.mod) parts.push('Ctrl');
  if (c.shift) parts.push('Shift');
  if (c.alt) parts.push('Alt');
  parts.push(displayKey(c.key));
  return parts.join('+');
}

function isChord(v: unknown): v is Chord {
  if (typeof v !== 'object' || v === null) return false;
  const c = v as Record<string, unknown>;
  return typeof c.mod === 'boolean' && typeof c.shift === 'boolean' && typeof c.alt === 'boolean' && typeof c.key === 'string';
}

// Unusable entries are dropped one by one, so the defaults apply to just those commands.
export function readOverrides(raw: unknown): Overrides {
  const out: Overrides = {};
  if (typeof raw !== 'object' || raw === null || Array.isArray(raw)) return out;
  for (const [id, value] of Object.entries(raw as Record<string, unknown>)) {
    if (value === null) out[id] = null;
    else if (isChord(value)) out[id] = { mod: value.mod, shift: value.shift, alt: value.alt, key: value.key };
  }
  return out;
}

const parsed = (text: string): Chord => parseChord(text)!;

export function effectiveChord(def: ShortcutDef, overrides: Overrides): Chord | null {
  if (Object.prototype.hasOwnProperty.call(overrides, def.id)) return overrides[def.id] ?? null;
  return parsed(def.chord);
}

// Alternatives count only while the command keeps its default binding.
export function countingAliases(def: ShortcutDef, overrides: Overrides): Chord[] {
  if (Object.prototype.hasOwnProperty.call(overrides, def.id)) return [];
  return (def.aliases ?? []).map(parsed);
}

export function matchShortcut(e: KeyLike, overrides: Overrides): string | null {
  if (!e.ctrlKey && !e.metaKey) return null;
  const chord = chordFromEvent(e);
  for (const def of SHORTCUTS) {
    const eff = effectiveChord(def, overrides);
    if (eff && chordsEqual(eff, chord)) return def.id;
    if (countingAliases(def, overrides).some((a) => chordsEqual(a, chord))) return def.id;
  }
  return null;
}

export interface Conflict {
  kind: 'command' | 'reserved';
  label: string;
}

function reservedMatches(r: ReservedDef, chord: Chord): boolean {
  const rc = parsed(r.chord);
  return r.keyOnly ? rc.key === chord.key : chordsEqual(rc, chord);
}

export function conflictsOf(chord: Chord, exceptCommandId: string | null, overrides: Overrides): Conflict[] {
  const out: Conflict[] = [];
  for (const def of SHORTCUTS) {
    if (def.id === exceptCommandId) continue;
    const eff = effectiveChord(def, overrides);
    const hit = (eff && chordsEqual(eff, chord)) || countingAliases(def, overrides).some((a) => chordsEqual(a, chord));
    if (hit) out.push({ kind: 'command', label: def.title });
  }
  for (const r of RESERVED) if (reservedMatches(r, chord)) out.push({ kind: 'reserved', label: r.label });
  return out;
}

export interface ShortcutRow {
  commandId: string;
  title: string;
  group: ShortcutGroup;
  chord: Chord | null;
  isCustom: boolean;
  aliases: Chord[];
  conflicts: Conflict[];
}

export function listShortcuts(overrides: Overrides): ShortcutRow[] {
  return SHORTCUTS.map((def) => {
    const chord = effectiveChord(def, overrides);
    return {
      commandId: def.id,
      title: def.title,
      group: def.group,
      chord,
      isCustom: Object.prototype.hasOwnProperty.call(overrides, def.id),
      aliases: countingAliases(def, overrides),
      conflicts: chord ? conflictsOf(chord, def.id, overrides) : [],
    };
  });
}

export function conflictText(conflicts: readonly Conflict[]): string {
  return conflicts.map((c) => c.label).join(', ');
}

// The rows the editor's search keeps: title or displayed chord ("unbound" when none), any case.
export function filterRows(rows: readonly ShortcutRow[], text: string, platform: string): ShortcutRow[] {
  const q = text.trim().toLowerCase();
  if (q === '') return [...rows];
  return rows.filter(
    (r) => r.title.toLowerCase().includes(q) || (r.chord ? formatChord(r.chord, platform) : 'unbound').toLowerCase().includes(q),
  );
}
