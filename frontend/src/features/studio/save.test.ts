import { describe, expect, it } from 'vitest';
import { frameGeneratedDocument, generatedFileName, longDate, saveFolder, saveUnderFreeName, studioFolderFor, type SaveIo } from './save';
import { isSafeName, templateNameProblem, BUILT_IN_NAME_HINT, UNSAFE_NAME_HINT } from './templates';
import { frameOverviewNote, overviewPrompt, OVERVIEW_SYSTEM } from './overview';

/** Files in memory with the back end's answer for a name already taken. */
function memoryIo(existing: string[] = [], failDir = false) {
  const files = new Map<string, string>(existing.map((p) => [p, 'old']));
  const dirs = new Set<string>();
  const io: SaveIo = {
    exists: async (p) => files.has(p) || dirs.has(p),
    createDir: async (p) => {
      if (failDir) throw new Error('Permission denied');
      dirs.add(p);
    },
    createFile: async (p) => {
      if (files.has(p)) throw new Error('A file or folder with that name already exists.');
      files.set(p, '');
    },
    saveAtomic: async (p, c, o) => {
      if (files.get(p) !== o.expected) throw new Error('CONFLICT_ON_DISK: the file changed on disk since you last loaded it.');
      files.set(p, c);
    },
  };
  return { io, files, dirs };
}

describe('frame of a saved document', () => {
  const base = { label: 'Study Guide', content: 'Body.', fallbackNotice: false, excludedCount: 0, sourceUsedPercent: null, generatedOn: '3 March 2026' };
  it.each([
    ['plain', { sourcePaths: ['/n/Bio.md'] }, '> AI-generated Study Guide, 3 March 2026. Review before trusting; sources are listed at the end.\n\nBody.\n\n## Source notes\n- [[Bio]]\n'],
    ['no date', { sourcePaths: ['/n/Bio.md'], generatedOn: null }, '> AI-generated Study Guide. Review before trusting; sources are listed at the end.\n\nBody.\n\n## Source notes\n- [[Bio]]\n'],
    [
      'every notice, one note',
      { sourcePaths: ['/n/Bio.md'], fallbackNotice: true, sourceUsedPercent: 40, excludedCount: 3 },
      '> AI-generated Study Guide, 3 March 2026. Review before trusting; sources are listed at the end.\n> Mind map diagram could not be generated; showing as an outline instead.\n> Generated from the first 40% of the source note; it is longer than one generation can read.\n> 3 notes were not included because the source folder is larger than one generation can read.\n\nBody.\n\n## Source notes\n- [[Bio]]\n',
    ],
    ['several notes', { sourcePaths: ['/n/A.md', '/n/B.markdown'], sourceUsedPercent: 12 }, '> AI-generated Study Guide, 3 March 2026. Review before trusting; sources are listed at the end.\n> Generated from the first 12% of the source notes; they are longer than one generation can read.\n\nBody.\n\n## Source notes\n- [[A]]\n- [[B]]\n'],
  ])('%s', (_n, extra, out) => expect(frameGeneratedDocument({ ...base, ...extra })).toBe(out));

  it('writes dates in the long form of the locale and time zone', () => {
    const instant = new Date('2026-03-03T23:30:00Z');
    expect(longDate(instant, 'en-GB', 'UTC')).toBe('3 March 2026');
    expect(longDate(instant, 'en-GB', 'Asia/Tokyo')).toBe('4 March 2026');
    expect(longDate(instant, 'en-US', 'America/New_York')).toBe('March 3, 2026');
  });
});

describe('where documents go', () => {
  it.each([
    ['/home/u/Notes/Bio.md', ['/home/u/Notes'], '/home/u/Notes/Vellumly/Studio/Study Guide'],
    ['/home/u/Notes/Sub/Bio.md', ['/home/u', '/home/u/Notes/'], '/home/u/Notes/Vellumly/Studio/Study Guide'],
    ['/home/u/Notes2/Bio.md', ['/home/u/Notes'], null],
    ['C:\\Notes\\Bio.md', ['C:\\Notes'], 'C:\\Notes\\Vellumly\\Studio\\Study Guide'],
    ['/home/u/Notes', ['/home/u/Notes'], '/home/u/Notes/Vellumly/Studio/Study Guide'],
  ])('%s', (source, folders, out) => expect(studioFolderFor(source, folders, 'Study Guide')).toBe(out));

  it('falls back to the source folder when the Studio folder cannot be made', async () => {
    expect(await saveFolder('/n/Bio.md', false, ['/n'], 'FAQ', memoryIo([], true).io)).toBe('/n');
    expect(await saveFolder('/n/Sub/', true, [], 'FAQ', memoryIo().io)).toBe('/n/Sub');
    const ok = memoryIo();
    expect(await saveFolder('/n/Bio.md', false, ['/n'], 'FAQ', ok.io)).toBe('/n/Vellumly/Studio/FAQ');
    expect(ok.dirs.has('/n/Vellumly/Studio/FAQ')).toBe(true);
  });

  it('names files without forbidden characters and moves on past taken names', async () => {
    expect(generatedFileName('FAQ', 'a/b:c*?"<>|d')).toBe('FAQ - abcd.md');
    const m = memoryIo(['/s/Study Guide - Bio.md', '/s/Study Guide - Bio (2).md']);
    expect(await saveUnderFreeName('/s', 'Study Guide - Bio.md', 'new', m.io)).toBe('/s/Study Guide - Bio (3).md');
    expect(m.files.get('/s/Study Guide - Bio.md')).toBe('old');
    expect(m.files.get('/s/Study Guide - Bio (3).md')).toBe('new');
  });
});

describe('names that become paths', () => {
  it.each([
    ['Recipe Cards', null],
    ['study guide', BUILT_IN_NAME_HINT],
    ['Quiz', BUILT_IN_NAME_HINT],
    ['Audio Overview', BUILT_IN_NAME_HINT],
    ['../up', UNSAFE_NAME_HINT],
    ['a\\b', UNSAFE_NAME_HINT],
    ['..', UNSAFE_NAME_HINT],
    ['name.', UNSAFE_NAME_HINT],
    ['', null],
  ])('%j', (name, hint) => expect(templateNameProblem(name)).toBe(hint));
  it('refuses blank and dotted renames', () => {
    expect(['ok', ' . ', 'x ', 'a:b'].map(isSafeName)).toEqual([true, false, false, false]);
  });
});

describe('audio overview', () => {
  const src = (name: string, n: number) => ({ path: `/n/${name}.md`, text: `  ${'w'.repeat(n)}  ` });
  it('takes whole sources while they fit', () => {
    const p = overviewPrompt([src('A', 10), src('B', 7000), src('C', 10)]);
    expect(p.system).toBe(`${OVERVIEW_SYSTEM}\n\nNote excerpts:\n\n[1] A\n${'w'.repeat(10)}\n\n[2] B\n${'w'.repeat(7000)}\n\n[3] C\n${'w'.repeat(10)}`);
    const cut = overviewPrompt([src('A', 10), src('B', 8000), src('C', 10)]);
    expect(cut).toMatchObject({ usedPaths: ['/n/A.md'], truncated: true });
  });
  it('frames the companion note', () => {
    expect(
      frameOverviewNote({ date: '3 March 2026', sourcePaths: ['/n/A.md', '/n/B.md'], usedPaths: ['/n/A.md'], skippedNames: ['C.md'], presetLabel: 'Brief', audioPath: '/n/a.wav', script: ' Hello. ' }),
    ).toBe(
      '> AI-generated Audio Overview, 3 March 2026. Review before trusting; sources are listed below.\n\n## Source notes\n\n- [[A]]\n- [[B]]\n\nNote: only these sources fit the length budget and were used: A.\n\nNote: these sources could not be read and were not included: C.md.\n\nLength: Brief\n\nAudio: /n/a.wav\n\n## Script\n\nHello.\n',
    );
  });
});
