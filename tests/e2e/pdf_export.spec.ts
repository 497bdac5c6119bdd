// Export to PDF through the real page and back end: the menu, the overlay, and a file whose
// pages are what the page groups promise.
import { execFileSync } from 'node:child_process';
import { existsSync, readdirSync, statSync } from 'node:fs';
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
