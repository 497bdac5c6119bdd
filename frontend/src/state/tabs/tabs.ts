// The tab record, its stored form and the list operations the root runs on it. Pure: the root
// holds the list (in display order) and stores it after every change.
import type { CmState, EditorState, NoteMode, TiptapState } from '../../base/model';
import type { IconName } from './icons';
import { NOTE_MODES, isBoardNote, isMarkdownNote } from './modes';

export type TabKind = 'home' | 'note' | 'canvas' | 'preview' | 'study' | 'studio' | 'view' | 'health' | 'help' | 'planner';
export const TAB_KINDS: readonly TabKind[] = ['home', 'note', 'canvas', 'preview', 'study', 'studio', 'view', 'health', 'help', 'planner'];

export type AidType = 'flashcard' | 'mcq';

export interface Tab {
  id: string;
  /** null for screens and unsaved new notes. */
  path: string | null;
  name: string;
  /** Note text; "" for other kinds. */
  content: string;
  isUnsaved: boolean;
  savedContent: string;
  kind: TabKind;
  mode?: NoteMode;
  pinned?: true;
  deckId?: number;
  aidType?: AidType;
  viewId?: number;
  /** Canvas tabs; never stored. */
  canonicalPath?: string;
}

export const UNTITLED = 'Untitled';

/** Names of the tabs that exist at most once. */
export const SCREEN_TAB_NAMES = {
  home: 'Home',
  studio: 'Studio',
  health: 'Knowledge Health',
  help: 'Help',
  planner: 'Planner',
} as const satisfies Partial<Record<TabKind, string>>;

export function makeTab(
  kind: TabKind,
  name: string,
  fields: Partial<Omit<Tab, 'id' | 'kind' | 'name'>> = {},
): Tab {
  const content = kind === 'note' ? (fields.content ?? '') : '';
  const tab: Tab = {
    id: crypto.randomUUID(),
    path: fields.path ?? null,
    name,
    content,
    isUnsaved: false,
    savedContent: kind === 'note' ? (fields.savedContent ?? content) : '',
    kind,
  };
  if (fields.isUnsaved) tab.isUnsaved = true;
  if (fields.mode) tab.mode = fields.mode;
  if (fields.pinned) tab.pinned = true;
  if (fields.deckId !== undefined) tab.deckId = fields.deckId;
  if (fields.aidType) tab.aidType = fields.aidType;
  if (fields.viewId !== undefined) tab.viewId = fields.viewId;
  if (fields.canonicalPath !== undefined) tab.canonicalPath = fields.canonicalPath;
  return tab;
}

// ---- Stored form ("vellumly-tabs-state") ----

export type StoredTab = Omit<Tab, 'canonicalPath'> & { editorState?: EditorState };

export interface StoredTabsState {
  activeTabId: string | null;
  tabs: StoredTab[];
}

export interface LoadedTabs {
  tabs: Tab[];
  activeTabId: string;
  /** Saved editor positions of note tabs, by tab id. */
  editorStates: Record<string, EditorState>;
  /** Tabs whose last saved text could not be read back. */
  savedUnknown: Set<string>;
}

type Loose = Record<string, unknown>;
const isObject = (v: unknown): v is Loose => typeof v === 'object' && v !== null && !Array.isArray(v);
const isCount = (v: unknown): v is number => typeof v === 'number' && Number.isInteger(v) && v >= 0;
const isNumber = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

function readCm(v: unknown): CmState | null {
  if (!isObject(v) || !isCount(v.anchor) || !isCount(v.head) || !isCount(v.scrollTop)) return null;
  const state: CmState = { anchor: v.anchor, head: v.head, scrollTop: v.scrollTop };
  if (isCount(v.topLine) && isCount(v.topOffset)) {
    state.topLine = v.topLine;
    state.topOffset = v.topOffset;
  }
  return state;
}

function readTiptap(v: unknown): TiptapState | null {
  if (!isObject(v) || !isCount(v.from) || !isCount(v.to) || !isCount(v.scrollTop)) return null;
  return { from: v.from, to: v.to, scrollTop: v.scrollTop };
}

/** The parts of a stored editor state that are sound, or null when none is. */
export function readEditorState(v: unknown): EditorState | null {
  if (!isObject(v)) return null;
  const state: EditorState = {};
  const cm = readCm(v.cm);
  if (cm) state.cm = cm;
  const tiptap = readTiptap(v.tiptap);
  if (tiptap) state.tiptap = tiptap;
  if (isCount(v.previewScrollTop)) state.previewScrollTop = v.previewScrollTop;
  return Object.keys(state).length > 0 ? state : null;
}

function readTab(v: Loose & { id: string }): Tab {
  const kind = TAB_KINDS.includes(v.kind as TabKind) ? (v.kind as TabKind) : 'note';
  const note = kind === 'note';
  const tab: Tab = {
    id: v.id,
    path: typeof v.path === 'string' ? v.path : null,
    name: typeof v.name === 'string' ? v.name : UNTITLED,
    content: note && typeof v.content === 'string' ? v.content : '',
    isUnsaved: note && v.isUnsaved === true,
    savedContent: note && typeof v.savedContent === 'string' ? v.savedContent : '',
    kind,
  };
  if (NOTE_MODES.includes(v.mode as NoteMode)) tab.mode = v.mode as NoteMode;
  if (v.pinned === true) tab.pinned = true;
  if (isNumber(v.deckId)) tab.deckId = v.deckId;
  if (v.aidType === 'flashcard' || v.aidType === 'mcq') tab.aidType = v.aidType;
  if (isNumber(v.viewId)) tab.viewId = v.viewId;
  return tab;
}

/** Reads the stored tabs; null (nothing to restore) for a missing, unreadable or empty value. */
export function loadTabsState(raw: string | null): LoadedTabs | null {
  return readTabsState(parseStored(raw));
}

/** A stored JSON value, or null when missing or unreadable. */
export function parseStored(raw: string | null): unknown {
  if (raw === null) return null;
  try {
    return JSON.parse(raw);
  } catch {
    return null;
  }
}

/** The stored tabs from the parsed stored form. */
export function readTabsState(parsed: unknown): LoadedTabs | null {
  if (!isObject(parsed) || !Array.isArray(parsed.tabs)) return null;
  const tabs: Tab[] = [];
  const editorStates: Record<string, EditorState> = {};
  const savedUnknown = new Set<string>();
  const seen = new Set<string>();
  for (const entry of parsed.tabs) {
    if (!isObject(entry) || typeof entry.id !== 'string') continue;
    // Two tabs with one id would make every operation by id hit the wrong tab.
    if (seen.has(entry.id)) continue;
    seen.add(entry.id);
    const tab = readTab(entry as Loose & { id: string });
    tabs.push(tab);
    if (tab.kind === 'note') {
      const state = readEditorState(entry.editorState);
      if (state) editorStates[tab.id] = state;
      if (entry.savedUnknown === true) savedUnknown.add(tab.id);
    }
  }
  if (tabs.length === 0) return null;
  const active = parsed.activeTabId;
  const activeTabId = typeof active === 'string' && seen.has(active) ? active : tabs[0]!.id;
  return { tabs, activeTabId, editorStates, savedUnknown };
}

type EditorStates = ReadonlyMap<string, EditorState> | Readonly<Record<string, EditorState | undefined>>;

function stateOf(states: EditorStates, id: string): EditorState | undefined {
  return states instanceof Map ? states.get(id) : (states as Readonly<Record<string, EditorState | undefined>>)[id];
}

/** The stored form: screens keep no text and no mode; note tabs carry their editor state. */
export function serializeTabsState(tabs: readonly Tab[], activeTabId: string | null, editorStates: EditorStates): string {
  return JSON.stringify(storedTabsState(tabs, activeTabId, editorStates));
}

export function storedTabsState(tabs: readonly Tab[], activeTabId: string | null, editorStates: EditorStates): StoredTabsState {
  const stored: StoredTab[] = tabs.map((tab) => {
    const { canonicalPath: _dropped, ...rest } = tab;
    if (tab.kind !== 'note') {
      const { mode: _mode, ...screen } = rest;
      return { ...screen, content: '', savedContent: '', isUnsaved: false };
    }
    const state = stateOf(editorStates, tab.id);
    return state ? { ...rest, editorState: state } : rest;
  });
  return { activeTabId, tabs: stored };
}

// ---- Order, pinning and dragging ----

interface Orderable {
  kind: string;
  pinned?: boolean;
}

const leadingHome = (tabs: readonly Orderable[]) => tabs[0]?.kind === 'home' && !tabs[0].pinned;

/** Start-up order: the Home tab first, then the pinned tabs, then the others, each in stored order. */
export function normaliseTabs<T extends Orderable>(tabs: readonly T[]): T[] {
  const home = tabs.find((t) => t.kind === 'home');
  const rest = tabs.filter((t) => t !== home);
  return [...(home ? [home] : []), ...rest.filter((t) => t.pinned), ...rest.filter((t) => !t.pinned)];
}

/** The tab bar's order: a leading Home tab stays first, and pinned tabs come before the others. */
export function displayOrder<T extends Orderable>(tabs: readonly T[]): T[] {
  const lead = leadingHome(tabs) ? 1 : 0;
  const rest = tabs.slice(lead);
  return [...tabs.slice(0, lead), ...rest.filter((t) => t.pinned), ...rest.filter((t) => !t.pinned)];
}

// Where the pinned group of `rest` (a list in display order) starts and ends.
function pinnedGroup(rest: readonly Orderable[]): { start: number; end: number } {
  const start = leadingHome(rest) ? 1 : 0;
  return { start, end: start + rest.filter((t) => t.pinned).length };
}

/**
 * Flips the tab's pin and moves it to just after the other pinned tabs (the last pinned tab when
 * pinned, the first unpinned one when unpinned). Returns a new list in display order.
 *
 * The flag is flipped on the tab object itself: the root may hold that object across an await,
 * and an edit written into a replaced copy would be lost.
 */
export function togglePin<T extends Orderable & { id: string }>(tabs: readonly T[], id: string): T[] {
  const ordered = displayOrder(tabs);
  const at = ordered.findIndex((t) => t.id === id);
  if (at < 0) return ordered;
  const rest = ordered.filter((_, i) => i !== at);
  const tab = ordered[at]!;
  if (tab.pinned) delete tab.pinned;
  else (tab as Orderable).pinned = true;
  const { end } = pinnedGroup(rest);
  rest.splice(end, 0, tab);
  return rest;
}

/**
 * Moves the tab at display index `fromIndex` towards `toIndex`, kept inside its own group: a
 * pinned tab among the pinned ones, an unpinned one after them. Returns the list in display order.
 */
export function reorder<T extends Orderable>(tabs: readonly T[], fromIndex: number, toIndex: number): T[] {
  const ordered = displayOrder(tabs);
  if (!Number.isInteger(fromIndex) || fromIndex < 0 || fromIndex >= ordered.length) return ordered;
  const moving = ordered[fromIndex]!;
  const rest = ordered.filter((_, i) => i !== fromIndex);
  const { start, end } = pinnedGroup(rest);
  const [low, high] = moving.pinned ? [start, end] : [end, rest.length];
  const target = Number.isFinite(toIndex) ? Math.trunc(toIndex) : high;
  rest.splice(Math.min(high, Math.max(low, target)), 0, moving);
  return rest;
}

// The names the workspace root calls them by.
export { togglePin as togglePinned, reorder as reorderTabs };

// ---- What the tab bar and the switcher show ----

/** One tab as the tab bar and the switcher see it. */
export interface TabView {
  id: string;
  name: string;
  isUnsaved: boolean;
  kind: TabKind;
  aidType?: AidType;
  pinned?: boolean;
  board: boolean;
  inbox: boolean;
  /** The tab's buffer has changes waiting for review. */
  pending: boolean;
}

export function isInboxPath(path: string | null): boolean {
  if (path === null) return false;
  const p = path.replace(/\\/g, '/').toLowerCase();
  return p === 'inbox/inbox.md' || p.endsWith('/inbox/inbox.md');
}

/** Whether two tab strips would look the same (the strip is not redrawn, nor measured, for a keystroke). */
export function sameTabViews(a: readonly TabView[], b: readonly TabView[]): boolean {
  if (a.length !== b.length) return false;
  return a.every((view, i) => {
    const other = b[i] as TabView;
    const keys = new Set([...Object.keys(view), ...Object.keys(other)]) as Set<keyof TabView>;
    return [...keys].every((k) => view[k] === other[k]);
  });
}

export function tabView(tab: Tab, pending = false): TabView {
  const note = tab.kind === 'note';
  const view: TabView = {
    id: tab.id,
    name: tab.name,
    isUnsaved: tab.isUnsaved,
    kind: tab.kind,
    board: note && isMarkdownNote(tab.path) && isBoardNote(tab.path, tab.content),
    inbox: note && isInboxPath(tab.path),
    pending,
  };
  if (tab.aidType) view.aidType = tab.aidType;
  if (tab.pinned) view.pinned = true;
  return view;
}

/** Name prefixes of Studio output notes, with the icon of the generator that wrote them. */
export const STUDIO_OUTPUT_PREFIXES: readonly { prefix: string; icon: IconName }[] = [
  { prefix: 'Study Guide - ', icon: 'book' },
  { prefix: 'FAQ - ', icon: 'help' },
  { prefix: 'Briefing Doc - ', icon: 'briefcase' },
  { prefix: 'Mind Map - ', icon: 'network' },
  { prefix: 'Blog Post - ', icon: 'pen' },
  { prefix: 'Business Plan - ', icon: 'chart' },
  { prefix: 'Character Guide - ', icon: 'user' },
  { prefix: 'Audio Overview - ', icon: 'headphones' },
  { prefix: 'Action Plan - ', icon: 'target' },
  { prefix: 'Key Takeaways - ', icon: 'star' },
  { prefix: 'Cheat Sheet - ', icon: 'clipboard' },
  { prefix: 'Revision Plan - ', icon: 'planner' },
  { prefix: 'Practice Exam - ', icon: 'graduation' },
  { prefix: 'Presentation Outline - ', icon: 'presentation' },
  { prefix: 'Decision Memo - ', icon: 'scale' },
  { prefix: 'Claims and Evidence - ', icon: 'quote' },
  { prefix: 'Knowledge Gaps - ', icon: 'search' },
  { prefix: 'Meeting Summary - ', icon: 'users' },
  { prefix: 'Timeline - ', icon: 'clock' },
  { prefix: 'Glossary - ', icon: 'list' },
  { prefix: 'Explainer - ', icon: 'lightbulb' },
  { prefix: 'Debate - ', icon: 'messages' },
  { prefix: 'Research Questions - ', icon: 'flask' },
  { prefix: 'Follow-up Email - ', icon: 'mail' },
  { prefix: 'PRD - ', icon: 'document' },
  { prefix: 'Lesson Plan - ', icon: 'school' },
  { prefix: 'Comparison Table - ', icon: 'table' },
  { prefix: 'Podcast Script - ', icon: 'mic' },
];

const KIND_ICONS: Partial<Record<TabKind, IconName>> = {
  studio: 'sparkles',
  health: 'health',
  home: 'home',
  planner: 'planner',
  help: 'help',
  view: 'view',
  canvas: 'canvas',
};

/** The tab's type icon; notes other than boards, the inbox and Studio output have none. */
export function tabIcon(tab: Pick<TabView, 'kind' | 'aidType' | 'board' | 'inbox' | 'name'>): IconName | null {
  if (tab.kind === 'study') return tab.aidType === 'mcq' ? 'mcq' : 'flashcard';
  const icon = KIND_ICONS[tab.kind];
  if (icon) return icon;
  if (tab.kind !== 'note') return null;
  if (tab.board) return 'board';
  if (tab.inbox) return 'inbox';
  return STUDIO_OUTPUT_PREFIXES.find((p) => tab.name.startsWith(p.prefix))?.icon ?? null;
}

export function tabTitle(tab: Pick<TabView, 'name' | 'isUnsaved'>): string {
  return tab.isUnsaved ? `${tab.name} (unsaved changes)` : tab.name;
}

/** The switcher's size until it has been measured. */
export const SWITCHER_INITIAL_SIZE = { w: 260, h: 200 };
/** The switcher opens this far below the "All open tabs" button... */
export const SWITCHER_GAP_PX = 4;
/** ...with its left edge this far left of the button's right edge. */
export const SWITCHER_LEFT_OFFSET_PX = 260;

/** Tabs whose name (or "Untitled" for an empty one) contains the query, ignoring case. */
export function filterTabs<T extends { name: string }>(tabs: readonly T[], query: string): T[] {
  const needle = query.toLowerCase();
  return tabs.filter((t) => (t.name || UNTITLED).toLowerCase().includes(needle));
}

// ---- Dragging in the tab bar ----

/** Where a dragged tab would land: the number of other tabs whose centre is at or left of x. */
export function dropIndex(otherCentres: readonly number[], x: number): number {
  return otherCentres.filter((c) => c <= x).length;
}

/**
 * The display position the drop indicator stands before (`count` meaning after the last tab):
 * the other tabs close up behind the dragged one, so moving right lands one further on.
 */
export function dropIndicatorAt(fromIndex: number, toIndex: number, count: number): number {
  return Math.min(count, toIndex < fromIndex ? toIndex : toIndex + 1);
}
