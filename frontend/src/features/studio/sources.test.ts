import { describe, expect, it } from 'vitest';
import { EMPTY_FOLDER, NONE_READABLE, NOTE_EMPTY, readOverviewSources, type OverviewReaders } from './sources';

// A library held in memory: a path maps to its text, or to null when reading it fails.
function library(files: Record<string, string | null>): OverviewReaders {
  const read = async (path: string) => {
    const text = files[path];
    if (text === undefined || text === null) throw new Error(`No such file: ${path}`);
    return text;
  };
  return {
    read,
    readMarkdown: read,
    listMarkdown: async (folder) => Object.keys(files).filter((p) => p.startsWith(`${folder}/`)).reverse(),
  };
}

describe('the audio overview reads its sources before writing anything', () => {
  it.each([
    ['a note that cannot be read', { path: '/lib/gone.md', isDir: false }, {}, "Couldn't read the note.\n\nNo such file: /lib/gone.md"],
    ['an empty note', { path: '/lib/empty.md', isDir: false }, { '/lib/empty.md': '' }, NOTE_EMPTY],
    ['a note of white space only', { path: '/lib/blank.md', isDir: false }, { '/lib/blank.md': ' \n\t\n' }, NOTE_EMPTY],
    ['a folder without notes', { path: '/lib/none', isDir: true }, { '/lib/other/a.md': 'x' }, EMPTY_FOLDER],
    ['a folder whose notes all fail', { path: '/lib/bad', isDir: true }, { '/lib/bad/a.md': null, '/lib/bad/b.md': null }, NONE_READABLE],
  ])('%s stops with its sentence', async (_name, source, files, message) => {
    await expect(readOverviewSources({ ...source, noteCount: 1 }, library(files))).rejects.toThrow(message);
  });

  it('takes a folder in sorted path order and names the notes it had to skip', async () => {
    const got = await readOverviewSources(
      { path: '/lib/f', isDir: true, noteCount: 3 },
      library({ '/lib/f/b.md': 'B', '/lib/f/sub/c.md': 'C', '/lib/f/a.md': null }),
    );
    expect(got.sources).toEqual([
      { path: '/lib/f/b.md', text: 'B' },
      { path: '/lib/f/sub/c.md', text: 'C' },
    ]);
    expect(got.skipped).toEqual(['a.md']);
  });

  it('takes a note with text as its one source', async () => {
    const got = await readOverviewSources({ path: '/lib/n.md', isDir: false, noteCount: 1 }, library({ '/lib/n.md': '# N\n' }));
    expect(got).toEqual({ sources: [{ path: '/lib/n.md', text: '# N\n' }], skipped: [] });
  });
});
