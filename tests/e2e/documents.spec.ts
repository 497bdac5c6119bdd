// Document import and read-only previews in the real page against the real back end and the
// real converter: the chooser, the save dialog, images beside the note, drops, and the previews.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import type { Page } from '@playwright/test';
import { expect, openApp, test } from './backend';
import { backendQuiet, emitToPage, invokeInPage, shootThemes, startWithNotes, tab, tabNamed } from './pages';

// A 1 x 1 PNG.
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=', 'base64');

/** A one-page PDF with a line of text, its cross-reference table computed. */
function pdf(text: string): Buffer {
  const objects = [
    '<< /Type /Catalog /Pages 2 0 R >>',
    '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>',
    null,
    '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>',
  ];
  const stream = `BT /F1 14 Tf 20 100 Td (${text}) Tj ET`;
  objects[3] = `<< /Length ${stream.length} >>\nstream\n${stream}\nendstream`;
  let out = '%PDF-1.4\n';
  const offsets: number[] = [];
  objects.forEach((body, i) => {
    offsets.push(out.length);
    out += `${i + 1} 0 obj\n${body}\nendobj\n`;
  });
  const xref = out.length;
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const o of offsets) out += `${String(o).padStart(10, '0')} 00000 n \n`;
  out += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(out, 'latin1');
}

/** A Word document with a heading, a paragraph and a picture, made with pandoc. */
function docx(folder: string, name: string) {
  writeFileSync(join(folder, 'pic.png'), PNG);
  writeFileSync(join(folder, 'src.md'), '# Trip notes\n\nWe walked far along the river.\n\n![Map](pic.png)\n');
  execFileSync('pandoc', ['src.md', '-o', name], { cwd: folder });
}

/** An xlsx workbook made with the front end's own spreadsheet package (tests only write with it). */
function workbook(path: string, rows: unknown[][]) {
  const require = createRequire(__filename);
  const XLSX = require(join(__dirname, '..', '..', 'frontend', 'node_modules', 'xlsx'));
  const book = XLSX.utils.book_new();
  XLSX.utils.book_append_sheet(book, XLSX.utils.aoa_to_sheet(rows), 'Sales');
  XLSX.utils.book_append_sheet(book, XLSX.utils.aoa_to_sheet([['Other']]), 'Notes');
  writeFileSync(path, XLSX.write(book, { type: 'buffer', bookType: 'xlsx' }));
}

const stagingDir = (dataDir: string) => join(dataDir, 'vellum-import-staging');
const stagedLeft = (dataDir: string) => (existsSync(stagingDir(dataDir)) ? readdirSync(stagingDir(dataDir)) : []);
const answer = (page: Page, answers: (string | null)[]) => invokeInPage(page, 'plugin:vellumly-test|dialog_answers', { answers });
const dialog = (page: Page, name: string) => page.getByRole('dialog', { name });
const chooser = (page: Page) => page.locator('.open-document');

test('a Word document with a picture becomes a note beside its image folder; a cancelled save leaves no staging behind', async ({ page }) => {
  const backend = await startWithNotes({}, { prepare: (home) => docx(home, 'Trip.docx') });
  try {
    await openApp(page, backend.url);
    const source = join(backend.home, 'Trip.docx');
    const dest = join(backend.home, 'Vellumly', 'Trip.md');

    // First the save dialog is cancelled: the staged conversion is dropped.
    await answer(page, [source, null]);
    await page.getByRole('button', { name: 'Import Document...' }).click();
    await expect(chooser(page).getByRole('heading')).toHaveText('Open Trip.docx');
    await expect(chooser(page).getByRole('button', { name: 'Open as Read-Only' })).toBeVisible();
    await shootThemes(page, 'import-chooser');
    await chooser(page).getByRole('button', { name: 'Convert to Note' }).click();
    await expect(chooser(page)).toHaveCount(0);
    await expect(page.getByTestId('converting-overlay')).toHaveCount(0, { timeout: 60_000 });
    await expect.poll(() => stagedLeft(backend.dataDir), { timeout: 10_000 }).toEqual([]);
    expect(existsSync(dest)).toBe(false);

    // Then it is saved: the note and its picture folder, and the summary says so.
    await answer(page, [source, dest]);
    await page.getByRole('button', { name: 'Import Document...' }).click();
    await chooser(page).press('Enter');
    const done = dialog(page, 'Import Complete');
    await expect(done).toContainText('Imported Trip.docx as Markdown (', { timeout: 60_000 });
    await expect(done).toContainText('Images were saved in the "Trip.assets" folder next to your note.');
    const note = readFileSync(dest, 'utf8');
    expect(note).toContain('Trip notes');
    expect(note).toContain('Trip.assets/');
    const images = readdirSync(join(backend.home, 'Vellumly', 'Trip.assets'));
    expect(images).toHaveLength(1);
    expect(stagedLeft(backend.dataDir)).toEqual([]);
    await done.getByRole('button', { name: 'OK' }).click();
    await expect(tab(page, tabNamed('Trip.md'))).toHaveAttribute('aria-selected', 'true');
  } finally {
    await page.context().close();
    await backend.stop();
  }
});

test('three dropped PDFs import the first and say the others wait', async ({ page }) => {
  const backend = await startWithNotes(
    {},
    {
      prepare: (home) => {
        for (const n of ['a', 'b', 'c']) writeFileSync(join(home, `${n}.pdf`), pdf(`Document ${n} says hello`));
      },
    },
  );
  try {
    await openApp(page, backend.url);
    const paths = ['a', 'b', 'c'].map((n) => `file://${join(backend.home, `${n}.pdf`)}`);
    await answer(page, [join(backend.home, 'a.md')]);
    await emitToPage(page, 'vellumly://drag-drop', { paths, position: { x: 10, y: 10 } });
    const wait = dialog(page, 'One at a Time');
    await expect(wait).toContainText('Importing a.pdf. Please import other files one at a time.');
    await wait.getByRole('button', { name: 'OK' }).click();
    await chooser(page).getByRole('button', { name: 'Convert to Note' }).click();
    await expect(dialog(page, 'Import Complete')).toContainText('Imported a.pdf as Markdown', { timeout: 60_000 });
    expect(readFileSync(join(backend.home, 'a.md'), 'utf8')).toContain('Document a says hello');
    expect(existsSync(join(backend.home, 'b.md'))).toBe(false);
    expect(stagedLeft(backend.dataDir)).toEqual([]);
  } finally {
    await page.context().close();
    await backend.stop();
  }
});

async function openReadOnly(page: Page, path: string) {
  await emitToPage(page, 'open-file', path);
  await chooser(page).getByRole('button', { name: 'Open as Read-Only' }).click();
  await expect(page.getByTestId('preview-tab')).toBeVisible();
}

test('the previews: a 1,500-row workbook shows its first 1,000 rows, CSV, HTML without its local files, Word and an image', async ({ page }) => {
  const backend = await startWithNotes(
    {},
    {
      prepare: (home) => {
        workbook(join(home, 'sales.xlsx'), [['Region', 'Amount'], ...Array.from({ length: 1499 }, (_, i) => [`Region ${i}`, i * 10])]);
        writeFileSync(join(home, 'list.csv'), 'Name,Score\nAnn,"1,200"\nBo,7.5%\n');
        writeFileSync(join(home, 'page.html'), '<h1>Hello page</h1><p>Some text.</p><img src="missing.png"><script>parent.pwned = 1</script>');
        docx(home, 'Trip.docx');
        writeFileSync(join(home, 'pic.png'), PNG);
      },
    },
  );
  try {
    await openApp(page, backend.url);
    const preview = page.getByTestId('preview-tab');

    await openReadOnly(page, join(backend.home, 'sales.xlsx'));
    await expect(preview.getByRole('note')).toHaveText('Showing the first 1,000 rows of 1,500.');
    await expect(preview.locator('tbody tr')).toHaveCount(999);
    await expect(preview.getByRole('tab', { name: 'Notes' })).toBeVisible();
    await expect(preview.locator('tbody tr').first().locator('td').nth(1)).toHaveClass(/numeric/);
    await shootThemes(page, 'preview-sheet');

    await openReadOnly(page, join(backend.home, 'list.csv'));
    await expect(preview.locator('tbody tr')).toHaveCount(2);
    await expect(preview.locator('td', { hasText: '1,200' })).toHaveClass(/numeric/);
    await shootThemes(page, 'preview-csv');

    await openReadOnly(page, join(backend.home, 'page.html'));
    await expect(preview.getByRole('note')).toHaveText('Images and stylesheets referenced by this file are not shown in this preview.');
    const frame = preview.locator('iframe');
    await expect(frame).toHaveAttribute('sandbox', '');
    await expect(page.frameLocator('[data-testid="preview-tab"] iframe').locator('h1')).toHaveText('Hello page');
    expect(await page.evaluate(() => (window as unknown as { pwned?: number }).pwned)).toBeUndefined();
    await shootThemes(page, 'preview-html');

    await openReadOnly(page, join(backend.home, 'Trip.docx'));
    await expect(page.frameLocator('[data-testid="preview-tab"] iframe').locator('body')).toContainText('We walked far along the river.', {
      timeout: 15_000,
    });
    await shootThemes(page, 'preview-docx');

    await emitToPage(page, 'open-file', join(backend.home, 'pic.png'));
    await expect(preview.getByRole('img', { name: 'pic.png' })).toBeVisible();
    await preview.getByRole('button', { name: 'Actual Size' }).click();
    await expect(preview.getByText('100%', { exact: true })).toBeVisible();
    await preview.getByRole('button', { name: 'Zoom In' }).click();
    await expect(preview.getByText('125%', { exact: true })).toBeVisible();
    await shootThemes(page, 'preview-image');
  } finally {
    await page.context().close();
    await backend.stop();
  }
});

test('a preview of a file that is gone says so and offers to convert or close', async ({ page }) => {
  const backend = await startWithNotes({}, { prepare: (home) => mkdirSync(join(home, 'x'), { recursive: true }) });
  try {
    await openApp(page, backend.url);
    await emitToPage(page, 'open-file', join(backend.home, 'gone.png'));
    const preview = page.getByTestId('preview-tab');
    await expect(preview.getByRole('alert')).toBeVisible();
    await preview.getByRole('button', { name: 'Cancel' }).click();
    await expect(preview).toHaveCount(0);
  } finally {
    await page.context().close();
    await backend.stop();
  }
});

test('a conversion can be cancelled from its card, and nothing follows', async ({ page }) => {
  const backend = await startWithNotes(
    {},
    { prepare: (home) => workbook(join(home, 'slow.xlsx'), Array.from({ length: 200 }, (_, i) => [`Row ${i}`, i])) },
  );
  try {
    await openApp(page, backend.url);
    await emitToPage(page, 'open-file', join(backend.home, 'slow.xlsx'));
    await chooser(page).getByRole('button', { name: 'Convert to Note' }).click();
    // Workbooks convert through LibreOffice, which takes a few seconds to start.
    const card = page.getByTestId('converting-overlay');
    await expect(card).toContainText('Converting Document');
    await expect(card).toContainText('slow.xlsx');
    await shootThemes(page, 'converting-card');
    await card.getByRole('button', { name: 'Cancel' }).click();
    await expect(card).toHaveCount(0);
    await expect.poll(() => stagedLeft(backend.dataDir), { timeout: 15_000 }).toEqual([]);
    await backendQuiet(page);
    await expect(page.getByRole('dialog')).toHaveCount(0);
  } finally {
    await page.context().close();
    await backend.stop();
  }
});
