// The PDF viewer against the real back end: pages, outline, find, web links, highlights by text
// and by area written to the annotations note beside the PDF, comments that survive a reload,
// and undo that restores the note exactly.
import { chmodSync, existsSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Page } from '@playwright/test';
import { expect, test } from './backend';
import { emitToPage, shootThemes, withNotes } from './pages';
import { makePdf } from './pdfFixture';

const PDF_TEST_TIMEOUT_MS = 90_000;
const PAPER = makePdf(
  [
    { lines: ['The quick brown fox jumps over the lazy dog.', 'Visit the documentation site for more.'], link: { line: 1, url: 'https://example.com/docs' } },
    { lines: ['Second page with quick notes.', 'Nothing else here.'] },
    { lines: ['Chapter two begins here.', 'A quick end.'] },
  ],
  [
    { title: 'Chapter One', page: 1 },
    { title: 'Chapter Two', page: 3 },
  ],
);

const viewer = (page: Page) => page.getByTestId('pdf-preview');
const pdfPage = (page: Page, n: number) => viewer(page).locator(`.pdf-page[data-page="${n}"]`);

/** Opens the PDF as a read-only preview and waits for its first page to be drawn. */
async function openPdf(page: Page, path: string) {
  await emitToPage(page, 'open-file', path);
  const readOnly = page.getByRole('button', { name: 'Open as Read-Only' });
  await expect(viewer(page).or(readOnly)).toBeVisible();
  if (await readOnly.isVisible()) await readOnly.click();
  await expect(pdfPage(page, 1).locator('.textLayer span').first()).toBeVisible();
}

/** Selects the text of a page's text-layer span from one offset to another, as a drag would. */
async function selectInSpan(page: Page, n: number, text: string, from: number, to: number) {
  await page.evaluate(
    ([n, text, from, to]) => {
      const span = [...document.querySelectorAll(`.pdf-page[data-page="${n}"] .textLayer span`)].find((s) => s.textContent?.includes(text as string))!;
      const node = span.firstChild!;
      const range = document.createRange();
      range.setStart(node, from as number);
      range.setEnd(node, to as number);
      const sel = window.getSelection()!;
      sel.removeAllRanges();
      sel.addRange(range);
    },
    [n, text, from, to] as const,
  );
}

test('a PDF opens with its pages and outline, finds text, and its web links go to the desktop opener', async ({ page }) => {
  // Drawing PDF pages takes seconds of its own on a loaded machine.
  test.setTimeout(PDF_TEST_TIMEOUT_MS);
  const tools = mkdtempSync(join(tmpdir(), 'vellumly-opener-'));
  const opened = join(tools, 'opened.txt');
  const opener = join(tools, 'opener.sh');
  writeFileSync(opener, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`);
  chmodSync(opener, 0o755);
  await withNotes(
    page,
    { 'paper.pdf': PAPER, 'paper-v1.pdf.annotations.md': '# Annotations: paper-v1.pdf\n' },
    async (backend) => {
      await openPdf(page, join(backend.home, 'Vellumly', 'paper.pdf'));
      const v = viewer(page);
      await expect(v.getByText(/of 3$/)).toBeVisible();
      const leftover = v.getByRole('status').filter({ hasText: 'Annotations for a previous file name were found nearby.' });
      await expect(leftover.locator('span')).toHaveText('Annotations for a previous file name were found nearby. Rename that note to match this PDF to see them.');
      await leftover.getByRole('button', { name: 'Dismiss' }).click();
      await expect(leftover).toHaveCount(0);

      await v.getByRole('button', { name: 'Outline' }).click();
      const tree = v.getByRole('tree', { name: 'Outline' });
      await expect(tree.getByRole('button', { name: /Chapter/ })).toHaveText(['Chapter One', 'Chapter Two']);
      await tree.getByRole('button', { name: 'Chapter Two' }).click();
      await expect(v.getByRole('textbox', { name: 'Page' })).toHaveValue('3');
      await shootThemes(page, 'pdf-outline');

      await v.getByRole('button', { name: 'Thumbnails' }).click();
      await expect(v.getByRole('button', { name: /^Go to page \d$/ })).toHaveCount(3);
      await v.getByRole('button', { name: 'Go to page 2' }).click();
      await expect(v.getByRole('textbox', { name: 'Page' })).toHaveValue('2');
      await expect(v.locator('.thumb.current')).toHaveText('2');
      await shootThemes(page, 'pdf-thumbnails');

      await v.locator('.pdf-pages').click({ position: { x: 5, y: 5 } });
      await page.keyboard.press('Control+f');
      const find = v.getByRole('textbox', { name: 'Find in document' });
      await expect(find).toBeFocused();
      await find.fill('QUICK');
      await expect(v.locator('.find-count')).toHaveText('1 / 3');
      await find.press('Enter');
      await expect(v.locator('.find-count')).toHaveText('2 / 3');
      await find.press('Shift+Enter');
      await find.press('Shift+Enter');
      await expect(v.locator('.find-count')).toHaveText('3 / 3');
      await expect(pdfPage(page, 3).locator('.find-active')).toHaveCount(1);
      await find.fill('zebra');
      await expect(v.locator('.find-count')).toHaveText('No matches');
      await find.press('Escape');
      await expect(find).toHaveCount(0);

      await v.getByRole('button', { name: 'Previous Page' }).click();
      await v.getByRole('textbox', { name: 'Page' }).fill('1');
      await v.getByRole('textbox', { name: 'Page' }).press('Enter');
      const link = pdfPage(page, 1).locator('a.pdf-link');
      await expect(link).toHaveAttribute('href', 'https://example.com/docs');
      await link.click();
      await expect.poll(() => (existsSync(opened) ? readFileSync(opened, 'utf8') : '')).toBe('https://example.com/docs\n');
      expect(existsSync(join(backend.home, 'Vellumly', 'paper.pdf.annotations.md'))).toBe(false);
    },
    { env: { VELLUMLY_URL_OPENER: opener } },
  );
});

test('text and area highlights go into the annotations note; comments with a heading line survive a reload; undo restores the note', async ({ page }) => {
  // Drawing PDF pages takes seconds of its own on a loaded machine.
  test.setTimeout(PDF_TEST_TIMEOUT_MS);
  await withNotes(page, { 'paper.pdf': PAPER }, async (backend) => {
    const pdf = join(backend.home, 'Vellumly', 'paper.pdf');
    const notePath = `${pdf}.annotations.md`;
    await openPdf(page, pdf);
    const v = viewer(page);

    // "quick notes" on page 2, by text selection and the pill.
    await v.getByRole('textbox', { name: 'Page' }).fill('2');
    await v.getByRole('textbox', { name: 'Page' }).press('Enter');
    await expect(pdfPage(page, 2).locator('.textLayer span').first()).toBeVisible();
    await selectInSpan(page, 2, 'Second page', 17, 28);
    const pill = v.getByRole('button', { name: 'Add Highlight' });
    await expect(pill).toHaveAttribute('title', 'Add Highlight (H)');
    await pill.click();
    const popover = v.getByRole('dialog', { name: 'Add Highlight' });
    await popover.getByRole('radio', { name: 'Underline' }).check();
    await popover.getByRole('radio', { name: 'Blue' }).check();
    await popover.getByRole('textbox', { name: 'Add a Comment (Optional)' }).fill('  Worth a look  ');
    await shootThemes(page, 'pdf-popover');
    await popover.getByRole('button', { name: 'Save' }).click();
    await expect(popover).toHaveCount(0);
    await expect.poll(() => (existsSync(notePath) ? readFileSync(notePath, 'utf8') : '')).toMatch(/> quick notes\nrects: [\d. ;]+\nstyle: underline\n\nWorth a look\n$/);
    await expect(pdfPage(page, 2).locator('.hl-box.hl-underline.hl-blue')).toHaveCount(1);

    // An area on page 1 with the area tool.
    await v.getByRole('button', { name: 'Area Highlight: drag a rectangle over a figure or diagram' }).click();
    await v.getByRole('textbox', { name: 'Page' }).fill('1');
    await v.getByRole('textbox', { name: 'Page' }).press('Enter');
    const box = (await pdfPage(page, 1).boundingBox())!;
    await page.mouse.move(box.x + 100, box.y + 300);
    await page.mouse.down();
    await page.mouse.move(box.x + 220, box.y + 380, { steps: 4 });
    await page.mouse.up();
    await expect.poll(() => readFileSync(notePath, 'utf8')).toMatch(/## \[p1\] yellow \([0-9a-f]{6}\)\nstyle: area\nrect: [\d.]+ [\d.]+ [\d.]+ [\d.]+\n$/);
    const beforeComment = readFileSync(notePath, 'utf8');
    const text = readFileSync(notePath, 'utf8');
    expect(text.startsWith('# Annotations: paper.pdf\n\nSource: paper.pdf (same folder)\n\n## [p2] blue (')).toBe(true);
    await page.keyboard.press('Escape');

    // A comment holding a "## [p" line, through the sidebar.
    await v.getByRole('button', { name: /^Annotations/ }).click();
    const list = v.getByRole('region', { name: 'Annotations' });
    await expect(list.locator('.entry')).toHaveCount(2);
    const area = list.locator('.entry', { hasText: 'Page 1, area' });
    await area.getByRole('button', { name: 'Add Comment' }).click();
    await area.getByRole('textbox', { name: 'Comment' }).fill('First line\n## [p9] not a heading\nlast');
    await page.keyboard.press('Control+Enter');
    await expect.poll(() => readFileSync(notePath, 'utf8')).toContain('\n\nFirst line\n\\## [p9] not a heading\nlast\n');
    await shootThemes(page, 'pdf-sidebar');

    // Undo the comment: the note is byte for byte what it was before; redo puts it back.
    await v.locator('.pdf-pages').click({ position: { x: 5, y: 5 } });
    await page.keyboard.press('Control+z');
    await expect.poll(() => readFileSync(notePath, 'utf8')).toBe(beforeComment);
    await page.keyboard.press('Control+Shift+z');
    await expect.poll(() => readFileSync(notePath, 'utf8')).toContain('\\## [p9] not a heading');

    await page.reload();
    await expect(page.locator('[data-workspace-ready="true"]')).toBeVisible();
    await openPdf(page, pdf);
    await v.getByRole('button', { name: /^Annotations/ }).click();
    await expect(list.locator('.entry', { hasText: 'Page 1, area' }).locator('.comment')).toHaveText('First line\n## [p9] not a heading\nlast');
    await list.getByRole('button', { name: 'Open Annotations Note' }).click();
    await expect(page.getByRole('tab', { name: /^paper\.pdf\.annotations\.md/ })).toHaveAttribute('aria-selected', 'true');

  });
});
