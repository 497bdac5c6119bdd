import { describe, expect, it } from 'vitest';
import {
  closeAllMessage,
  completeSaveName,
  deleteMessage,
  isProtectedEntry,
  overlapsLibrary,
  parseTrail,
  pushRecentFile,
  renameInTrail,
  trailWithoutGone,
  withoutGone,
  removeFolderMessage,
  restoredLibrary,
  rewritePath,
  textStats,
  activeLibraryFolder,
  linkNamesInTreeOrder,
  primaryAfterAdding,
  userPrimaryFolder,
} from './session';

describe('library folders', () => {
  it.each([
    ['/home/a/notes', true],
    ['/home/a/notes/sub', true],
    ['/home/a', true],
    ['/home/a/notes2', false],
    ['/home/b', false],
  ])('%s overlaps /home/a/notes: %s', (folder, expected) => {
    expect(overlapsLibrary(folder, ['/home/a/notes'])).toBe(expected);
  });

  it('restores the list, else the primary folder alone', () => {
    expect(restoredLibrary('["/a","/b"]', '/z')).toEqual(['/a', '/b']);
    expect(restoredLibrary('[]', '/z')).toEqual(['/z']);
    expect(restoredLibrary('not json', null)).toEqual([]);
  });

  it('finds the library folder holding a path, else the primary folder', () => {
    expect(activeLibraryFolder('/b/x.md', ['/a', '/b'])).toBe('/b');
    expect(activeLibraryFolder('/bb/x.md', ['/a', '/b'])).toBe('/a');
    expect(activeLibraryFolder(null, [])).toBeNull();
    // A first start: the Vellumly folder came first, the user's folder is primary.
    expect(activeLibraryFolder(null, ['/h/Vellumly', '/h/notes'], '/h/notes')).toBe('/h/notes');
    expect(activeLibraryFolder('/h/Vellumly/Daily/x.md', ['/h/Vellumly', '/h/notes'], '/h/notes')).toBe('/h/Vellumly');
    expect(activeLibraryFolder(null, ['/a'], '/gone')).toBe('/a');
  });

  const home = '/h/Vellumly';
  it.each([
    ['the Vellumly folder alone', [home], home],
    ['the user folder chosen after it', [home, '/h/notes'], '/h/notes'],
    ['the first of several user folders', [home, '/h/notes', '/h/work'], '/h/notes'],
    ['a user folder listed before it', ['/h/old', home], '/h/old'],
    ['nothing', [], null],
  ])('the primary folder of %s', (_what, library, expected) => {
    expect(userPrimaryFolder(library, home)).toBe(expected);
  });

  it.each([
    [null, '/h/notes', '/h/notes'],
    ['', '/h/notes', '/h/notes'],
    [home, '/h/notes', '/h/notes'],
    ['/h/notes', '/h/work', '/h/notes'],
  ])('primary %j after adding %s is %s', (current, added, expected) => {
    expect(primaryAfterAdding(current, added, home)).toBe(expected);
  });
});

describe('recent lists', () => {
  it('moves a path to the front and keeps ten', () => {
    const list = Array.from({ length: 10 }, (_, i) => `/n${i}.md`);
    const next = pushRecentFile(list, '/n5.md');
    expect(next[0]).toBe('/n5.md');
    expect(new Set(next).size).toBe(10);
    expect(pushRecentFile(list, '/new.md')).toHaveLength(10);
  });

  it('drops trail entries without a string path, a string name and a numeric ts', () => {
    const raw = JSON.stringify([{ path: '/a', name: 'a', ts: 1 }, { path: 2, name: 'b', ts: 1 }, { path: '/c', name: 'c' }, null]);
    expect(parseTrail(raw)).toEqual([{ path: '/a', name: 'a', ts: 1 }]);
    expect(parseTrail('{')).toEqual([]);
  });
});

describe('path rewrite after a rename', () => {
  it.each([
    ['/lib/a', '/lib/a', '/lib/b', '/lib/b'],
    ['/lib/a/x.md', '/lib/a', '/lib/b', '/lib/b/x.md'],
    ['/lib/ab/x.md', '/lib/a', '/lib/b', '/lib/ab/x.md'],
    ['C:\\lib\\a\\x.md', 'C:\\lib\\a', 'C:\\lib\\b', 'C:/lib/b/x.md'],
    ['/lib/a/', '/lib/a', '/lib/c', '/lib/c'],
  ])('%s after %s → %s is %s', (path, from, to, expected) => {
    expect(rewritePath(path, from, to)).toBe(expected);
  });
});

describe('save names', () => {
  it.each([
    ['/n/notes', '/n/notes.md'],
    ['/n/notes.txt', '/n/notes.txt'],
    ['/n/.hidden', '/n/.hidden.md'],
    ['/n/notes.', '/n/notes..md'],
    ['/n.d/notes', '/n.d/notes.md'],
  ])('%s is saved as %s', (chosen, expected) => {
    expect(completeSaveName(chosen)).toBe(expected);
  });
});

describe('confirmation texts', () => {
  it.each([
    [
      { name: 'a.md', isDir: false, noteCount: 0, dirty: false, protectedEntry: false },
      'Move "a.md" to the Trash, or delete it permanently if the Trash is unavailable? Its version history is removed either way, and does not come back if you restore the file.',
    ],
    [
      { name: 'a.md', isDir: false, noteCount: 0, dirty: true, protectedEntry: false },
      'Move "a.md" to the Trash, or delete it permanently if the Trash is unavailable, including unsaved changes? Its version history is removed either way, and does not come back if you restore the file.',
    ],
    [
      { name: 'Work', isDir: true, noteCount: 3, dirty: true, protectedEntry: false },
      'Move "Work" and everything inside it to the Trash, or delete it permanently if the Trash is unavailable, including the 3 notes and unsaved changes? Their version history is removed either way, and does not come back if you restore the files.',
    ],
    [
      { name: 'Daily', isDir: true, noteCount: 1, dirty: false, protectedEntry: true },
      '"Daily" holds your daily notes, inbox, templates and decks.\n\nMove "Daily" and everything inside it to the Trash, or delete it permanently if the Trash is unavailable, including the note? Their version history is removed either way, and does not come back if you restore the files.',
    ],
  ])('delete message %#', (input, expected) => {
    expect(deleteMessage(input)).toBe(expected);
  });

  it('words the close-all and remove-folder questions', () => {
    expect(closeAllMessage(1, 0)).toBe('Close all 1 tab?');
    expect(closeAllMessage(3, 1)).toBe('Close all 3 tabs? 1 has unsaved changes.');
    expect(closeAllMessage(3, 2)).toBe('Close all 3 tabs? 2 have unsaved changes.');
    expect(removeFolderMessage('/a', '/a', ['/b'])).toBe('Remove "/a" from your Library? Note search will move to /b.');
    expect(removeFolderMessage('/a', '/a', [])).toBe('Remove "/a" from your Library? Note search will move to no folder.');
    expect(removeFolderMessage('/b', '/a', ['/a'])).toBe('Remove "/b" from your Library? Your files are not deleted.');
    // Note search moves to the user's next folder, not to the Vellumly folder listed first.
    expect(removeFolderMessage('/a', '/a', ['/h/Vellumly', '/b'], '/h/Vellumly')).toBe(
      'Remove "/a" from your Library? Note search will move to /b.',
    );
  });

  it.each([
    ['/lib/Vellumly', true],
    ['/lib/vellumly', true],
    ['/lib/Vellumly/Daily', true],
    ['/lib/Vellumly/FocusLog.md', true],
    ['/lib/Vellumly/daily', false],
    ['/lib/Vellumly/Daily/2026-01-01.md', false],
    ['/other/Vellumly', false],
  ])('%s is protected: %s', (path, expected) => {
    expect(isProtectedEntry(path, '/lib')).toBe(expected);
  });
});

describe('text statistics', () => {
  it.each([
    ['', 0, 0],
    ['  one two\nthree  ', 3, 1],
    [Array(201).fill('w').join(' '), 201, 2],
    ['tab\tand\u00a0no-break\u2003em\r\nend', 5, 1],
  ])('%j has %i words and %i minutes', (text, words, minutes) => {
    const s = textStats(text);
    expect(s.words).toBe(words);
    expect(s.minutes).toBe(minutes);
    expect(s.characters).toBe(text.length);
  });
});

describe('recent lists after renames and deletes', () => {
  const trail = [
    { path: '/n/a.md', name: 'a.md', ts: 3 },
    { path: '/n/sub/b.md', name: 'b.md', ts: 2 },
    { path: '/n/sub2/c.md', name: 'c.md', ts: 1 },
  ];

  it.each([
    ['a file', '/n/a.md', '/n/renamed.md', ['/n/renamed.md', 'renamed.md'], ['/n/sub/b.md', 'b.md']],
    ['a folder', '/n/sub', '/n/moved', ['/n/a.md', 'a.md'], ['/n/moved/b.md', 'b.md']],
    ['a folder with a trailing slash', '/n/sub/', '/n/moved/', ['/n/a.md', 'a.md'], ['/n/moved/b.md', 'b.md']],
  ])('renaming %s moves the entries and their names, and nothing else', (_, from, to, first, second) => {
    const next = renameInTrail(trail, from, to);
    expect(next.map((e) => [e.path, e.name])).toEqual([first, second, ['/n/sub2/c.md', 'c.md']]);
    expect(next.map((e) => e.ts)).toEqual([3, 2, 1]);
  });

  it.each([
    ['a file', '/n/a.md', ['/n/sub/b.md', '/n/sub2/c.md']],
    ['a folder, not its look-alike sibling', '/n/sub', ['/n/a.md', '/n/sub2/c.md']],
    ['something not listed', '/n/other.md', ['/n/a.md', '/n/sub/b.md', '/n/sub2/c.md']],
  ])('deleting %s drops what it held', (_, gone, left) => {
    expect(trailWithoutGone(trail, gone).map((e) => e.path)).toEqual(left);
    expect(withoutGone(trail.map((e) => e.path), gone)).toEqual(left);
  });
});

describe('link names for "[["', () => {
  it('follow the tree: library order, folders before files, byte order of names; repeats stay', () => {
    const library = ['/w', '/v'];
    const notes = [
      '/v/first.md',
      '/w/b.md',
      '/w/Sub/a.md',
      '/w/a.md',
      '/w/Sub/Deep/z.md',
      '/w/x.markdown',
      '/w/notes.txt',
      '/w/Upper.MD',
      '/w/é.md',
      '/w/Z.md',
      '/elsewhere/lost.md',
    ];
    expect(linkNamesInTreeOrder(library, notes)).toEqual(['z', 'a', 'Upper', 'Z', 'a', 'b', 'é', 'first']);
  });
});
