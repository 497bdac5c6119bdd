// Notes too large for the Visual Editor stay in the Editor: a switch is refused with a notice
// that gives the size, every other way in (opening, a restored tab, a note that grew on disk)
// lands in the Editor with the notice, and nothing of the note is touched on the way.
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from '@playwright/test';
import { expect, openApp, test } from './backend';
import { answerDialogs, recordSighting, shootThemes, tab, tabNamed, visualDoc, withNotes } from './pages';

/** The page's limit, in bytes of UTF-8. */
const LIMIT = 384 * 1024;
const MIB = 1024 * 1024;
/** Reading a large note over the bridge takes seconds on a loaded machine. */
const OPEN_WAIT_MS = 30_000;
/** A loaded machine can take seconds to report a file written from outside. */
const DISK_CHANGE_WAIT_MS = 30_000;
const notice = (size: string, where: string) =>
  `This note is ${size}, over the Visual Editor's limit of 384 KiB, so it ${where} for speed. The Editor handles notes of any size.`;

/** A note of exactly `bytes` bytes: paragraphs and lists, every line different. */
function noteOf(bytes: number): string {
  let text = '# A long note\n\n';
  for (let i = 0; text.length < bytes; i++) text += i % 5 === 4 ? `- item ${i} of a list\n\n` : `Paragraph ${i} of a note that keeps going, with *some* words.\n\n`;
  return text.slice(0, bytes - 1) + '\n';
}

const pane = (page: Page) => page.getByTestId('note-pane');
const modeButton = (page: Page, name: string) => page.getByRole('group', { name: 'View mode' }).getByRole('button', { name, exact: true });
const notices = (page: Page, text: string) => page.getByRole('status').filter({ hasText: text });

async function openNote(page: Page, path: string) {
  await answerDialogs(page, [path]);
  await page.getByRole('button', { name: 'Open File' }).click();
  await expect(tab(page, tabNamed(path.slice(path.lastIndexOf('/') + 1)))).toHaveAttribute('aria-selected', 'true', { timeout: OPEN_WAIT_MS });
}

test('a note over the limit stays in the Editor: the switch is refused with the notice, the file keeps its bytes, typing still works', async ({ page }) => {
  test.setTimeout(120_000);
  const big = noteOf(2 * MIB);
  await withNotes(page, { 'big.md': big }, async (backend) => {
    const file = join(backend.home, 'Vellumly', 'big.md');
    await openNote(page, file);
    await expect(pane(page)).toHaveAttribute('data-mode', 'editor');
    await expect(notices(page, notice('2 MiB', 'opened in the Editor'))).toHaveCount(1);

    // Both ways of asking: the key and the mode switch's button; a second refusal replaces the
    // first notice instead of stacking another.
    const refused = notices(page, notice('2 MiB', 'stays in the Editor'));
    await page.keyboard.press('Control+4');
    await expect(refused).toHaveCount(1);
    await page.keyboard.press('Control+4');
    await expect(refused).toHaveCount(1);
    await refused.getByRole('button', { name: 'Dismiss Notice' }).click();
    await expect(refused).toHaveCount(0);
    await modeButton(page, 'Visual Editor').click();
    await expect(refused).toHaveCount(1);
    await expect(pane(page)).toHaveAttribute('data-mode', 'editor');
    await expect(page.locator('.visual-pane')).toHaveCount(0);
    await shootThemes(page, 'visual-limit-notice');

    // From the Viewer the notice says the note stays there.
    await page.keyboard.press('Control+1');
    await expect(pane(page)).toHaveAttribute('data-mode', 'viewer');
    await page.keyboard.press('Control+4');
    await expect(notices(page, notice('2 MiB', 'stays in the Viewer'))).toHaveCount(1);
    await expect(pane(page)).toHaveAttribute('data-mode', 'viewer');
    expect(readFileSync(file, 'utf8') === big).toBe(true);
    await expect(tab(page, /unsaved changes/)).toHaveCount(0);

    await modeButton(page, 'Editor').click();
    await expect(pane(page)).toHaveAttribute('data-mode', 'editor');
    await page.locator('.source-pane .cm-content').click();
    await page.keyboard.press('Control+End');
    await page.keyboard.type('typed at the end');
    await expect(tab(page, /unsaved changes/)).toHaveCount(1);
    await page.keyboard.press('Control+s');
    await expect(tab(page, /unsaved changes/)).toHaveCount(0);
    expect(readFileSync(file, 'utf8') === big + 'typed at the end').toBe(true);
  });
});

test('a note at the limit opens in the Visual Editor and switches back to it', async ({ page }) => {
  test.setTimeout(120_000);
  const edge = noteOf(LIMIT);
  await withNotes(page, { 'edge.md': edge }, async (backend) => {
    await openNote(page, join(backend.home, 'Vellumly', 'edge.md'));
    await expect(pane(page)).toHaveAttribute('data-mode', 'visual');
    await expect(visualDoc(page)).toHaveAttribute('contenteditable', 'true', { timeout: 60_000 });
    await page.keyboard.press('Control+3');
    await expect(pane(page)).toHaveAttribute('data-mode', 'editor');
    await page.keyboard.press('Control+4');
    await expect(pane(page)).toHaveAttribute('data-mode', 'visual');
    await expect(visualDoc(page)).toContainText('Paragraph 1 of a note');
    await expect(page.getByRole('status').filter({ hasText: "Visual Editor's limit" })).toHaveCount(0);
  });
});

test('a note that grows past the limit on disk, and its restored tab, come back in the Editor with the notice', async ({ page }) => {
  test.setTimeout(120_000);
  const big = noteOf(MIB + 1);
  await withNotes(page, { 'grows.md': '# Grows\n\nA short note for now.\n' }, async (backend) => {
    const file = join(backend.home, 'Vellumly', 'grows.md');
    await openNote(page, file);
    await expect(pane(page)).toHaveAttribute('data-mode', 'visual');
    await expect(visualDoc(page)).toContainText('A short note for now.');

    // The page may be busy with the large text for longer than the notice shows: it is watched for.
    let shown = await recordSighting(page, '[role="status"]', notice('1.1 MiB', 'is shown in the Editor'));
    writeFileSync(file, big);
    // The change on disk reaches the page when the folder watcher reports it.
    await expect(pane(page)).toHaveAttribute('data-mode', 'editor', { timeout: DISK_CHANGE_WAIT_MS });
    expect(await shown()).toBe(true);
    await expect(page.locator('.source-pane .cm-content')).toContainText('Paragraph 1 of a note');

    // A tab stored in the Visual Editor whose file became large while the window was away.
    writeFileSync(file, '# Grows\n\nShort again.\n');
    await expect(page.locator('.source-pane .cm-content')).toContainText('Short again.', { timeout: DISK_CHANGE_WAIT_MS });
    await page.keyboard.press('Control+4');
    await expect(pane(page)).toHaveAttribute('data-mode', 'visual');
    await expect.poll(() => page.evaluate(() => /"mode":"visual"/.test(localStorage.getItem('vellumly-tabs-state') ?? ''))).toBe(true);
    await page.goto('about:blank');
    writeFileSync(file, big);
    await openApp(page, backend.url);
    shown = await recordSighting(page, '[role="status"]', notice('1.1 MiB', 'is shown in the Editor'));
    await tab(page, tabNamed('grows.md')).click();
    await expect(pane(page)).toHaveAttribute('data-mode', 'editor', { timeout: DISK_CHANGE_WAIT_MS });
    expect(await shown()).toBe(true);
    await expect(page.locator('.source-pane .cm-content')).toContainText('Paragraph 1 of a note');
    expect(readFileSync(file, 'utf8') === big).toBe(true);
    await expect(tab(page, /unsaved changes/)).toHaveCount(0);
  });
});
