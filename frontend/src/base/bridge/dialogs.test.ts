// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { RELATIVE_PATH_ERROR, resolveTypedPath } from '../model';
import { browsable, dialogTitle, promptForPath, startingPoint, type ListedEntry } from './dialogs';

function answer(value: string, button: 'ok' | 'cancel'): Promise<string | null> {
  const pending = promptForPath('Open', '/home/u/');
  const dialog = document.querySelector('dialog.vellumly-path-dialog');
  if (!dialog) throw new Error('no dialog shown');
  (dialog.querySelector('input') as HTMLInputElement).value = value;
  const submitter = dialog.querySelector(`button[value="${button}"]`) as HTMLButtonElement;
  const form = dialog.querySelector('form') as HTMLFormElement;
  form.dispatchEvent(new SubmitEvent('submit', { submitter, cancelable: true }));
  return pending;
}

describe('the in-page path dialog of the browser door', () => {
  it.each([
    ['  /home/u/a.md \n', 'ok', '/home/u/a.md'],
    ['/home/u/a.md', 'cancel', null],
    ['   ', 'ok', null],
  ] as const)('%j with %s answers %j and goes away', async (typed, button, expected) => {
    await expect(answer(typed, button)).resolves.toBe(expected);
    expect(document.querySelector('dialog.vellumly-path-dialog')).toBeNull();
  });

  it('names what it asks for when the caller gives no title', () => {
    expect(dialogTitle({ directory: true }, false)).toBe('Folder (full path)');
    expect(dialogTitle({}, true)).toBe('Save as (full path)');
    expect(dialogTitle({ title: 'Save As' }, true)).toBe('Save As');
  });
});

describe("paths typed into the page's dialog", () => {
  it.each([
    ['copy.md', '/notes/work', { path: '/notes/work/copy.md' }],
    ['  copy.md ', '/', { path: '/copy.md' }],
    ['/elsewhere/x.md', '/notes', { path: '/elsewhere/x.md' }],
    ['sub/x.md', '/notes', { error: RELATIVE_PATH_ERROR }],
    ['../x.md', '/notes', { error: RELATIVE_PATH_ERROR }],
    ['..', '/notes', { error: RELATIVE_PATH_ERROR }],
    ['copy.md', null, { error: RELATIVE_PATH_ERROR }],
  ])('%j in %j gives %j', (typed, folder, expected) => {
    expect(resolveTypedPath(typed, folder)).toEqual(expected);
  });

  it.each([
    ['/notes/a.md', 'save', { folder: '/notes', name: 'a.md' }],
    ['/a.md', 'open', { folder: '/', name: 'a.md' }],
    ['/notes/', 'open', { folder: '/notes', name: '' }],
    ['/notes/Library', 'folder', { folder: '/notes/Library', name: '' }],
    ['Untitled.md', 'save', { folder: '/home/u', name: 'Untitled.md' }],
    ['', 'open', { folder: '/home/u', name: '' }],
  ] as const)('starting from %j (%s): %j', (defaultPath, kind, expected) => {
    expect(startingPoint(defaultPath, kind, '/home/u')).toEqual(expected);
  });

  it('lists folders first, by name, without hidden entries; a folder dialog shows folders only', () => {
    const entries: ListedEntry[] = [
      { name: 'b.md', path: '/n/b.md', is_dir: false },
      { name: '.git', path: '/n/.git', is_dir: true },
      { name: 'Zoo', path: '/n/Zoo', is_dir: true },
      { name: 'a.md', path: '/n/a.md', is_dir: false },
      { name: 'Art', path: '/n/Art', is_dir: true },
    ];
    expect(browsable(entries, true).map((e) => e.name)).toEqual(['Art', 'Zoo', 'a.md', 'b.md']);
    expect(browsable(entries, false).map((e) => e.name)).toEqual(['Art', 'Zoo']);
  });
});

describe("browsing in the page's dialog", () => {
  const tree: Record<string, ListedEntry[]> = {
    '/home/u': [
      { name: 'Notes', path: '/home/u/Notes', is_dir: true },
      { name: 'todo.md', path: '/home/u/todo.md', is_dir: false },
    ],
    '/home/u/Notes': [{ name: 'a.md', path: '/home/u/Notes/a.md', is_dir: false }],
  };
  const list = async (folder: string) => {
    const entries = tree[folder];
    if (!entries) throw new Error('No such folder');
    return entries;
  };
  const settle = () => new Promise((r) => setTimeout(r, 0));
  const dialog = () => document.querySelector('dialog.vellumly-path-dialog') as HTMLDialogElement;
  const submit = (button: 'ok' | 'cancel') =>
    dialog().querySelector('form')!.dispatchEvent(
      new SubmitEvent('submit', { submitter: dialog().querySelector(`button[value="${button}"]`) as HTMLButtonElement, cancelable: true }),
    );

  it('walks into a folder and saves a bare name there; a relative path is refused in place', async () => {
    const pending = promptForPath('Save As', 'Untitled.md', { kind: 'save', list, home: '/home/u' });
    await settle();
    expect([...dialog().querySelectorAll('.path-dialog-entry')].map((b) => b.textContent)).toEqual(['▸ Notes', 'todo.md']);
    (dialog().querySelector('[data-path="/home/u/Notes"]') as HTMLButtonElement).click();
    await settle();
    expect(dialog().querySelector('.path-dialog-folder')?.textContent).toBe('/home/u/Notes');
    const input = dialog().querySelector('input') as HTMLInputElement;
    input.value = 'sub/b.md';
    submit('ok');
    expect(dialog().querySelector('[role=alert]')?.textContent).toBe(RELATIVE_PATH_ERROR);
    input.value = 'b.md';
    submit('ok');
    await expect(pending).resolves.toBe('/home/u/Notes/b.md');
    expect(dialog()).toBeNull();
  });

  it('a folder dialog answers the folder shown; up climbs; a listing failure is said', async () => {
    const pending = promptForPath('Add Folder', '/home/u/Notes', { kind: 'folder', list, home: '/home/u' });
    await settle();
    expect([...dialog().querySelectorAll('.path-dialog-entry')]).toHaveLength(0);
    (dialog().querySelector('.path-dialog-up') as HTMLButtonElement).click();
    await settle();
    expect([...dialog().querySelectorAll('.path-dialog-entry')].map((b) => b.textContent)).toEqual(['▸ Notes']);
    (dialog().querySelector('.path-dialog-up') as HTMLButtonElement).click();
    await settle();
    expect(dialog().querySelector('.path-dialog-list')?.textContent).toBe('This folder could not be listed.');
    submit('ok');
    await expect(pending).resolves.toBe('/home');
  });
});
