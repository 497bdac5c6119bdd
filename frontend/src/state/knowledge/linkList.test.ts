import { describe, expect, it } from 'vitest';
import { linkResolutionList } from './linkList';
import { relinkUnresolved, type RelinkServices } from './indexer';
import { wikilinkResolver } from '../../base/markdown';
import type { DirNode, UpsertPayload } from '../../base/model';

const file = (path: string): DirNode => ({ name: path.split('/').pop() as string, path, is_dir: false });
const dir = (path: string, children: DirNode[] | null): DirNode => ({ name: path.split('/').pop() as string, path, is_dir: true, children });

// The tree as the Explorer loaded it: roots and their first level only.
const library = ['/h/Vellumly', '/h/notes'];
const tree: DirNode[] = [
  dir('/h/Vellumly', [dir('/h/Vellumly/Daily', null)]),
  dir('/h/notes', [dir('/h/notes/projects', null), file('/h/notes/brief.pdf'), file('/h/notes/index.md')]),
];
const notes = [
  '/h/notes/index.md',
  '/h/notes/projects/plan.md',
  '/h/notes/projects/deep/Plan.md',
  '/h/notes/areas/plan.md',
  '/h/Vellumly/Daily/2026-06-30.md',
  '/elsewhere/plan.md',
];

describe('linkResolutionList', () => {
  const resolve = wikilinkResolver(linkResolutionList(library, tree, notes));

  it.each([
    ['index', '/h/notes/index.md'],
    // In a sub-folder the tree never loaded: found. Tree order: folders first, then names.
    ['Plan', '/h/notes/areas/plan.md'],
    ['2026-06-30', '/h/Vellumly/Daily/2026-06-30.md'],
    // A loaded file that is not a note still resolves.
    ['brief.pdf', '/h/notes/brief.pdf'],
    ['missing', null],
  ])('[[%s]] resolves to %s', (name, expected) => {
    expect(resolve(name)).toBe(expected);
  });

  it('lists each file once, library folders in library order, outside files left out', () => {
    const list = linkResolutionList(library, tree, [...notes, '/h/notes/index.md']).map((n) => n.path);
    expect(list).toEqual([
      '/h/Vellumly/Daily/2026-06-30.md',
      '/h/notes/areas/plan.md',
      '/h/notes/projects/deep/Plan.md',
      '/h/notes/projects/plan.md',
      '/h/notes/brief.pdf',
      '/h/notes/index.md',
    ]);
  });
});

describe('relinkUnresolved', () => {
  function services(broken: { sourcePath: string; target: string }[], texts: Record<string, string>) {
    const stored: UpsertPayload[] = [];
    const read: string[][] = [];
    const s: RelinkServices = {
      brokenLinks: async () => broken,
      indexMtimes: async () => Object.keys(texts).map((path, i) => ({ path, mtime: 100 + i })),
      readFiles: async (paths) => {
        read.push(paths);
        return paths.map((path) => ({ path, name: path.slice(path.lastIndexOf('/') + 1), content: texts[path] ?? '' }));
      },
      upsertBatch: async (payloads) => void stored.push(...payloads),
    };
    return { s, stored, read };
  }
  const list = linkResolutionList(library, tree, notes);

  it('stores again only the notes whose unresolved links now name a file, keeping their stored time', async () => {
    const { s, stored, read } = services(
      [
        { sourcePath: '/h/notes/index.md', target: 'plan' },
        { sourcePath: '/h/notes/index.md', target: 'Nowhere' },
        { sourcePath: '/h/notes/areas/plan.md', target: 'Nowhere' },
      ],
      { '/h/notes/index.md': 'See [[plan]] and [[Nowhere]].', '/h/notes/areas/plan.md': '[[Nowhere]]' },
    );
    expect(await relinkUnresolved(list, s)).toBe(1);
    expect(read).toEqual([['/h/notes/index.md']]);
    expect(stored).toHaveLength(1);
    expect(stored[0]!.note).toMatchObject({ path: '/h/notes/index.md', mtime: 100 });
    expect(stored[0]!.links).toEqual([
      { target: 'plan', resolvedPath: '/h/notes/areas/plan.md' },
      { target: 'Nowhere', resolvedPath: null },
    ]);
  });

  it('reads nothing when no stored link has become resolvable', async () => {
    const { s, read } = services([{ sourcePath: '/h/notes/index.md', target: 'Nowhere' }], {});
    expect(await relinkUnresolved(list, s)).toBe(0);
    expect(read).toEqual([]);
  });
});
