// Note versions against the real back end: snapshots on open and save land in chat_history.db,
// a restore is an unsaved edit until Ctrl+S, a folder rename carries the history along and a
// delete removes it.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from '@playwright/test';
import { expect, openApp, test } from './backend';
import { answerDialogs, shootThemes, tab, tabNamed, withNotes, writeNotes } from './pages';

const FIRST = '# Day\n\nfirst line\n';

async function versionTexts(page: Page, path: string): Promise<string[]> {
  return page.evaluate(async (p) => {
    const db = await window.vellumlyBridge.Database.load('sqlite:chat_history.db', 'versions');
    const rows = (await db.select('SELECT content FROM doc_versions WHERE path = $1 ORDER BY created_at', [p])) as { content: string }[];
    return rows.map((r) => r.content);
  }, path);
}

const source = (page: Page) => page.locator('.source-pane .cm-content');
const dialog = (page: Page) => page.getByTestId('version-history');
const row = (page: Page, name: string) =>
  page.getByRole('treeitem').filter({ has: page.locator('.name', { hasText: new RegExp(`^${name.replace(/\./g, '\\.')}$`) }) });

async function openNote(page: Page, path: string) {
  await answerDialogs(page, [path]);
  await page.getByRole('button', { name: 'Open File' }).click();
  await expect(tab(page, tabNamed(path.slice(path.lastIndexOf('/') + 1)))).toHaveAttribute('aria-selected', 'true');
  if ((await page.getByTestId('note-pane').getAttribute('data-mode')) !== 'editor') await page.keyboard.press('Control+3');
  await expect(source(page)).toBeVisible();
}

async function runCommand(page: Page, label: string) {
  await page.keyboard.press('Control+k');
  const palette = page.getByRole('dialog', { name: 'Command Palette' });
  await palette.getByRole('combobox').fill(label);
  await expect(palette.getByRole('option').first()).toHaveText(new RegExp(label));
  await page.keyboard.press('Enter');
}


test('saved versions are listed, compared and restored as an unsaved edit; a folder rename keeps them and a delete removes them', async ({ page, backend }) => {
  const lib = join(backend.home, 'Lib');
  writeNotes(lib, { 'Journal/day.md': FIRST, 'JournalOld/other.md': '# Other\n' });
  const note = join(lib, 'Journal', 'day.md');
  const other = join(lib, 'JournalOld', 'other.md');
  await openApp(page, backend.url);
  await answerDialogs(page, [lib]);
  await page.getByRole('button', { name: 'Add Folder to Library' }).first().click();
  await expect(row(page, 'Journal')).toBeVisible();
  await openNote(page, other);
  await openNote(page, note);
  await expect.poll(() => versionTexts(page, note)).toEqual([FIRST]);

  // Three saved edits, each one line more.
  const edits = [FIRST];
  for (const line of ['second', 'third', 'fourth']) {
    await source(page).click();
    await page.keyboard.press('Control+End');
    await page.keyboard.type(`${line} line\n`);
    await page.keyboard.press('Control+s');
    edits.push(`${edits.at(-1)}${line} line\n`);
    await expect.poll(() => readFileSync(note, 'utf8')).toBe(edits.at(-1));
  }
  await expect.poll(() => versionTexts(page, note)).toEqual(edits);

  await runCommand(page, 'Version History');
  await expect(dialog(page)).toBeVisible();
  const entries = dialog(page).getByRole('list', { name: 'Saved versions' }).getByRole('button');
  await expect(entries).toHaveCount(4);
  // The newest is chosen at once: nothing would change.
  await expect(entries.first()).toHaveAttribute('aria-current', 'true');
  await expect(entries.first()).toContainText('just now');
  await expect(dialog(page).getByLabel('0 lines added, 0 lines removed')).toBeVisible();
  await expect(dialog(page).getByRole('button', { name: 'Restore this version' })).toBeFocused();
  await expect(dialog(page).locator('.caption')).toHaveText(
    'What restoring this version will change: red is removed from your note now, green is brought back from this version.',
  );

  await entries.last().click();
  await expect(entries.last()).toHaveAttribute('aria-current', 'true');
  await expect(dialog(page).getByLabel('0 lines added, 3 lines removed')).toBeVisible();
  await expect(dialog(page).locator('.line.del')).toHaveText(['- second line', '- third line', '- fourth line']);
  await shootThemes(page, 'version-history');
  await dialog(page).getByRole('button', { name: 'Maximise' }).click();
  await expect(dialog(page).getByRole('button', { name: 'Restore', exact: true })).toBeVisible();
  expect(await page.evaluate(() => localStorage.getItem('vellumly-version-history-maximized'))).toBe('1');
  await shootThemes(page, 'version-history-maximised');
  await dialog(page).getByRole('button', { name: 'Restore', exact: true }).click();
  expect(await page.evaluate(() => localStorage.getItem('vellumly-version-history-maximized'))).toBe('0');

  await dialog(page).getByRole('button', { name: 'Restore this version' }).click();
  await expect(dialog(page)).toHaveCount(0);
  await expect(tab(page, tabNamed('day.md'))).toHaveAccessibleName(/unsaved/i);
  await expect(source(page)).toHaveText(FIRST.replace(/\n/g, ''));
  expect(readFileSync(note, 'utf8')).toBe(edits.at(-1));
  await page.keyboard.press('Control+s');
  await expect.poll(() => readFileSync(note, 'utf8')).toBe(FIRST);
  // Saving the restored text adds it again as the newest version.
  await expect.poll(() => versionTexts(page, note)).toEqual([...edits, FIRST]);

  // The toolbar button opens it too; Escape and the backdrop close it.
  await page.locator('[data-affordance="versionHistory"]').click();
  await expect(dialog(page)).toBeVisible();
  await page.keyboard.press('Escape');
  await expect(dialog(page)).toHaveCount(0);
  await runCommand(page, 'Version History');
  await expect(dialog(page)).toBeVisible();
  await page.mouse.click(5, 5);
  await expect(dialog(page)).toHaveCount(0);

  // Renaming the folder takes the history along, and leaves the folder whose name starts alike.
  await row(page, 'Journal').click({ button: 'right' });
  await page.getByRole('menuitem', { name: 'Rename' }).click();
  const input = page.getByPlaceholder('Enter name...');
  await input.fill('Diary');
  await input.press('Enter');
  const moved = join(lib, 'Diary', 'day.md');
  await expect.poll(() => versionTexts(page, moved)).toEqual([...edits, FIRST]);
  expect(await versionTexts(page, note)).toEqual([]);
  expect(await versionTexts(page, other)).toEqual(['# Other\n']);

  // Deleting the note removes its versions from the database.
  await row(page, 'Diary').click();
  await row(page, 'day.md').click({ button: 'right' });
  await page.getByRole('menuitem', { name: 'Delete' }).click();
  await page.getByRole('dialog').getByRole('button', { name: 'Delete' }).click();
  await expect.poll(() => versionTexts(page, moved)).toEqual([]);
  expect(await versionTexts(page, other)).toEqual(['# Other\n']);
});

test('a note that was never saved has no history to show', async ({ page }) => {
  await withNotes(page, {}, async () => {
    await page.getByRole('button', { name: 'New File' }).first().click();
    await runCommand(page, 'Version History');
    const alert = page.getByRole('dialog', { name: 'Version History' });
    await expect(alert).toContainText('Save the note first to start tracking versions.');
  });
});
