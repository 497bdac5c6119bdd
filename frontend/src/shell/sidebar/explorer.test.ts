import { describe, expect, it } from 'vitest';
import type { DirNode } from '../../state/workspace/api';
import {
  entryFileName,
  entryMenuItems,
  fileExtension,
  flattenRows,
  matchesExplorerFilter,
  NO_FILTER,
  outlineEntries,
  pasteName,
  rootMenuItems,
  SIGN_IN_TO_SYNC_HINT,
  sortEntries,
  tabLayout,
  treeKeyAction,
  validateEntryName,
  type ExplorerFilter,
  type TreeRow,
} from './explorer';

const f = (name: string, mtime_ms?: number): DirNode => ({ name, path: `/l/${name}`, is_dir: false, mtime_ms });
const d = (name: string, children: DirNode[] | null = null, mtime_ms?: number): DirNode => ({ name, path: `/l/${name}`, is_dir: true, children, mtime_ms });

describe('validateEntryName', () => {
  it.each([
    ['a/b', 'Names cannot contain / or ..'],
    ['a\\b', 'Names cannot contain / or ..'],
    ['..', 'Names cannot contain / or ..'],
    ['....', 'Names cannot contain / or ..'],
    ['.', 'Names cannot be only dots.'],
    ['name.', 'Names cannot end with a dot or a space.'],
    ['name ', 'Names cannot end with a dot or a space.'],
    ['.gitignore', null],
    ['Plan v1.2.md', null],
  ])('%j', (name, message) => {
    expect(validateEntryName(name)).toBe(message);
  });
});

describe('sortEntries', () => {
  const names = (list: DirNode[]) => list.map((n) => n.name);
  it.each([
    ['name-asc', ['Zeta', 'Éclair.md', 'note 2.md', 'Note 10.md']],
    ['name-desc', ['Zeta', 'Note 10.md', 'note 2.md', 'Éclair.md']],
    ['modified-desc', ['Zeta', 'Éclair.md', 'note 2.md', 'Note 10.md']],
    ['modified-asc', ['Zeta', 'note 2.md', 'Note 10.md', 'Éclair.md']],
  ] as const)('%s: folders first, numbers and case read as people read them', (order, expected) => {
    const entries = [f('Note 10.md', 5), f('note 2.md', 5), d('Zeta', null, 1), f('Éclair.md', 9)];
    expect(names(sortEntries(entries, order))).toEqual(expected);
  });

  it('counts a missing time as 0', () => {
    expect(names(sortEntries([f('b.md', 3), f('a.md')], 'modified-asc'))).toEqual(['a.md', 'b.md']);
  });
});

describe('matchesExplorerFilter', () => {
  const filter = (more: Partial<ExplorerFilter>): ExplorerFilter => ({ ...NO_FILTER, ...more });
  const unread = d('Unread');
  const noMatch = d('Other', [f('notes.txt'), d('Deep', [f('x.md')])]);
  const deepMatch = d('Deep', [d('Plans', [f('Big PLAN.md')])]);

  it.each([
    ['an unread folder may hold matches', unread, filter({ query: 'plan', type: 'markdown' }), true],
    ['a read folder without a match is hidden', noMatch, filter({ query: 'plan', type: 'markdown' }), false],
    ['a match anywhere below keeps a folder', deepMatch, filter({ query: 'plan', type: 'markdown' }), true],
    ['the query ignores case', f('Big PLAN.md'), filter({ query: '  plan ' }), true],
    ['the type must match too', f('plan.pdf'), filter({ query: 'plan', type: 'markdown' }), false],
    ['"other" is every unknown extension', f('archive.zip'), filter({ type: 'other' }), true],
    ['"other" leaves known ones out', f('a.PNG'), filter({ type: 'other' }), false],
    ['a name with only a leading dot has no extension', f('.env'), filter({ type: 'text' }), false],
    ['Text/Code knows dot-files by their extension', f('x.gitignore'), filter({ type: 'text' }), true],
    ['Studio mode keeps convertible documents', f('deck.pptx'), filter({ studioOnly: true }), true],
    ['Studio mode drops images', f('a.png'), filter({ studioOnly: true }), false],
    ['folders are judged without Studio mode', d('Pics', [f('a.png')]), filter({ studioOnly: true }), true],
    ['no filter shows everything', f('anything'), NO_FILTER, true],
  ])('%s', (_what, node, flt, expected) => {
    expect(matchesExplorerFilter(node, flt)).toBe(expected);
  });

  it('reads extensions after the last dot only', () => {
    expect([fileExtension('a.b.MD'), fileExtension('.env'), fileExtension('README')]).toEqual(['md', '', '']);
  });
});

describe('treeKeyAction', () => {
  const tree = [d('A', [f('A/one.md'), d('A/Sub', [f('A/Sub/deep.md')])]), d('B'), f('c.md')];
  // A is expanded; A/Sub is not.
  const rows = flattenRows(tree, new Set(['/l/A']), NO_FILTER, 'name-asc');

  it('flattens the visible rows in display order', () => {
    expect(rows.map((r: TreeRow) => [r.path, r.level, r.expanded, r.parent])).toEqual([
      ['/l/A', 0, true, ''],
      ['/l/A/Sub', 1, false, '/l/A'],
      ['/l/A/one.md', 1, false, '/l/A'],
      ['/l/B', 0, false, ''],
      ['/l/c.md', 0, false, ''],
    ]);
  });

  it.each([
    ['ArrowDown', '/l/A', { kind: 'focus', path: '/l/A/Sub' }],
    ['ArrowDown', '/l/c.md', { kind: 'focus', path: '/l/c.md' }],
    ['ArrowUp', '/l/A', { kind: 'focus', path: '/l/A' }],
    ['Home', '/l/B', { kind: 'focus', path: '/l/A' }],
    ['End', '/l/A', { kind: 'focus', path: '/l/c.md' }],
    ['ArrowRight', '/l/A/Sub', { kind: 'expand', path: '/l/A/Sub' }],
    ['ArrowRight', '/l/A', { kind: 'focus', path: '/l/A/Sub' }],
    ['ArrowRight', '/l/c.md', null],
    ['ArrowLeft', '/l/A', { kind: 'collapse', path: '/l/A' }],
    ['ArrowLeft', '/l/A/one.md', { kind: 'focus', path: '/l/A' }],
    ['ArrowLeft', '/l/B', null],
    ['Enter', '/l/B', { kind: 'activate', path: '/l/B' }],
    [' ', '/l/c.md', { kind: 'activate', path: '/l/c.md' }],
    ['F2', '/l/c.md', { kind: 'rename', path: '/l/c.md' }],
    ['ArrowDown', '/l/gone.md', { kind: 'focus', path: '/l/A' }],
    ['x', '/l/A', null],
  ])('%j on %s', (key, focused, expected) => {
    expect(treeKeyAction(key, rows, focused)).toEqual(expected);
  });

  it('an expanded folder without visible children keeps the focus', () => {
    const empty = flattenRows([d('E', []), f('z.md')], new Set(['/l/E']), NO_FILTER, 'name-asc');
    expect(treeKeyAction('ArrowRight', empty, '/l/E')).toBeNull();
  });
});

describe('new entries and pasting', () => {
  it.each([
    ['canvas', 'Ideas', 'Ideas.canvas'],
    ['canvas', 'Map.CANVAS', 'Map.CANVAS'],
    ['board', 'Sprint.MD', 'Sprint.MD'],
    ['board', 'Sprint', 'Sprint.md'],
    ['file', 'notes', 'notes'],
    ['dir', 'Sub.md', 'Sub.md'],
  ] as const)('a %s named %j becomes %j', (kind, name, expected) => {
    expect(entryFileName(kind, name)).toBe(expected);
  });

  it.each([
    ['a.b.md', ['a.b.md', 'a.b (Copy).md', 'a.b (Copy 2).md', 'a.b (Copy 3).md']],
    ['README', ['README', 'README (Copy)', 'README (Copy 2)']],
  ])('pasting %j tries %j', (name, expected) => {
    expect(expected.map((_, i) => pasteName(name, i))).toEqual(expected);
  });
});

describe('entry menus', () => {
  const labels = (node: DirNode, options = { favorite: false, canPaste: false }) =>
    entryMenuItems(node, options).map((i) => (i.divider ? '-' : `${i.label}${i.danger ? '!' : ''}`));
  it.each([
    [d('F'), { favorite: false, canPaste: true }, ['New File', 'New Folder', 'New Canvas', 'Paste', '-', 'Rename', 'Delete!']],
    [d('F'), { favorite: false, canPaste: false }, ['New File', 'New Folder', 'New Canvas', '-', 'Rename', 'Delete!']],
    [f('n.md'), { favorite: true, canPaste: false }, ['Open', 'Remove from Favorites', 'Copy', '-', 'Rename', 'Delete!']],
    [f('n.markdown'), { favorite: false, canPaste: false }, ['Open', 'Add to Favorites', 'Copy', '-', 'Rename', 'Delete!']],
    [f('b.canvas'), { favorite: false, canPaste: false }, ['Open', '-', 'Rename', 'Delete']],
    [f('r.PDF'), { favorite: false, canPaste: false }, ['Open Document']],
    [f('data.csv'), { favorite: false, canPaste: false }, ['Open Document']],
    [f('a.png'), { favorite: false, canPaste: false }, ['Open', '-', 'Rename', 'Delete']],
  ])('%j', (node, options, expected) => {
    expect(labels(node, options)).toEqual(expected);
  });
});

describe('sync entries of the folder menus', () => {
  // The root was saved with a trailing "/": it is still the same folder.
  const synced = { signedIn: true, rootPaths: ['/l/Synced/'] };
  const first = (items: ReturnType<typeof rootMenuItems>) => {
    const [item, divider] = items;
    expect(divider?.divider).toBe(true);
    return { id: item!.id, label: item!.label, disabled: item!.disabled ?? false, danger: item!.danger ?? false, hint: item!.hint };
  };
  it.each([
    ['a synced folder', '/l/Synced', synced, { id: 'sync-remove', label: 'Remove from Sync', disabled: false, danger: true, hint: undefined }],
    ['a folder inside one', '/l/Synced/./a', synced, { id: 'sync-inside', label: 'Synced via parent folder', disabled: true, danger: false, hint: undefined }],
    ['a folder beside one', '/l/Synced2', synced, { id: 'sync-add', label: 'Add to Sync', disabled: false, danger: false, hint: undefined }],
    ['any folder while signed out', '/l/x', { signedIn: false, rootPaths: [] }, { id: 'sync-add', label: 'Add to Sync', disabled: true, danger: false, hint: SIGN_IN_TO_SYNC_HINT }],
  ])('%s', (_name, path, sync, expected) => {
    expect(first(entryMenuItems({ name: 'x', path, is_dir: true }, { favorite: false, canPaste: false, sync }))).toEqual(expected);
  });
  it('a library folder offers only adding or removing, and files have no sync entry', () => {
    expect(first(rootMenuItems('/l/Synced', synced)).id).toBe('sync-remove');
    expect(first(rootMenuItems('/l/Synced/a', synced)).id).toBe('sync-add');
    expect(entryMenuItems({ name: 'n.md', path: '/l/Synced/n.md', is_dir: false }, { favorite: false, canPaste: false, sync: synced }).map((i) => i.id)).not.toContain('sync-add');
    expect(rootMenuItems().map((i) => i.id)).not.toContain('sync-add');
  });
});

describe('outlineEntries', () => {
  it('lists headings with clean text and one-based lines', () => {
    const text = ['# Title', 'text', '## A [link](http://x) and **bold** `code`\r', '####### seven', '#nospace', '###### \\*Six\\*', '```', '# in code', '```'].join('\n');
    expect(outlineEntries(text)).toEqual([
      { level: 1, text: 'Title', line: 1 },
      { level: 2, text: 'A link and bold code', line: 3 },
      { level: 6, text: '*Six*', line: 6 },
      { level: 1, text: 'in code', line: 8 },
    ]);
  });
});

describe('tabLayout', () => {
  const panels = ['explorer', 'recent', 'outline', 'links', 'views', 'calendar'].map((id) => ({ id }));
  const ids = (list: { id: string }[]) => list.map((p) => p.id);
  it('six panels in a 300 px strip: the active tab and the first two others, the rest under "More views"', () => {
    const { shown, overflow } = tabLayout(panels, 'views', 300);
    expect(ids(shown)).toEqual(['views', 'explorer', 'recent']);
    expect(ids(overflow)).toEqual(['outline', 'links', 'calendar']);
  });
  it.each([
    [402, 6, 0],
    [0, 6, 0],
    [60, 1, 5],
  ])('at %i px %i tabs show and %i overflow', (width, shown, overflow) => {
    const layout = tabLayout(panels, 'explorer', width);
    expect([layout.shown.length, layout.overflow.length]).toEqual([shown, overflow]);
  });
});
