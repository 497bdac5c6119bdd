// The root's workspace actions against the real back end: a template and an image inserted
// into a note, and the Vellumly folder moved home from a library folder on another file system.
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from '@playwright/test';
import { expect, openApp, startBackend, test } from './backend';
import { beforeEachCall, shootThemes, tab, tabNamed } from './pages';

type Bridge = { invoke: (name: string, args?: object) => Promise<unknown> };
function call<T = unknown>(page: Page, name: string, args: object = {}): Promise<T> {
  return page.evaluate(
    ([n, a]) => (window as unknown as { vellumlyBridge: Bridge }).vellumlyBridge.invoke(n as string, a as object),
    [name, args] as const,
  ) as Promise<T>;
}
const source = (page: Page) => page.locator('.source-pane .cm-content');

async function runCommand(page: Page, label: string) {
  await page.keyboard.press('Control+k');
  const palette = page.getByRole('dialog', { name: 'Command Palette' });
  await page.getByPlaceholder('Type a command...').fill(label);
  // The list is ranked again as the query settles: click the command itself, not a position.
  await palette.getByRole('option', { name: new RegExp(`^${label.replace(/[.]/g, '\\.')}`) }).first().click();
  await expect(palette).toBeHidden();
}

async function openInEditor(page: Page, path: string) {
  await call(page, 'plugin:vellumly-test|dialog_answers', { answers: [path] });
  await page.getByRole('button', { name: 'Open File' }).click();
  // The mode buttons belong to the active tab: the note's own tab must be showing first.
  await expect(tab(page, tabNamed(path.slice(path.lastIndexOf('/') + 1)))).toHaveAttribute('aria-selected', 'true');
  await page.getByRole('group', { name: 'View mode' }).getByRole('button', { name: 'Editor', exact: true }).click();
  await expect(source(page)).toBeVisible();
}

const today = () => {
  const d = new Date();
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
};

test('a template and an image are inserted into a note, the image stored beside it under a safe name', async ({ page }) => {
  const backend = await startBackend({
    prepare: (home) => {
      mkdirSync(join(home, 'Vellumly', 'Templates'), { recursive: true });
      writeFileSync(join(home, 'Vellumly', 'Templates', 'Daily Start.md'), '{{date}} {{title}}\n');
      writeFileSync(join(home, 'Vellumly', 'Templates', 'not-a-template.png'), 'x');
      writeFileSync(join(home, 'Vellumly', 'Plan.md'), 'Start\n');
      mkdirSync(join(home, 'Pictures'), { recursive: true });
      writeFileSync(join(home, 'Pictures', 'my photo.png'), 'PNG bytes');
    },
  });
  // Another program puts a picture under the name the third insert is about to take.
  const assets = join(backend.home, 'Vellumly', 'Plan.assets');
  const theirs = join(assets, 'my_photo-2.png');
  let intruded = false;
  await beforeEachCall(page, (cmd, args) => {
    if (intruded || (args.path !== theirs && args.to !== theirs)) return;
    intruded = true;
    writeFileSync(theirs, 'theirs');
  });
  try {
    await openApp(page, backend.url);
    await openInEditor(page, join(backend.home, 'Vellumly', 'Plan.md'));
    await source(page).click();
    await page.keyboard.press('Control+End');
    await runCommand(page, 'Insert Template...');
    const picker = page.getByRole('dialog', { name: 'Insert Template' });
    await expect(picker.getByRole('button', { name: /\.md$/ })).toHaveText(['Daily Start.md']);
    await shootThemes(page, 'insert-template');
    await picker.getByRole('button', { name: 'Daily Start.md' }).click();
    await expect(source(page)).toContainText(`Start${today()} Plan`);

    // Twice the same picture: the second gets a number.
    for (let i = 0; i < 2; i++) {
      await call(page, 'plugin:vellumly-test|dialog_answers', { answers: [join(backend.home, 'Pictures', 'my photo.png')] });
      await runCommand(page, 'Insert Image...');
    }
    await expect(source(page)).toContainText('![my_photo](<Plan.assets/my_photo.png>)');
    await expect(source(page)).toContainText('![my_photo-1](<Plan.assets/my_photo-1.png>)');
    expect(readdirSync(join(backend.home, 'Vellumly', 'Plan.assets')).sort()).toEqual(['my_photo-1.png', 'my_photo.png']);
    expect(readFileSync(join(backend.home, 'Vellumly', 'Plan.assets', 'my_photo.png'), 'utf8')).toBe('PNG bytes');
    // The name taken meanwhile is passed over and the other program's file kept.
    await call(page, 'plugin:vellumly-test|dialog_answers', { answers: [join(backend.home, 'Pictures', 'my photo.png')] });
    await runCommand(page, 'Insert Image...');
    await expect(source(page)).toContainText('![my_photo-3](<Plan.assets/my_photo-3.png>)');
    expect(readFileSync(theirs, 'utf8')).toBe('theirs');
    expect(readFileSync(join(assets, 'my_photo-3.png'), 'utf8')).toBe('PNG bytes');
    // Nothing is written to the note until it is saved.
    expect(readFileSync(join(backend.home, 'Vellumly', 'Plan.md'), 'utf8')).toBe('Start\n');

    // In the Viewer there is no cursor to insert at.
    await page.getByRole('group', { name: 'View mode' }).getByRole('button', { name: 'Viewer', exact: true }).click();
    await runCommand(page, 'Insert Date');
    await expect(page.getByRole('dialog', { name: 'Insert Date' })).toContainText('Switch to the editor (not the preview) to insert a date.');
  } finally {
    await page.context().close();
    await backend.stop();
  }
});

test('a Vellumly folder adopted from a library folder on another file system moves home by copy', async ({ page }) => {
  test.skip(!existsSync('/dev/shm'), 'needs /dev/shm');
  const elsewhere = mkdtempSync('/dev/shm/vellumly-e2e-');
  const adopted = join(elsewhere, 'Vellumly');
  mkdirSync(join(adopted, 'Daily'), { recursive: true });
  writeFileSync(join(adopted, 'Daily', '2026-03-04.md'), 'today\n');
  mkdirSync(join(adopted, 'Inbox'), { recursive: true });
  writeFileSync(join(adopted, 'Inbox', 'inbox.md'), '- [ ] call\n');
  const backend = await startBackend();
  try {
    // The library holds the folder on /dev/shm before the page starts.
    await page.addInitScript((folder) => {
      if (!sessionStorage.getItem('seeded')) {
        localStorage.setItem('vellumly-library', JSON.stringify([folder]));
        localStorage.setItem('vellumly-workspace', folder);
        sessionStorage.setItem('seeded', '1');
      }
    }, elsewhere);
    await openApp(page, backend.url);
    const offer = page.getByRole('dialog', { name: 'Move Vellumly Folder' });
    await expect(offer).toContainText(`Move the Vellumly folder to ${join(backend.home, 'Vellumly')}?`);
    await expect(offer).toContainText(`It is currently at ${adopted}, and nothing is left behind there.`);
    await offer.getByRole('button', { name: 'OK' }).or(offer.locator('.confirm')).first().click();
    await expect(page.getByText(`Moved the Vellumly folder to ${join(backend.home, 'Vellumly')}.`)).toBeVisible();
    expect(readFileSync(join(backend.home, 'Vellumly', 'Daily', '2026-03-04.md'), 'utf8')).toBe('today\n');
    expect(readFileSync(join(backend.home, 'Vellumly', 'Inbox', 'inbox.md'), 'utf8')).toBe('- [ ] call\n');
    expect(existsSync(adopted)).toBe(false);
    expect(await page.evaluate(() => localStorage.getItem('vellumly-home-root'))).toBe(join(backend.home, 'Vellumly'));
    // At home now, Settings offers no further move; the Library switch stays.
    await page.keyboard.press('Control+,');
    await page.getByRole('navigation', { name: 'Settings Sections' }).getByText('AI Assistant', { exact: true }).click();
    const card = page.getByTestId('home-folder-card');
    await expect(card.getByRole('switch', { name: 'Show Vellumly Folder in Library' })).toBeVisible();
    await expect(card.getByRole('button', { name: 'Move Vellumly Folder Here' })).toHaveCount(0);
    await card.scrollIntoViewIfNeeded();
    await shootThemes(page, 'settings-home-folder');
  } finally {
    await page.context().close();
    await backend.stop();
    rmSync(elsewhere, { recursive: true, force: true });
  }
});
