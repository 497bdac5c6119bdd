// What the Explorer decides on its own: names, order, filtering, keyboard moves, menus and the
// texts of new entries. The components only call these.
import type { MenuItem, Point } from '../../features/menus/menu';
import { fileExtension, isConvertibleOnly, isImagePath, isStudioPath, type DirNode } from '../../base/model';
import { syncRelation } from '../../features/sync/folders';

export { fileExtension, isInside, joinPath, lastSegment, parentPath, separatorOf } from '../../base/model';

export type SortOrder = 'name-asc' | 'name-desc' | 'modified-desc' | 'modified-asc';

export const SORT_ORDERS: readonly { value: SortOrder; label: string }[] = [
  { value: 'name-asc', label: 'Name (A to Z)' },
  { value: 'name-desc', label: 'Name (Z to A)' },
  { value: 'modified-desc', label: 'Last Modified (newest first)' },
  { value: 'modified-asc', label: 'Last Modified (oldest first)' },
];
export const DEFAULT_SORT: SortOrder = 'name-asc';

export type FileType = 'all' | 'markdown' | 'pdf' | 'word' | 'spreadsheet' | 'image' | 'text' | 'canvas' | 'other';

export const FILE_TYPES: readonly { value: FileType; label: string; extensions: readonly string[] }[] = [
  { value: 'all', label: 'All', extensions: [] },
  { value: 'markdown', label: 'Markdown', extensions: ['md', 'markdown', 'mdx'] },
  { value: 'pdf', label: 'PDF', extensions: ['pdf'] },
  { value: 'word', label: 'Word', extensions: ['doc', 'docx'] },
  { value: 'spreadsheet', label: 'Spreadsheet', extensions: ['xls', 'xlsx', 'csv'] },
  { value: 'image', label: 'Images', extensions: ['png', 'jpg', 'jpeg', 'gif', 'webp', 'svg', 'bmp'] },
  {
    value: 'text',
    label: 'Text/Code',
    extensions: [
      'txt', 'log', 'json', 'xml', 'yaml', 'yml', 'toml', 'ini', 'conf', 'ts', 'tsx', 'js', 'jsx', 'mjs', 'cjs', 'py',
      'rs', 'go', 'java', 'c', 'cpp', 'h', 'hpp', 'cs', 'rb', 'php', 'sh', 'bash', 'zsh', 'fish', 'sql', 'css', 'scss',
      'less', 'lua', 'r', 'svelte', 'tsv', 'env', 'gitignore', 'dockerfile', 'makefile',
    ],
  },
  { value: 'canvas', label: 'Canvas', extensions: ['canvas'] },
  { value: 'other', label: 'Other', extensions: [] },
];
export const DEFAULT_FILE_TYPE: FileType = 'all';

const KNOWN_EXTENSIONS = new Set(FILE_TYPES.flatMap((t) => t.extensions));


export function matchesFileType(name: string, type: FileType): boolean {
  const ext = fileExtension(name);
  if (type === 'all') return true;
  if (type === 'other') return !KNOWN_EXTENSIONS.has(ext);
  return FILE_TYPES.find((t) => t.value === type)!.extensions.includes(ext);
}

export function parseSortOrder(raw: string | null): SortOrder {
  return SORT_ORDERS.some((o) => o.value === raw) ? (raw as SortOrder) : DEFAULT_SORT;
}

export function parseFileType(raw: string | null): FileType {
  return FILE_TYPES.some((t) => t.value === raw) ? (raw as FileType) : DEFAULT_FILE_TYPE;
}

// "2" before "10", and neither case nor accents split names apart.
const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });

export function sortEntries<T extends Pick<DirNode, 'name' | 'is_dir' | 'mtime_ms'>>(entries: readonly T[], order: SortOrder): T[] {
  const byName = (a: T, b: T) => collator.compare(a.name, b.name);
  const compare = (a: T, b: T): number => {
    if (a.is_dir !== b.is_dir) return a.is_dir ? -1 : 1;
    switch (order) {
      case 'name-asc':
        return byName(a, b);
      case 'name-desc':
        return byName(b, a);
      case 'modified-desc':
        return (b.mtime_ms ?? 0) - (a.mtime_ms ?? 0) || byName(a, b);
      case 'modified-asc':
        return (a.mtime_ms ?? 0) - (b.mtime_ms ?? 0) || byName(a, b);
    }
  };
  return [...entries].sort(compare);
}

export interface ExplorerFilter {
  query: string;
  type: FileType;
  studioOnly: boolean;
}

export const NO_FILTER: ExplorerFilter = { query: '', type: 'all', studioOnly: false };

export function filterIsActive(filter: ExplorerFilter): boolean {
  return filter.query.trim() !== '' || filter.type !== 'all' || filter.studioOnly;
}

export function matchesExplorerFilter(node: DirNode, filter: ExplorerFilter): boolean {
  const query = filter.query.trim().toLowerCase();
  if (query === '' && filter.type === 'all' && !filter.studioOnly) return true;
  if (node.is_dir) {
    // An unread folder may hold matches; a read one shows only when something inside matches.
    if (!node.children) return true;
    const inner = { ...filter, studioOnly: false };
    if (query === '' && filter.type === 'all') return true;
    return node.children.some((child) => matchesExplorerFilter(child, inner));
  }
  if (query !== '' && !node.name.toLowerCase().includes(query)) return false;
  if (!matchesFileType(node.name, filter.type)) return false;
  return !filter.studioOnly || isStudioPath(node.name);
}

export const NAME_MESSAGES = {
  separator: 'Names cannot contain / or ..',
  dots: 'Names cannot be only dots.',
  ending: 'Names cannot end with a dot or a space.',
} as const;

export function validateEntryName(name: string): string | null {
  if (name.includes('/') || name.includes('\\') || name.includes('..')) return NAME_MESSAGES.separator;
  if (/^\.+$/.test(name)) return NAME_MESSAGES.dots;
  if (name.endsWith('.') || name.endsWith(' ')) return NAME_MESSAGES.ending;
  return null;
}


/** A right-click in a name field opens the web view's own menu; leaving for it must not cancel. */
export const RIGHT_CLICK_GRACE_MS = 1000;

/** Scans of fewer notes finish too fast for a status line to be more than a flicker. */
export const SCAN_NOTICE_MIN_NOTES = 50;

/** The refresh button stays spinning (and disabled) this long, so a double click reloads once. */
export const REFRESH_SPIN_MS = 600;

/** One context menu for the whole sidebar: a tree or a header asks the frame to show it. */
export interface MenuRequest {
  items: MenuItem[];
  at: Point;
  label: string;
  onselect: (id: string) => void;
}

export type CreateKind = 'file' | 'dir' | 'canvas' | 'board';

export const CANVAS_TEMPLATE = '{"nodes":[],"edges":[]}\n';
export const BOARD_TEMPLATE = ['---', 'kanban: true', '---', '', '# Board', '', '## To Do', '', '## Doing', '', '## Done', ''].join('\n');

/** The file name a new entry gets: canvases and boards carry their extension. */
export function entryFileName(kind: CreateKind, name: string): string {
  if (kind === 'canvas' && !name.toLowerCase().endsWith('.canvas')) return `${name}.canvas`;
  if (kind === 'board' && !name.toLowerCase().endsWith('.md')) return `${name}.md`;
  return name;
}

/** The n-th name tried when pasting: the name itself, then "(Copy)", "(Copy 2)", … before the extension. */
export function pasteName(name: string, attempt: number): string {
  if (attempt === 0) return name;
  const dot = name.lastIndexOf('.');
  const base = dot >= 0 ? name.slice(0, dot) : name;
  const ext = dot >= 0 ? name.slice(dot) : '';
  return attempt === 1 ? `${base} (Copy)${ext}` : `${base} (Copy ${attempt})${ext}`;
}

export interface TreeRow {
  path: string;
  level: number;
  isDir: boolean;
  expanded: boolean;
  parent: string;
}

export type TreeKeyAction = { kind: 'focus' | 'expand' | 'collapse' | 'activate' | 'rename'; path: string };

export function treeKeyAction(key: string, rows: readonly TreeRow[], focused: string | null): TreeKeyAction | null {
  if (rows.length === 0) return null;
  const at = rows.findIndex((r) => r.path === focused);
  const focus = (i: number): TreeKeyAction => ({ kind: 'focus', path: rows[i]!.path });
  if (at < 0) {
    return ['ArrowDown', 'ArrowUp', 'Home', 'End', 'ArrowLeft', 'ArrowRight'].includes(key) ? focus(0) : null;
  }
  const row = rows[at]!;
  switch (key) {
    case 'ArrowDown':
      return focus(Math.min(at + 1, rows.length - 1));
    case 'ArrowUp':
      return focus(Math.max(at - 1, 0));
    case 'Home':
      return focus(0);
    case 'End':
      return focus(rows.length - 1);
    case 'ArrowRight':
      if (!row.isDir) return null;
      if (!row.expanded) return { kind: 'expand', path: row.path };
      return rows[at + 1]?.parent === row.path ? focus(at + 1) : null;
    case 'ArrowLeft': {
      if (row.isDir && row.expanded) return { kind: 'collapse', path: row.path };
      const parent = rows.findIndex((r) => r.path === row.parent);
      return parent >= 0 ? focus(parent) : null;
    }
    case 'Enter':
    case ' ':
      return { kind: 'activate', path: row.path };
    case 'F2':
      return { kind: 'rename', path: row.path };
    default:
      return null;
  }
}

/** The visible rows of a tree in display order, as the keyboard walks them. */
export function flattenRows(
  nodes: readonly DirNode[],
  expanded: ReadonlySet<string>,
  filter: ExplorerFilter,
  order: SortOrder,
  parent = '',
  level = 0,
): TreeRow[] {
  const rows: TreeRow[] = [];
  for (const node of sortEntries(nodes.filter((n) => matchesExplorerFilter(n, filter)), order)) {
    const open = node.is_dir && expanded.has(node.path);
    rows.push({ path: node.path, level, isDir: node.is_dir, expanded: open, parent });
    if (open && node.children) rows.push(...flattenRows(node.children, expanded, filter, order, node.path, level + 1));
  }
  return rows;
}

export type EntryKind = 'dir' | 'markdown' | 'canvas' | 'document' | 'other';

export function entryKind(node: Pick<DirNode, 'name' | 'is_dir'>): EntryKind {
  if (node.is_dir) return 'dir';
  const ext = fileExtension(node.name);
  if (ext === 'md' || ext === 'markdown') return 'markdown';
  if (ext === 'canvas') return 'canvas';
  if (isConvertibleOnly(node.name)) return 'document';
  return 'other';
}

/** Folders, notes, images and Studio documents can be dragged onto drop targets. */
export function isDraggableEntry(node: Pick<DirNode, 'name' | 'is_dir'>): boolean {
  return node.is_dir || isStudioPath(node.name) || isImagePath(node.name);
}

const divider = (id: string): MenuItem => ({ id, divider: true });

/** What the Explorer knows about sync: whether the account is signed in and its folders. */
export interface ExplorerSync {
  signedIn: boolean;
  rootPaths: readonly string[];
}
export const SIGN_IN_TO_SYNC_HINT = 'Sign in to sync (Settings > Sync)';
export const SYNCED_BADGE_TITLE = 'This folder syncs to your account';

/** The sync entry of a folder's menu and the divider after it; none without sync. */
function syncMenuItems(path: string, sync: ExplorerSync | undefined, isRoot: boolean): MenuItem[] {
  if (!sync) return [];
  const relation = syncRelation(path, sync.rootPaths);
  const entry: MenuItem =
    relation === 'root'
      ? { id: 'sync-remove', label: 'Remove from Sync', danger: true }
      : relation === 'inside' && !isRoot
        ? { id: 'sync-inside', label: 'Synced via parent folder', disabled: true }
        : { id: 'sync-add', label: 'Add to Sync', disabled: !sync.signedIn, hint: sync.signedIn ? undefined : SIGN_IN_TO_SYNC_HINT };
  return [entry, divider('ds')];
}

export function rootMenuItems(path = '', sync?: ExplorerSync): MenuItem[] {
  return [
    ...syncMenuItems(path, sync, true),
    { id: 'new-file', label: 'New File' },
    { id: 'new-dir', label: 'New Folder' },
    { id: 'new-canvas', label: 'New Canvas' },
    { id: 'new-board', label: 'New Task Board' },
    divider('d1'),
    { id: 'remove-folder', label: 'Remove from Library' },
  ];
}

export function entryMenuItems(
  node: Pick<DirNode, 'name' | 'is_dir'> & { path?: string },
  options: { favorite: boolean; canPaste: boolean; sync?: ExplorerSync },
): MenuItem[] {
  const rename = { id: 'rename', label: 'Rename' };
  const remove = { id: 'delete', label: 'Delete', danger: true };
  switch (entryKind(node)) {
    case 'dir':
      return [
        ...syncMenuItems(node.path ?? '', options.sync, false),
        { id: 'new-file', label: 'New File' },
        { id: 'new-dir', label: 'New Folder' },
        { id: 'new-canvas', label: 'New Canvas' },
        ...(options.canPaste ? [{ id: 'paste', label: 'Paste' }] : []),
        divider('d1'),
        rename,
        remove,
      ];
    case 'markdown':
      return [
        { id: 'open', label: 'Open' },
        { id: 'favorite', label: options.favorite ? 'Remove from Favorites' : 'Add to Favorites' },
        { id: 'copy', label: 'Copy' },
        divider('d1'),
        rename,
        remove,
      ];
    case 'document':
      return [{ id: 'convert', label: 'Open Document' }];
    case 'canvas':
      return [{ id: 'open', label: 'Open' }, divider('d1'), rename, { id: 'delete', label: 'Delete' }];
    default:
      return [{ id: 'open', label: 'Open' }, divider('d1'), rename, { id: 'delete', label: 'Delete' }];
  }
}


export interface OutlineEntry {
  level: number;
  text: string;
  /** One-based. */
  line: number;
}

const HEADING = /^(#{1,6})\s+(.+)$/;

function headingText(raw: string): string {
  return raw
    .replace(/!?\[([^\]]*)\]\([^)]*\)/g, '$1')
    .replace(/\\(.)|[*_~`]/g, (_m, escaped: string | undefined) => escaped ?? '')
    .trim();
}

export function outlineEntries(text: string): OutlineEntry[] {
  const entries: OutlineEntry[] = [];
  text.split('\n').forEach((line, i) => {
    const m = HEADING.exec(line.replace(/\r$/, ''));
    if (m) entries.push({ level: (m[1] ?? '').length, text: headingText(m[2] ?? ''), line: i + 1 });
  });
  return entries;
}

export const TAB_WIDTH_PX = 66;
export const TAB_STRIP_PADDING_PX = 6;
export const MORE_BUTTON_PX = 32;

/** Which tabs fit in the strip; the rest go to "More views", with the active tab always shown. */
export function tabLayout<T extends { id: string }>(panels: readonly T[], activeId: string | null, width: number): { shown: T[]; overflow: T[] } {
  if (width <= 0 || panels.length * TAB_WIDTH_PX <= width - TAB_STRIP_PADDING_PX) return { shown: [...panels], overflow: [] };
  const room = Math.max(1, Math.floor((width - TAB_STRIP_PADDING_PX - MORE_BUTTON_PX) / TAB_WIDTH_PX));
  const active = panels.find((p) => p.id === activeId);
  const ordered = active ? [active, ...panels.filter((p) => p !== active)] : [...panels];
  const shown = ordered.slice(0, room);
  return { shown, overflow: panels.filter((p) => !shown.includes(p)) };
}
