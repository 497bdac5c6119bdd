import { describe, expect, it } from 'vitest';
import { expandTemplate, freeName, imageMarkdown, imagePlace, insertedDate, safeImageName, templateNames, tildePath } from './inserts';
import { COPY_NOT_VERIFIED, HomeRelocationError, moveHomeFolder, MOVE_NOT_VERIFIED, type MoveFs } from './homeMove';

// 4 March 2026, 09:05 local time.
const PINNED = new Date(2026, 2, 4, 9, 5);

describe('template placeholders and dates', () => {
  it('expands every placeholder in local time', () => {
    const cases: { text: string; title: string | null; out: string }[] = [
      { text: '{{date}} {{title}}', title: 'Plan', out: '2026-03-04 Plan' },
      { text: '{{time}}|{{datetime}}|{{title}}', title: null, out: '09:05|2026-03-04 09:05|' },
      { text: '{{date}}{{date}} {{Date}} {{ date }}', title: 'x', out: '2026-03-042026-03-04 {{Date}} {{ date }}' },
      { text: 'no placeholders', title: 'x', out: 'no placeholders' },
    ];
    for (const c of cases) expect(expandTemplate(c.text, PINNED, c.title)).toBe(c.out);
    expect(insertedDate(PINNED, false)).toBe('2026-03-04');
    expect(insertedDate(new Date(2026, 11, 31, 23, 59), true)).toBe('2026-12-31 23:59');
  });

  it('lists template files only and shows the home folder as ~', () => {
    expect(
      templateNames([
        { name: 'Meeting.md', is_dir: false },
        { name: 'Notes.MARKDOWN', is_dir: false },
        { name: 'plain.txt', is_dir: false },
        { name: 'image.png', is_dir: false },
        { name: 'Folder.md', is_dir: true },
      ]),
    ).toEqual(['Meeting.md', 'Notes.MARKDOWN', 'plain.txt']);
    expect(tildePath('/home/ann/Vellumly/Templates', '/home/ann')).toBe('~/Vellumly/Templates');
    expect(tildePath('/home/ann', '/home/ann/')).toBe('~');
    expect(tildePath('/home/anna/x', '/home/ann')).toBe('/home/anna/x');
  });
});

describe('inserted images', () => {
  it('makes names safe', () => {
    const cases: [string, string][] = [
      ['my photo.png', 'my_photo.png'],
      ['CON.png', 'img_CON.png'],
      ['lpt9.tar.gz', 'img_lpt9.tar.gz'],
      ['COM10.png', 'COM10.png'],
      ['.hidden.png', 'img_hidden.png'],
      ['__.png', 'img_png'],
      ['---', 'image'],
      ['Ünïcode ✓.jpg', '_n_code__.jpg'.replace(/^_/, 'img_')],
      ['  spaced.gif  ', 'spaced.gif'],
      [`${'a'.repeat(80)}.jpeg`, `${'a'.repeat(59)}.jpeg`],
      [`${'b'.repeat(70)}`, 'b'.repeat(64)],
    ];
    for (const [raw, safe] of cases) expect(safeImageName(raw), raw).toBe(safe);
    for (const bad of ['', '  ', '.', '..', 'a/b.png', 'a\\b.png']) {
      expect(() => safeImageName(bad)).toThrow(`Unsafe image filename: ${JSON.stringify(bad)}`);
    }
  });

  it('numbers a name already in the folder, ignoring case', () => {
    expect(freeName('my_photo.png', ['other.png'])).toBe('my_photo.png');
    expect(freeName('my_photo.png', ['MY_PHOTO.png'])).toBe('my_photo-1.png');
    expect(freeName('my_photo.png', ['my_photo.png', 'my_photo-1.PNG'])).toBe('my_photo-2.png');
    expect(freeName('noext', ['noext'])).toBe('noext-1');
  });

  it('stores images beside the note and links them relatively', () => {
    expect(imagePlace('/home/ann/Notes/Trip.plan.md')).toEqual({ folder: '/home/ann/Notes/Trip.plan.assets', stem: 'Trip.plan' });
    expect(imageMarkdown('Trip.plan', 'my_photo-1.png')).toBe('![my_photo-1](<Trip.plan.assets/my_photo-1.png>)');
  });
});

// A folder tree in memory: path -> null for a folder, text for a file.
function memoryFs(tree: Record<string, string | null>, opts: { renameError?: string; copyDrops?: string; copyError?: string } = {}) {
  const files = new Map(Object.entries(tree));
  const log: string[] = [];
  const under = (root: string) => [...files.keys()].filter((p) => p === root || p.startsWith(root + '/'));
  const fs: MoveFs = {
    async rename(from, to) {
      log.push(`rename ${from} ${to}`);
      if (opts.renameError) throw opts.renameError;
      for (const p of under(from)) {
        files.set(to + p.slice(from.length), files.get(p)!);
        files.delete(p);
      }
    },
    async exists(p) {
      return files.has(p);
    },
    async copy(from, to) {
      log.push(`copy ${from} ${to}`);
      for (const p of under(from)) {
        if (opts.copyDrops && p.endsWith(opts.copyDrops)) continue;
        files.set(to + p.slice(from.length), files.get(p)!);
      }
      if (opts.copyError) throw opts.copyError;
    },
    async readDir(path) {
      if (!files.has(path)) throw 'That folder could not be found.';
      return [...files.keys()]
        .filter((p) => p.startsWith(path + '/') && !p.slice(path.length + 1).includes('/'))
        .map((p) => ({ name: p.slice(path.length + 1), is_dir: files.get(p) === null }));
    },
    async remove(path) {
      log.push(`remove ${path}`);
      for (const p of under(path)) files.delete(p);
    },
  };
  return { fs, files, log };
}

const HOME_TREE = { '/lib/Vellumly': null, '/lib/Vellumly/Daily': null, '/lib/Vellumly/Daily/2026-03-04.md': 'today', '/lib/Vellumly/Inbox': null };

describe('moving the Vellumly folder', () => {
  it('renames when it can', async () => {
    const m = memoryFs(HOME_TREE);
    await moveHomeFolder(m.fs, '/lib/Vellumly', '/home/ann/Vellumly');
    expect(m.files.get('/home/ann/Vellumly/Daily/2026-03-04.md')).toBe('today');
    expect(m.files.has('/lib/Vellumly')).toBe(false);
    expect(m.log).toEqual(['rename /lib/Vellumly /home/ann/Vellumly']);
  });

  it('copies across file systems and deletes the original only after checking the copy', async () => {
    const m = memoryFs(HOME_TREE, { renameError: 'Invalid cross-device link (os error 18)' });
    await moveHomeFolder(m.fs, '/lib/Vellumly', '/home/ann/Vellumly');
    expect(m.log).toEqual(['rename /lib/Vellumly /home/ann/Vellumly', 'copy /lib/Vellumly /home/ann/Vellumly', 'remove /lib/Vellumly']);
    expect(m.files.get('/home/ann/Vellumly/Daily/2026-03-04.md')).toBe('today');
  });

  it('keeps the original when the copy fails or cannot be verified, and removes the partial copy', async () => {
    const cases = [
      { opts: { renameError: 'EXDEV', copyDrops: '2026-03-04.md' }, stage: 'verify', message: COPY_NOT_VERIFIED },
      { opts: { renameError: 'EXDEV', copyError: 'No space left on device (os error 28)' }, stage: 'copy', message: 'Could not copy the folder to its new location.\n\nNo space left on device (os error 28)' },
      { opts: { renameError: 'Permission denied (os error 13)' }, stage: 'rename', message: 'Permission denied (os error 13)' },
    ] as const;
    for (const c of cases) {
      const m = memoryFs(HOME_TREE, c.opts);
      const error = await moveHomeFolder(m.fs, '/lib/Vellumly', '/home/ann/Vellumly').catch((e) => e);
      expect(error).toBeInstanceOf(HomeRelocationError);
      expect(error.stage).toBe(c.stage);
      expect(error.message).toBe(c.message);
      expect(m.files.get('/lib/Vellumly/Daily/2026-03-04.md')).toBe('today');
      expect([...m.files.keys()].some((p) => p.startsWith('/home/ann'))).toBe(false);
    }
  });

  it('refuses a rename that did not visibly move the folder', async () => {
    const m = memoryFs(HOME_TREE);
    m.fs.rename = async () => {};
    await expect(moveHomeFolder(m.fs, '/lib/Vellumly', '/home/ann/Vellumly')).rejects.toThrow(MOVE_NOT_VERIFIED);
  });
});
