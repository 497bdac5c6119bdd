// Edits as exact as the round trip, in the real page against the real back end: a page that ends
// abruptly in the middle of steady typing loses at most the last second, and the restored tab
// shows the text it says is unsaved; Visual Editor edits keep links, line breaks and line ends.
import { readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from '@playwright/test';
import { expect, openApp, test } from './backend';
import { answerDialogs, caretAfter, tab, tabNamed, visualDoc, withNotes } from './pages';

/** Typed text older than this must be in storage when the page ends. */
const KEPT_WITHIN_MS = 1000;
/** A loaded machine runs timers late; this much more is forgiven. */
const LOAD_SLACK_MS = 500;
/** How long the steady typing goes on before the page ends. */
const BURST_MS = 8000;
/** Pause between typed words. */
const WORD_GAP_MS = 120;

const sourceContent = (page: Page) => page.locator('.source-pane .cm-content');
const unsavedTabs = (page: Page) => page.getByRole('tablist', { name: 'Open Tabs' }).getByRole('tab', { name: /unsaved changes/ });

async function showMode(page: Page, mode: 'editor' | 'visual') {
  if ((await page.getByTestId('note-pane').getAttribute('data-mode')) !== mode) await page.keyboard.press(mode === 'visual' ? 'Control+4' : 'Control+3');
  await expect(page.getByTestId('note-pane')).toHaveAttribute('data-mode', mode);
  await expect(mode === 'visual' ? visualDoc(page) : sourceContent(page)).toBeVisible();
}

async function openNote(page: Page, file: string) {
  await answerDialogs(page, [file]);
  await page.getByRole('button', { name: 'Open File' }).click();
  await expect(tab(page, tabNamed(file.slice(file.lastIndexOf('/') + 1)))).toHaveAttribute('aria-selected', 'true');
}

/** Ends the page's process at once: nothing of the page runs after this (no pagehide). */
async function crash(page: Page) {
  const cdp = await page.context().newCDPSession(page);
  const crashed = page.waitForEvent('crash');
  void cdp.send('Page.crash').catch(() => undefined);
  await crashed;
}

for (const mode of ['editor', 'visual'] as const) {
  test(`${mode}: a page that ends in the middle of steady typing loses at most the last second, and the restored tab shows its unsaved text`, async ({ page }) => {
    test.setTimeout(90_000);
    await withNotes(page, { 'burst.md': '# Burst\n\nStart here.\n' }, async (backend) => {
      await openNote(page, join(backend.home, 'Vellumly', 'burst.md'));
      await showMode(page, mode);
      const editable = mode === 'visual' ? visualDoc(page) : sourceContent(page);
      await editable.click();
      await page.keyboard.press('Control+End');
      const typed: { word: string; at: number }[] = [];
      const started = Date.now();
      for (let n = 0; Date.now() - started < BURST_MS; n++) {
        const word = `w${String(n).padStart(3, '0')}`;
        await page.keyboard.type(` ${word}`);
        typed.push({ word, at: Date.now() });
        await page.waitForTimeout(WORD_GAP_MS);
      }
      const endedAt = Date.now();
      await crash(page);

      const next = await page.context().newPage();
      await openApp(next, backend.url);
      await expect(unsavedTabs(next)).toHaveCount(1);
      await tab(next, tabNamed('burst.md')).click();
      await showMode(next, mode);
      const shown = mode === 'visual' ? visualDoc(next) : sourceContent(next);
      const mustHave = typed.filter((t) => t.at < endedAt - KEPT_WITHIN_MS - LOAD_SLACK_MS);
      expect(mustHave.length).toBeGreaterThan(10);
      const last = mustHave.at(-1) as { word: string };
      // The restored tab shows the text it says is unsaved, not the file's.
      await expect(shown).toContainText(last.word);
      const text = (await shown.textContent()) ?? '';
      const missing = mustHave.filter((t) => !text.includes(t.word)).map((t) => t.word);
      expect(missing).toEqual([]);
      // Nothing was written to the file: the text waits, unsaved, for the user.
      expect(readFileSync(join(backend.home, 'Vellumly', 'burst.md'), 'utf8')).toBe('# Burst\n\nStart here.\n');
    });
  });
}

const CORPUS = join(__dirname, '..', 'fixtures', 'edit-corpus');


test('Visual Editor edits keep code links, reference links, <br/>, entities, CRLF and a missing final newline; an unchanged note is not written', async ({ page }) => {
  test.setTimeout(90_000);
  const readme = readFileSync(join(CORPUS, 'package-readme.md'), 'utf8');
  const windows = readFileSync(join(CORPUS, 'windows-notes.md'), 'utf8');
  await withNotes(page, { 'package-readme.md': readme, 'windows-notes.md': windows }, async (backend) => {
    const folder = join(backend.home, 'Vellumly');
    // Shown and saved without an edit: the file is not written at all.
    await openNote(page, join(folder, 'package-readme.md'));
    await showMode(page, 'visual');
    const before = statSync(join(folder, 'package-readme.md')).mtimeMs;
    await page.keyboard.press('Control+s');
    await expect(page.locator('.visually-hidden[aria-live="polite"]')).toHaveText('Saved');
    expect(statSync(join(folder, 'package-readme.md')).mtimeMs).toBe(before);

    // One word typed in blocks with a code link, a reference link, "<br/>" lines, entities and
    // escapes: the file differs by those words only.
    const words: [string, string][] = [
      ['tiny', ' fast'],
      ['described', ' fully'],
      ['Street', ' name'],
      ['Note', 's'],
      ['Meeting', ' minutes'],
      ['Ship', ' out'],
      ['Prices', ' and fees'],
      ['Last', ' words'],
    ];
    let expectedReadme = readme;
    let expectedWindows = windows;
    for (const [word, typed] of words) {
      const inReadme = readme.includes(word) && !windows.includes(word);
      const name = inReadme ? 'package-readme.md' : 'windows-notes.md';
      if (!(await tab(page, tabNamed(name)).count())) await openNote(page, join(folder, name));
      await tab(page, tabNamed(name)).click();
      await showMode(page, 'visual');
      await caretAfter(page, word);
      await page.keyboard.type(typed);
      if (inReadme) expectedReadme = expectedReadme.replace(word, word + typed);
      else expectedWindows = expectedWindows.replace(word, word + typed);
    }
    for (const name of ['package-readme.md', 'windows-notes.md']) {
      await tab(page, tabNamed(name)).click();
      await page.keyboard.press('Control+s');
    }
    await expect.poll(() => readFileSync(join(folder, 'package-readme.md'), 'utf8')).toBe(expectedReadme);
    await expect.poll(() => readFileSync(join(folder, 'windows-notes.md'), 'utf8')).toBe(expectedWindows);
  });
});
