// Export to PDF through the real page and back end: the menu, the overlay, and a file whose
// pages are what the page groups promise.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { expect, test } from './backend';
import { answerDialogs, invokeInPage, openHandedOver, shootThemes, tryInPage, withNotes } from './pages';

// The door here takes messages of at most 64 KiB, so the PDF goes in slices of 32 KiB and a
// larger call is refused by the page itself.
const DOOR_MESSAGE_BYTES = 64 << 10;
const SLICE_BYTES = DOOR_MESSAGE_BYTES / 2;
const BUSY_PAGE_MS = 3000;
// The page socket's send timeout, shrunk for the test of a page that goes quiet after a burst.
const PAGE_SEND_MS = 1000;
const CALLS_PER_BURST = 50;
const BURSTS = 5;

const EXPORT_TEST_TIMEOUT_MS = 90_000;
const block = (px: number) => `<div style="height: ${px}px"></div>`;

// Pages are read back at this resolution: a CSS pixel of the note is RENDER_DPI / 96 rows.
const RENDER_DPI = 30;
const ROWS_PER_PX = RENDER_DPI / 96;
// How far a JPEG-encoded flat colour may stray from what was drawn.
const COLOUR_SLACK = 60;
const BLENDED_ROWS = 3;
// A channel below this is ink, not paper.
const INK = 200;
// A page whose content ends above this share of its height, but the last, is a group spilling over.
const SPILL_SHARE = 0.2;
// Blocks of flat colour, in the note's order, and a gradient of blue in between.
const PALETTE: [number, number, number][] = [
  [230, 30, 30], [30, 160, 30], [240, 200, 0], [200, 0, 200], [0, 190, 190], [240, 120, 0], [120, 60, 0],
  [250, 150, 180], [150, 150, 150], [90, 200, 90], [100, 100, 230], [180, 180, 40], [40, 120, 200],
];
const COLOUR_BLOCK_PX = 700;
const GRADIENT_PX = 20000;
const GRADIENT_PAGES = 21;
const colourBlock = ([r, g, b]: [number, number, number]) => `<div style="height: ${COLOUR_BLOCK_PX}px; background: rgb(${r}, ${g}, ${b})"></div>`;

type Rgb = [number, number, number];

/** Each page of a PDF rendered with pdftoppm, as its size and a reader of its pixels. */
function renderedPages(pdf: string): { width: number; height: number; at: (x: number, y: number) => Rgb }[] {
  const dir = mkdtempSync(join(tmpdir(), 'vellumly-pdf-pages-'));
  try {
    execFileSync('pdftoppm', ['-r', String(RENDER_DPI), pdf, join(dir, 'p')]);
    return readdirSync(dir).sort().map((name) => {
      const buf = readFileSync(join(dir, name));
      const header = /^P6\s+(\d+)\s+(\d+)\s+\d+\s/.exec(buf.toString('latin1', 0, 40))!;
      const width = Number(header[1]);
      const at = (x: number, y: number): Rgb => {
        const i = header[0].length + 3 * (y * width + x);
        return [buf[i]!, buf[i + 1]!, buf[i + 2]!];
      };
      return { width, height: Number(header[2]), at };
    });
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

/** Each page of a PDF as rows of the colour down its middle. */
function pageColumns(pdf: string): Rgb[][] {
  return renderedPages(pdf).map(({ width, height, at }) => Array.from({ length: height }, (_, y) => at(Math.floor(width / 2), y)));
}

/**
 * What a PDF of the colour note shows, top to bottom over all its pages: runs of palette colours
 * (index and rows) and the gradient's blue values, with paper left out.
 */
function readColourNote(pdf: string) {
  const runs: { colour: number; rows: number }[] = [];
  const blues: number[] = [];
  for (const column of pageColumns(pdf)) {
    for (const [r, g, b] of column) {
      if (r > 235 && g > 235 && b > 235) continue;
      if (r < 40 && g < 40) {
        blues.push(b);
        continue;
      }
      const distance = PALETTE.map(([pr, pg, pb]) => Math.max(Math.abs(pr - r), Math.abs(pg - g), Math.abs(pb - b)));
      const colour = distance.indexOf(Math.min(...distance));
      if (distance[colour]! >= COLOUR_SLACK) continue; // a blended row at a block's edge
      if (runs.at(-1)?.colour === colour) runs.at(-1)!.rows++;
      else runs.push({ colour, rows: 1 });
    }
  }
  // A few rows where two blocks meet (or a block meets the paper) blend into another colour.
  const blocks: typeof runs = [];
  for (const run of runs.filter((r) => r.rows > BLENDED_ROWS)) {
    if (blocks.at(-1)?.colour === run.colour) blocks.at(-1)!.rows += run.rows;
    else blocks.push({ ...run });
  }
  return { runs: blocks, blues };
}

/** How far down each page of a PDF its last inked row is, as a share of the page's height. */
function lastInk(pdf: string): number[] {
  return renderedPages(pdf).map(({ width, height, at }) => {
    let last = -1;
    for (let y = 0; y < height; y++) {
      for (let x = 0; x < width; x++) {
        if (at(x, y).every((c) => c < INK)) {
          last = y;
          break;
        }
      }
    }
    return last / height;
  });
}

/** The PDF without its creation date, which is all two exports of one note may differ in. */
const undated = (pdf: string) => readFileSync(pdf).toString('latin1').replace(/\/CreationDate \([^)]*\)/, '');

test('a tall note exports to a PDF with one page per page unit of each group, written in slices, and nothing is left in the page', async ({ page }) => {
  // Rasterising pages in Chromium takes seconds of its own on a loaded machine.
  test.setTimeout(EXPORT_TEST_TIMEOUT_MS);
  // 3,000 + 3,000 + a 20,000-pixel block: groups of 3,000, 3,000 and slices of 7,680, 7,680
  // and 4,640 pixels, i.e. 4 + 4 + 8 + 8 + 5 letter pages of 960 pixels.
  const note = ['# Tall', block(3000), block(3000), block(20000)].join('\n\n');
  await withNotes(page, { 'Tall.md': note }, async (backend) => {
    await openHandedOver(page, join(backend.home, 'Vellumly', 'Tall.md'));
    await page.keyboard.press('Control+e');
    const menu = page.getByRole('menu', { name: 'Export' });
    await expect(menu.getByRole('menuitem')).toHaveText(['Export to HTML', 'Export to PDF']);
    await shootThemes(page, 'export-menu');
    await page.keyboard.press('Control+e');
    await expect(menu).toBeHidden();

    // A call past the door's limit fails alone instead of hanging or ending the connection.
    const tooLarge = await tryInPage(page, 'save_file', { path: join(backend.home, 'big.txt'), content: 'x'.repeat(DOOR_MESSAGE_BYTES) });
    expect(tooLarge.error).toMatch(/^This request is too large to send to Vellumly \(0\.1 MiB; the limit is 0\.1 MiB\)\.$/);
    expect(existsSync(join(backend.home, 'big.txt'))).toBe(false);

    const target = join(backend.home, 'Tall export.pdf');
    await answerDialogs(page, [target]);
    await page.keyboard.press('Control+e');
    await menu.getByRole('menuitem', { name: 'Export to PDF' }).click();
    const overlay = page.getByTestId('progress-overlay');
    await expect(overlay.getByRole('heading')).toHaveText('Exporting PDF');
    await expect(overlay.locator('.line')).toHaveText(/^\d+% , page group \d of [15]$/);
    await expect(overlay.getByRole('button', { name: 'Cancel' })).toHaveCount(0);
    await shootThemes(page, 'export-overlay');
    await expect(overlay).toBeHidden({ timeout: 60_000 });
    // A finished export says where it went.
    await expect(page.getByText(`Exported to PDF: ${target}`)).toBeVisible();

    expect(existsSync(target)).toBe(true);
    const info = execFileSync('pdfinfo', [target]).toString();
    expect(info).toMatch(/^Pages:\s+29$/m);
    expect(info).toMatch(/^Page size:\s+612 x 792 pts/m);
    expect(statSync(target).size).toBeGreaterThan(2 * SLICE_BYTES);
    expect(readdirSync(backend.home).filter((name) => name.startsWith('.tmp'))).toEqual([]);
    expect(await page.locator('.html2pdf__overlay, .html2pdf__container').count()).toBe(0);
    await expect(page.getByRole('dialog')).toHaveCount(0);
  }, { env: { VELLUMLY_TEST_DOOR_LIMITS: `message_bytes=${DOOR_MESSAGE_BYTES}` } });
});

test('a cancelled save dialog exports nothing and an empty note gives one blank page', async ({ page }) => {
  // Rasterising pages in Chromium takes seconds of its own on a loaded machine.
  test.setTimeout(EXPORT_TEST_TIMEOUT_MS);
  await withNotes(page, { 'Empty.md': '' }, async (backend) => {
    const menu = page.getByRole('menu', { name: 'Export' });
    // A tab that is not a note has no text to export.
    await page.getByRole('tab', { name: /^Home/ }).click();
    await page.keyboard.press('Control+e');
    await menu.getByRole('menuitem', { name: 'Export to PDF' }).click();
    const alert = page.getByRole('dialog', { name: 'Export PDF' });
    await expect(alert).toContainText('This tab has no text to export.');
    await alert.getByRole('button', { name: 'OK' }).click();

    await openHandedOver(page, join(backend.home, 'Vellumly', 'Empty.md'));
    await invokeInPage(page, 'plugin:vellumly-test|dialog_answers', { answers: [null] });
    await page.keyboard.press('Control+e');
    await menu.getByRole('menuitem', { name: 'Export to PDF' }).click();
    await expect(menu).toBeHidden();
    await expect(page.getByTestId('progress-overlay')).toHaveCount(0);

    const target = join(backend.home, 'Empty.pdf');
    await answerDialogs(page, [target]);
    await page.keyboard.press('Control+e');
    await menu.getByRole('menuitem', { name: 'Export to PDF' }).click();
    await expect.poll(() => existsSync(target), { timeout: 30_000 }).toBe(true);
    expect(execFileSync('pdfinfo', [target]).toString()).toMatch(/^Pages:\s+1$/m);
  });
});

test('a page busy with one long task, as while drawing a long export, keeps its connection and gets its answer', async ({ page }) => {
  // The door's stranger timeout is shrunk far below the time the page stays busy; a page's own
  // socket has a much longer one.
  const big = 'x'.repeat(20 << 20);
  await withNotes(page, { 'Big.txt': big }, async (backend) => {
    const answered = await page.evaluate(async ([path, busyMs]) => {
      const reading = window.vellumlyBridge.invoke('read_file', { path }) as Promise<string>;
      await new Promise((resolve) => setTimeout(resolve, 0));
      const until = Date.now() + busyMs;
      while (Date.now() < until) {
        // the main thread takes nothing from the socket meanwhile
      }
      return (await reading).length;
    }, [join(backend.home, 'Vellumly', 'Big.txt'), BUSY_PAGE_MS] as const);
    expect(answered).toBe(big.length);
    expect(await invokeInPage(page, 'is_debug_build')).toEqual(expect.any(Boolean));
  }, { env: { VELLUMLY_TEST_DOOR_LIMITS: 'send_ms=300' } });
});

test('a page that goes quiet after bursts of calls, as between the slices of a long export, keeps its connection', async ({ page }) => {
  // Calls sent together reach the door in one read, so some answers start out while no read is
  // waiting on the socket. Each write's deadline once leaked into every later read: the door
  // then closed the socket (1006) its send timeout after such a burst, whatever the page did since.
  const lost: string[] = [];
  page.on('console', (m) => m.type() === 'error' && /connection closed/.test(m.text()) && lost.push(m.text()));
  await withNotes(page, { 'a.md': 'x' }, async () => {
    const answered = await page.evaluate(async ([perBurst, bursts, quietMs]) => {
      let answers = 0;
      for (let round = 0; round < 3; round++) {
        for (let b = 0; b < bursts; b++) {
          const batch = Array.from({ length: perBurst }, () => window.vellumlyBridge.invoke('is_debug_build', {}));
          answers += (await Promise.all(batch)).length;
        }
        // Nothing goes either way for longer than the door's send timeout.
        const until = Date.now() + quietMs;
        while (Date.now() < until) await new Promise((resolve) => setTimeout(resolve, 0));
        await window.vellumlyBridge.invoke('is_debug_build', {});
        answers++;
      }
      return answers;
    }, [CALLS_PER_BURST, BURSTS, 2 * PAGE_SEND_MS] as const);
    expect(answered).toBe(3 * (CALLS_PER_BURST * BURSTS + 1));
    expect(lost).toEqual([]);
  }, { env: { VELLUMLY_TEST_DOOR_LIMITS: `page_send_ms=${PAGE_SEND_MS}` } });
});

test('a note over several page groups comes out with every page in order and nothing lost or doubled at a group boundary, alike in every theme and either way of drawing', async ({ page }) => {
  // Three exports of 32 pages; rasterising in Chromium takes seconds of its own on a loaded machine.
  test.setTimeout(3 * EXPORT_TEST_TIMEOUT_MS);
  // Ten 700-pixel blocks: the tenth would cross the first group's last whole page, so it starts
  // a group of its own; then a gradient taller than a group, drawn in three slices; then three
  // more blocks. Pages: 7 (6,300 px) + 1 + 8 + 8 + 5 + 3.
  const gradient = `<div style="height: ${GRADIENT_PX}px; background: linear-gradient(rgb(0, 0, 250), rgb(0, 0, 5))"></div>`;
  const note = [...PALETTE.slice(0, 10).map(colourBlock), gradient, ...PALETTE.slice(10).map(colourBlock)].join('\n\n');
  await withNotes(page, { 'Colours.md': note }, async (backend) => {
    await openHandedOver(page, join(backend.home, 'Vellumly', 'Colours.md'));
    const exportTo = async (name: string) => {
      const target = join(backend.home, name);
      await answerDialogs(page, [target]);
      await page.keyboard.press('Control+e');
      await page.getByRole('menu', { name: 'Export' }).getByRole('menuitem', { name: 'Export to PDF' }).click();
      await expect(page.getByText(`Exported to PDF: ${target}`)).toBeVisible({ timeout: 2 * EXPORT_TEST_TIMEOUT_MS / 3 });
      await expect(page.getByTestId('progress-overlay')).toHaveCount(0);
      expect(execFileSync('qpdf', ['--check', target]).toString()).toMatch(/No syntax or stream encoding errors found/);
      return target;
    };
    const setTheme = (theme: string, mode: string) =>
      page.evaluate(([t, m]) => {
        document.documentElement.setAttribute('data-theme', t!);
        document.documentElement.setAttribute('data-mode', m!);
      }, [theme, mode]);

    await setTheme('light', 'light');
    const light = await exportTo('light.pdf');
    const info = execFileSync('pdfinfo', [light]).toString();
    expect(info).toMatch(/^Pages:\s+32$/m);
    expect(info).toMatch(/^Page size:\s+612 x 792 pts/m);
    const { runs, blues } = readColourNote(light);
    expect(runs.map((r) => r.colour)).toEqual(PALETTE.map((_, i) => i));
    for (const run of runs) expect(Math.abs(run.rows - COLOUR_BLOCK_PX * ROWS_PER_PX)).toBeLessThanOrEqual(3);
    // The gradient's slices, in order, each once: its blue only ever falls, a little a row.
    // Each of its 21 pages may round its rows by one; a page lost or drawn twice is 300 rows.
    expect(Math.abs(blues.length - GRADIENT_PX * ROWS_PER_PX)).toBeLessThanOrEqual(GRADIENT_PAGES + 2);
    const steps = blues.slice(1).map((b, i) => b - blues[i]!);
    expect(Math.max(...steps)).toBeLessThanOrEqual(6);
    expect(Math.min(...steps)).toBeGreaterThanOrEqual(-6);
    expect(blues[0]! - blues.at(-1)!).toBeGreaterThan(200);

    // The window's theme does not reach the file.
    await setTheme('midnight', 'dark');
    expect(undated(await exportTo('dark.pdf'))).toBe(undated(light));

    // A browser that cannot read back what it drew through SVG gets the pages drawn element by
    // element, the same pages.
    await page.evaluate(() => {
      const draw = CanvasRenderingContext2D.prototype.drawImage as (this: CanvasRenderingContext2D, ...args: unknown[]) => void;
      CanvasRenderingContext2D.prototype.drawImage = function (this: CanvasRenderingContext2D, ...args: unknown[]) {
        const image = args[0];
        if (image instanceof HTMLImageElement && image.src.startsWith('data:image/svg+xml')) throw new DOMException('The canvas has been tainted.', 'SecurityError');
        return draw.apply(this, args);
      } as typeof CanvasRenderingContext2D.prototype.drawImage;
    });
    const drawn = await exportTo('elements.pdf');
    expect(execFileSync('pdfinfo', [drawn]).toString()).toMatch(/^Pages:\s+32$/m);
    const byElements = readColourNote(drawn);
    expect(byElements.runs.map((r) => r.colour)).toEqual(runs.map((r) => r.colour));
    for (const [i, run] of byElements.runs.entries()) expect(Math.abs(run.rows - runs[i]!.rows)).toBeLessThanOrEqual(2);
    expect(Math.abs(byElements.blues.length - blues.length)).toBeLessThanOrEqual(GRADIENT_PAGES + 2);
  });
});

test('page groups of headings and task lists, whose margins and controls the window styles too, end on their pages without spilling a blank one', async ({ page }) => {
  test.setTimeout(EXPORT_TEST_TIMEOUT_MS);
  // Headings whose top margin fell at the top of a group were drawn taller than the group's
  // whole pages, and the window's own heading size and checkbox padding made the groups measured
  // shorter than they were drawn: each spilled a nearly blank page.
  const note = Array.from({ length: 120 }, (_, i) => `# Heading ${i}\n\n- [x] done item\n- [ ] open item`).join('\n\n');
  await withNotes(page, { 'Headings.md': note }, async (backend) => {
    await openHandedOver(page, join(backend.home, 'Vellumly', 'Headings.md'));
    const target = join(backend.home, 'Headings.pdf');
    await answerDialogs(page, [target]);
    await page.keyboard.press('Control+e');
    await page.getByRole('menu', { name: 'Export' }).getByRole('menuitem', { name: 'Export to PDF' }).click();
    await expect(page.getByText(`Exported to PDF: ${target}`)).toBeVisible({ timeout: 60_000 });
    const ink = lastInk(target);
    expect(ink.length).toBeGreaterThan(10);
    expect(ink.slice(0, -1).filter((share) => share < SPILL_SHARE)).toEqual([]);
  });
});
