// The sidebar's Explorer against the real back end: the tree, inline creation, renaming and
// deleting with the note index kept in step, and a second start that finds nothing to index.
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Page } from '@playwright/test';
import { expect, freePort, openApp, startBackend, test } from './backend';
import { answerDialogs, invokeInPage as call } from './pages';
import { recordSocket } from './socket';


// A library folder with folders and notes whose names sort differently by bytes and by eye.
function makeLibrary(home: string): string {
  const lib = join(home, 'Lib');
  mkdirSync(join(lib, 'Zeta'), { recursive: true });
  mkdirSync(join(lib, 'alpha'), { recursive: true });
  writeFileSync(join(lib, 'Note 10.md'), '# Ten\n#work [[note 2]]\n- [ ] call Ann\n');
  writeFileSync(join(lib, 'note 2.md'), '# Two\n');
  writeFileSync(join(lib, 'b.txt'), 'plain');
  writeFileSync(join(lib, 'Zeta', 'inner.md'), '# Inner\n');
  return lib;
}

// Adds the folder through "Add Folder to Library"; the picker's answer comes from the test door.
async function addFolder(page: Page, folder: string) {
  await answerDialogs(page, [folder]);
  await page.getByRole('button', { name: 'Add Folder to Library' }).first().click();
  await expect(libraryRoot(page, folder)).toBeVisible();
}

const libraryRoot = (page: Page, folder: string) => page.locator(`[data-testid="library-root"][data-path="${folder}"]`);
const row = (page: Page, folder: string, name: string) =>
  libraryRoot(page, folder).getByRole('treeitem').filter({ has: page.locator('.name', { hasText: new RegExp(`^${name.replace(/\./g, '\\.')}$`) }) });

async function indexedPaths(page: Page): Promise<string[]> {
  const rows = await call<{ path: string }[]>(page, 'index_note_mtimes');
  return rows.map((r) => r.path).sort();
}

test('the Explorer shows folders first, in the order people read names', async ({ page, backend }) => {
  const lib = makeLibrary(backend.home);
  await openApp(page, backend.url);
  await addFolder(page, lib);
  const names = await libraryRoot(page, lib).locator('[role="treeitem"] .name').allTextContents();
  expect(names).toEqual(['alpha', 'Zeta', 'b.txt', 'note 2.md', 'Note 10.md']);
  // expanding a folder reads it
  await row(page, lib, 'Zeta').click();
  await expect(row(page, lib, 'inner.md')).toBeVisible();
  await expect(row(page, lib, 'Zeta')).toHaveAttribute('aria-expanded', 'true');
});

test('"New Canvas" named "Ideas" creates Ideas.canvas with an empty canvas', async ({ page, backend }) => {
  const lib = makeLibrary(backend.home);
  await openApp(page, backend.url);
  await addFolder(page, lib);
  await libraryRoot(page, lib).getByRole('group', { name: 'Lib library folder' }).click({ button: 'right' });
  await page.getByRole('menuitem', { name: 'New Canvas' }).click();
  const input = libraryRoot(page, lib).getByPlaceholder('Enter name...');
  await input.fill('Ideas.');
  await expect(libraryRoot(page, lib).getByRole('alert')).toHaveText('Names cannot end with a dot or a space.');
  await input.fill('Ideas');
  await input.press('Enter');
  await expect(row(page, lib, 'Ideas.canvas')).toBeVisible();
  expect(readFileSync(join(lib, 'Ideas.canvas'), 'utf8')).toBe('{"nodes":[],"edges":[]}\n');
});

test('renaming a note moves its index record; a name without .md leaves the index and comes back with it', async ({ page, backend }) => {
  const lib = makeLibrary(backend.home);
  await openApp(page, backend.url);
  await addFolder(page, lib);
  await expect.poll(() => indexedPaths(page)).toContain(join(lib, 'Note 10.md'));
  const before = await call<{ notes: number; tags: number; links: number }>(page, 'index_stats');

  const rename = async (from: string, to: string) => {
    await row(page, lib, from).click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Rename' }).click();
    const input = libraryRoot(page, lib).getByPlaceholder('Enter name...');
    await input.fill(to);
    await input.press('Enter');
    await expect(row(page, lib, to)).toBeVisible();
  };

  await rename('Note 10.md', 'Ten.md');
  await expect.poll(() => indexedPaths(page)).toContain(join(lib, 'Ten.md'));
  expect(await indexedPaths(page)).not.toContain(join(lib, 'Note 10.md'));
  // the moved note keeps its tag, link and task
  expect(await call(page, 'index_stats')).toEqual(before);
  const tasks = await call<{ path: string; text: string }[]>(page, 'index_query_tasks', { done: null });
  expect(tasks.map((t) => [t.path, t.text])).toEqual([[join(lib, 'Ten.md'), 'call Ann']]);

  await rename('Ten.md', 'Ten');
  await expect.poll(async () => (await call<{ notes: number }>(page, 'index_stats')).notes).toBe(before.notes - 1);
  await rename('Ten', 'Ten.md');
  await expect.poll(async () => (await call<{ notes: number }>(page, 'index_stats')).notes).toBe(before.notes);
});

test('deleting a note moves it to the Trash and out of the index', async ({ page, backend }) => {
  const lib = makeLibrary(backend.home);
  await openApp(page, backend.url);
  await addFolder(page, lib);
  await expect.poll(() => indexedPaths(page)).toContain(join(lib, 'note 2.md'));
  await row(page, lib, 'note 2.md').click({ button: 'right' });
  await page.getByRole('menuitem', { name: 'Delete' }).click();
  await page.getByRole('dialog').getByRole('button', { name: 'Delete' }).click();
  await expect(row(page, lib, 'note 2.md')).toHaveCount(0);
  expect(existsSync(join(lib, 'note 2.md'))).toBe(false);
  const trash = join(backend.home, '.local', 'share', 'Trash', 'files');
  expect(readdirSync(trash)).toContain('note 2.md');
  await expect.poll(() => indexedPaths(page)).not.toContain(join(lib, 'note 2.md'));
});

test('a second start sends no upsert: nothing changed since the first scan', async ({ page }) => {
  const port = await freePort();
  const root = mkdtempSync(join(tmpdir(), 'vellumly-e2e-'));
  const home = join(root, 'home');
  mkdirSync(home, { recursive: true });
  const lib = makeLibrary(home);
  let backend = await startBackend({ port, root });
  // Calls travel over the page's socket, one or several to a frame: count those that upsert.
  const frames = recordSocket(page);
  const upserts = () => frames.filter((f) => f.dir === 'sent' && /^index_upsert(_batch)?$/.test(f.cmd ?? '')).map((f) => f.cmd);
  try {
    await openApp(page, backend.url);
    await addFolder(page, lib);
    await expect.poll(() => indexedPaths(page)).toContain(join(lib, 'Zeta', 'inner.md'));
    expect(upserts().length).toBeGreaterThan(0);
    await backend.stop();

    frames.length = 0;
    backend = await startBackend({ port, root });
    await openApp(page, backend.url);
    await expect(libraryRoot(page, lib)).toBeVisible();
    // the start-up scans finish before the workspace reports ready
    expect(upserts()).toEqual([]);
    expect(await indexedPaths(page)).toContain(join(lib, 'Note 10.md'));
  } finally {
    await page.context().close();
    await backend.stop();
    rmSync(root, { recursive: true, force: true });
  }
});
