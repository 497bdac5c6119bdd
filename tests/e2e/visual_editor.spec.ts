// The visual editor in the real page against the real back end: callouts, find and replace, and
// a note that is only looked at keeps its bytes on disk.
import { readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from '@playwright/test';
import { expect, openApp, test } from './backend';
import { answerDialogs, startWithNotes, tab, tabBar, tabNamed } from './pages';
import { recordSocket, settleSocket } from './socket';

const visualDoc = (page: Page) => page.locator('.visual-pane .ProseMirror');

// Opens a note through "Open File"; the file picker's answer comes from the test door.
async function openInVisual(page: Page, file: string) {
  const name = file.slice(file.lastIndexOf('/') + 1);
  await answerDialogs(page, [file]);
  await page.getByRole('button', { name: 'Open File' }).click();
  await expect(tab(page, tabNamed(name))).toHaveAttribute('aria-selected', 'true');
  if ((await page.getByTestId('note-pane').getAttribute('data-mode')) !== 'visual') await page.keyboard.press('Control+4');
  await expect(visualDoc(page)).toBeVisible();
}

test('Enter in an empty last paragraph of a callout leaves the callout', async ({ page }) => {
  const backend = await startWithNotes({ 'callout.md': '> [!tip] Title\n> body\n' });
  const file = join(backend.home, 'Vellumly', 'callout.md');
  try {
    await openApp(page, backend.url);
    await openInVisual(page, file);
    await visualDoc(page).locator('.callout p', { hasText: 'body' }).click();
    await page.keyboard.press('End');
    await page.keyboard.press('Enter');
    await expect(visualDoc(page).locator('.callout p')).toHaveCount(2);
    await page.keyboard.press('Enter');
    await expect(visualDoc(page).locator('.callout p')).toHaveCount(1);
    await page.keyboard.type('outside');
    await expect(visualDoc(page).locator('.callout')).not.toContainText('outside');
    await page.keyboard.press('Control+s');
    await expect.poll(() => readFileSync(file, 'utf8')).toBe('> [!tip] Title\n> body\n\noutside\n');
  } finally {
    await page.context().close();
    await backend.stop();
  }
});

test('find "a" in "aaa" and replace all gives "bbb"', async ({ page }) => {
  const backend = await startWithNotes({ 'letters.md': 'aaa\n' });
  const file = join(backend.home, 'Vellumly', 'letters.md');
  try {
    await openApp(page, backend.url);
    await openInVisual(page, file);
    await visualDoc(page).click();
    await page.keyboard.press('Control+f');
    const find = page.getByRole('textbox', { name: 'Find', exact: true });
    await expect(find).toBeFocused();
    await find.fill('a');
    const panel = page.getByTestId('visual-find');
    await expect(panel).toContainText('1 of 3');
    await expect(visualDoc(page).locator('.vs-match')).toHaveCount(3);
    await page.keyboard.press('Enter');
    await expect(visualDoc(page).locator('.vs-match-current')).toHaveCount(1);
    await page.getByRole('textbox', { name: 'Replace', exact: true }).fill('b');
    await panel.getByRole('button', { name: 'All', exact: true }).click();
    await expect(visualDoc(page)).toHaveText('bbb');
    await expect(panel).toContainText('No results');
    await expect(panel.getByRole('button', { name: 'Next Match' })).toBeDisabled();
    await page.getByRole('textbox', { name: 'Find', exact: true }).press('Escape');
    await expect(panel).toHaveCount(0);
    await page.keyboard.press('Control+s');
    await expect.poll(() => readFileSync(file, 'utf8')).toBe('bbb\n');
  } finally {
    await page.context().close();
    await backend.stop();
  }
});

test('checking a task in the editor saves it checked, with the front matter kept', async ({ page }) => {
  const backend = await startWithNotes({ 'tasks.md': '---\ntags: [x]\n---\n- [ ] task\n- [ ] other\n' });
  const file = join(backend.home, 'Vellumly', 'tasks.md');
  try {
    await openApp(page, backend.url);
    await openInVisual(page, file);
    await visualDoc(page).getByRole('checkbox').first().check();
    await expect(tab(page, /tasks\.md \(unsaved changes\)/)).toBeVisible();
    await page.keyboard.press('Control+s');
    await expect.poll(() => readFileSync(file, 'utf8')).toBe('---\ntags: [x]\n---\n- [x] task\n- [ ] other\n');
  } finally {
    await page.context().close();
    await backend.stop();
  }
});

test('typing [[Plan]] makes a wikilink; clicking it opens the note Plan', async ({ page }) => {
  const backend = await startWithNotes({ 'links.md': 'Go to\n', 'Plan.md': '# The plan\n' });
  try {
    await openApp(page, backend.url);
    await openInVisual(page, join(backend.home, 'Vellumly', 'links.md'));
    await visualDoc(page).locator('p', { hasText: 'Go to' }).click();
    await page.keyboard.press('End');
    await page.keyboard.type(' [[Plan]]');
    const link = visualDoc(page).locator('span.wiki-link[data-target="Plan"]');
    await expect(link).toHaveText('Plan');
    await link.click();
    await expect(tab(page, /^Plan\.md/)).toHaveAttribute('aria-selected', 'true');
  } finally {
    await page.context().close();
    await backend.stop();
  }
});

// Notes whose Markdown the editor writes differently (breaks, underscores, bullets, aliases).
const UNTOUCHED = {
  'front.md': '---\ntitle: Plan\ntags: [a, b]\n---\nFirst line\nsecond line\n\nSome _emphasis_ and __strong__.\n',
  'lists.md': '* one\n* two\n\n1) first\n2) second\n\n- [ ] task 📅 2026-01-02\n',
  'callouts.md': '> [!CAUTION]- Careful\n> text with [[Plan|the plan]]\n\n| a | b |\n|:--|--:|\n| 1 | 2 |\n',
};

test('opening and closing a note without typing leaves the file byte-identical', async ({ page }) => {
  const backend = await startWithNotes(UNTOUCHED);
  const frames = recordSocket(page);
  try {
    await openApp(page, backend.url);
    for (const [name, text] of Object.entries(UNTOUCHED)) {
      const file = join(backend.home, 'Vellumly', name);
      const before = statSync(file).mtimeMs;
      await openInVisual(page, file);
      await expect(visualDoc(page)).not.toBeEmpty();
      // The front matter stays out of the formatted body.
      await expect(visualDoc(page)).not.toContainText('title: Plan');
      // Whatever the editor looks up for the note (links, images) has come back and been drawn, so
      // it has reported whatever it would report.
      await settleSocket(page, frames);
      await expect(tab(page, new RegExp(`^${name.replace('.', '\\.')}$`))).toBeVisible();
      await tabBar(page).getByRole('button', { name: `Close tab: ${name}` }).click();
      await expect(tab(page, new RegExp(name.replace('.', '\\.')))).toHaveCount(0);
      await expect(page.getByRole('dialog')).toHaveCount(0);
      expect(readFileSync(file, 'utf8')).toBe(text);
      expect(statSync(file).mtimeMs).toBe(before);
    }
  } finally {
    await page.context().close();
    await backend.stop();
  }
});
