// Footnotes, math and HTML blocks in the Visual Editor, in the real page against the real back
// end: shown as they read (a superscript, a footnote, rendered and sanitised HTML, no raw source),
// and a word typed next to a footnote reference changes that one line of the file by that word.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from '@playwright/test';
import { expect, test } from './backend';
import { answerDialogs, caretAfter, shootThemes, tab, tabNamed, visualDoc, withNotes } from './pages';

const NOTE = readFileSync(join(__dirname, '..', 'fixtures', 'notes', 'reading-list.md'), 'utf8');

async function openInVisual(page: Page, file: string) {
  await answerDialogs(page, [file]);
  await page.getByRole('button', { name: 'Open File' }).click();
  await expect(tab(page, tabNamed(file.slice(file.lastIndexOf('/') + 1)))).toHaveAttribute('aria-selected', 'true');
  if ((await page.getByTestId('note-pane').getAttribute('data-mode')) !== 'visual') await page.keyboard.press('Control+4');
  await expect(page.getByTestId('note-pane')).toHaveAttribute('data-mode', 'visual');
  await expect(visualDoc(page)).toBeVisible();
}

test('footnotes, math and HTML blocks show as they read; a word typed next to a footnote reference changes only its line', async ({ page }) => {
  test.setTimeout(90_000);
  await withNotes(page, { 'reading-list.md': NOTE }, async (backend) => {
    const file = join(backend.home, 'Vellumly', 'reading-list.md');
    await openInVisual(page, file);
    const doc = visualDoc(page);

    // The paragraph with footnote references is text with superscript marks, not source.
    const paragraph = doc.locator('p', { hasText: 'Three books' });
    await expect(paragraph.locator('sup.footnote-ref')).toHaveText(['first', '2']);
    await expect(doc.locator('p', { hasText: 'growth law' }).locator('.math-inline')).toHaveCount(3);
    await expect(doc.locator('.raw-source[data-kind="math"] .math-display')).toHaveText('∑i=1n xi ≈ n⁄2');
    await expect(doc.locator('.raw-source[data-kind="footnote"] .footnote-label')).toHaveText(['first', '2']);
    await expect(doc.locator('.raw-source[data-kind="footnote"] .footnote-text').first()).toContainText('All three were borrowed');
    await expect(doc.locator('.raw-html .shelf b')).toHaveText('city library');
    await expect(doc.locator('.raw-html details summary')).toHaveText('Quotes I kept');
    // No block of the note is shown as plain source; only the script and the closing tag, which
    // read as nothing, show as a quiet line.
    await expect(doc.locator('.raw-source[data-kind="source"]')).toHaveCount(0);
    await expect(doc.locator('.raw-quiet')).toHaveCount(2);
    // Nothing the note brings runs: no handler, no script.
    await expect(doc.locator('[onclick], [onerror], script')).toHaveCount(0);
    expect(await page.evaluate(() => (window as unknown as { __pwned?: number }).__pwned)).toBeUndefined();

    await shootThemes(page, 'visual-constructs');

    // Clicking an HTML block opens its source; Escape shows it rendered again, unchanged.
    await doc.locator('.raw-html .shelf').click();
    const source = doc.getByRole('textbox', { name: 'Block source' });
    await expect(source).toBeVisible();
    await expect(source).toHaveValue(/^<div class="shelf" onclick=/);
    await shootThemes(page, 'visual-constructs-open');
    await page.keyboard.press('Escape');
    await expect(source).toHaveCount(0);
    await expect(doc.locator('.raw-html .shelf b')).toHaveText('city library');

    // A word right after the first footnote reference.
    await caretAfter(page, 'books');
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('ArrowRight');
    await page.keyboard.type(' really');
    await page.keyboard.press('Control+s');
    const before = NOTE.split('\n');
    await expect.poll(() => readFileSync(file, 'utf8')).not.toBe(NOTE);
    const after = readFileSync(file, 'utf8').split('\n');
    expect(after).toHaveLength(before.length);
    const changed = before.flatMap((line, i) => (line === after[i] ? [] : [[line, after[i]]]));
    expect(changed).toEqual([
      [
        'Three books[^first] changed how I think about time.[^2] The second one is long.',
        'Three books[^first] really changed how I think about time.[^2] The second one is long.',
      ],
    ]);
  });
});
