// Editing that can be trusted, in the real page against the real back end: real-shaped notes keep
// every byte through the Visual Editor, reloads and tab switches; an edit changes only its line;
// unsaved text survives a full storage and a file changed while the program was closed.
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Page } from '@playwright/test';
import { expect, freePort, openApp, startBackend, test } from './backend';
import { caretAfter, visualDoc } from './pages';

const FIXTURES = join(__dirname, '..', 'fixtures', 'notes');
const CORPUS = readdirSync(FIXTURES).filter((f) => f.endsWith('.md')).sort();
const STORAGE_FAILED = 'Vellumly could not keep your unsaved text in browser storage. Save your notes.';
const LARGE_NOTE_NOTICE = "This note is 1.1 MiB, over the Visual Editor's limit of 384 KiB, so it opened in the Editor for speed. The Editor handles notes of any size.";

const tabBar = (page: Page) => page.getByRole('tablist', { name: 'Open Tabs' });
const tab = (page: Page, name: string | RegExp) => tabBar(page).getByRole('tab', { name });
const sourceContent = (page: Page) => page.locator('.source-pane .cm-content');
const escaped = (name: string) => new RegExp(`^${name.replace('.', '\\.')}`);

type Bridge = { invoke: (name: string, args?: object) => Promise<unknown> };

async function open(page: Page, file: string) {
  await page.evaluate(
    (path) => (window as unknown as { vellumlyBridge: Bridge }).vellumlyBridge.invoke('plugin:vellumly-test|dialog_answers', { answers: [path] }),
    file,
  );
  await page.getByRole('button', { name: 'Open File' }).click();
  const name = file.slice(file.lastIndexOf('/') + 1);
  await expect(tab(page, escaped(name))).toHaveAttribute('aria-selected', 'true');
}

async function showMode(page: Page, key: '3' | '4', mode: 'editor' | 'visual') {
  if ((await page.getByTestId('note-pane').getAttribute('data-mode')) !== mode) await page.keyboard.press(`Control+${key}`);
  await expect(page.getByTestId('note-pane')).toHaveAttribute('data-mode', mode);
  await expect(mode === 'visual' ? visualDoc(page) : sourceContent(page)).toBeVisible();
}

/** Shows the tab and waits until its stored caret is back, so a caret placed next stays. */
async function switchTo(page: Page, name: RegExp) {
  await tab(page, name).click();
  await expect(tab(page, name)).toHaveAttribute('aria-selected', 'true');
  await expect(page.getByTestId('note-pane')).toHaveAttribute('data-restoring', 'false');
}


async function withHome(body: (notes: string, url: string, restart: () => Promise<string>) => Promise<void>) {
  const port = await freePort();
  const root = mkdtempSync(join(tmpdir(), 'vellumly-e2e-'));
  const notes = join(root, 'home', 'Vellumly');
  mkdirSync(notes, { recursive: true });
  for (const name of CORPUS) writeFileSync(join(notes, name), readFileSync(join(FIXTURES, name)));
  let backend = await startBackend({ port, root });
  try {
    await body(notes, backend.url, async () => {
      await backend.stop();
      backend = await startBackend({ port, root });
      return backend.url;
    });
  } finally {
    await backend.stop();
    rmSync(root, { recursive: true, force: true });
  }
}

const unsavedTabs = (page: Page) => tabBar(page).getByRole('tab', { name: /unsaved changes/ });

test('real-shaped notes shown in the Visual Editor, reloaded, switched and saved stay byte-identical; one changed word changes one line', async ({ page }) => {
  test.setTimeout(90_000);
  await withHome(async (notes, url) => {
    await openApp(page, url);
    for (const name of CORPUS) {
      await open(page, join(notes, name));
      await showMode(page, '4', 'visual');
      await expect(visualDoc(page)).not.toBeEmpty();
    }
    // The blocks the formatted view has no editable form for are there, shown as they read and
    // not editable until opened; the paragraph with a footnote and math is ordinary text.
    await tab(page, /^research\.md/).click();
    await expect(visualDoc(page).locator('.raw-source')).toHaveCount(6);
    await expect(visualDoc(page).locator('.raw-source').first()).toHaveAttribute('contenteditable', 'false');
    await expect(visualDoc(page).locator('p', { hasText: 'The error falls' }).locator('sup.footnote-ref')).toHaveText('1');
    await expect(visualDoc(page).locator('.raw-html details summary')).toHaveText('Raw measurements');

    await page.reload();
    await expect(page.locator('[data-workspace-ready="true"]')).toBeVisible();
    for (const name of [...CORPUS, ...CORPUS]) {
      await tab(page, escaped(name)).click();
      await showMode(page, '4', 'visual');
      await page.keyboard.press('Control+s');
    }
    await expect(unsavedTabs(page)).toHaveCount(0);
    for (const name of CORPUS) expect(readFileSync(join(notes, name), 'utf8'), name).toBe(readFileSync(join(FIXTURES, name), 'utf8'));

    // One word, one line.
    await switchTo(page, /^project-plan\.md/);
    await caretAfter(page, 'printer');
    await page.keyboard.type('s');
    await page.keyboard.press('Control+s');
    const before = readFileSync(join(FIXTURES, 'project-plan.md'), 'utf8').split('\n');
    await expect.poll(() => readFileSync(join(notes, 'project-plan.md'), 'utf8')).not.toBe(before.join('\n'));
    const after = readFileSync(join(notes, 'project-plan.md'), 'utf8').split('\n');
    expect(after).toHaveLength(before.length);
    const changed = before.flatMap((line, i) => (line === after[i] ? [] : [[line, after[i]]]));
    expect(changed).toEqual([
      ['The launch moves to _early September_ because the printer is late.  ', 'The launch moves to _early September_ because the printers is late.  '],
    ]);
  });
});

/** A machine busy with builds: the page runs this many times slower. */
const BUSY_MACHINE_SLOWDOWN = 10;

test('on a heavily loaded machine, quick mode and tab switches, an undone edit and a reload leave every note byte-identical', async ({ page }) => {
  test.setTimeout(180_000);
  await withHome(async (notes, url) => {
    await openApp(page, url);
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Emulation.setCPUThrottlingRate', { rate: BUSY_MACHINE_SLOWDOWN });
    const fixture = (name: string) => readFileSync(join(FIXTURES, name), 'utf8');
    const onDisk = (name: string) => readFileSync(join(notes, name), 'utf8');

    // Opened and flipped through the modes before any editor has settled.
    for (const name of CORPUS) {
      await open(page, join(notes, name));
      for (const key of ['4', '3', '4', '2', '4']) await page.keyboard.press(`Control+${key}`);
    }
    // Tab switches right after each other, the Visual Editor shown for a moment each time.
    for (const name of [...CORPUS, ...CORPUS].reverse()) {
      await tab(page, escaped(name)).click();
      await page.keyboard.press('Control+4');
      await page.keyboard.press('Control+3');
    }
    // An edit undone at once, and a reload while the Visual Editor still waits to write it back.
    await tab(page, /^research\.md/).click();
    await showMode(page, '4', 'visual');
    await caretAfter(page, 'Notes');
    await page.keyboard.type('x');
    await page.keyboard.press('Backspace');
    await page.reload();
    await expect(page.locator('[data-workspace-ready="true"]')).toBeVisible({ timeout: 60_000 });
    await cdp.send('Emulation.setCPUThrottlingRate', { rate: BUSY_MACHINE_SLOWDOWN });

    // Nothing reads as changed, and each note shown in every mode and saved is still its bytes.
    await expect(unsavedTabs(page)).toHaveCount(0);
    for (const name of CORPUS) {
      await tab(page, escaped(name)).click();
      for (const [key, mode] of [['4', 'visual'], ['3', 'editor'], ['4', 'visual']] as const) await showMode(page, key, mode);
      await page.keyboard.press('Control+s');
    }
    await expect(unsavedTabs(page)).toHaveCount(0);
    await cdp.send('Emulation.setCPUThrottlingRate', { rate: 1 });
    for (const name of CORPUS) expect(onDisk(name), name).toBe(fixture(name));
  });
});

test('undo history comes back after a tab switch in both editors, and the caret after a reload', async ({ page }) => {
  await withHome(async (notes, url) => {
    await openApp(page, url);
    await open(page, join(notes, 'journal.md'));
    await showMode(page, '4', 'visual');
    await caretAfter(page, 'Monday');
    await page.keyboard.type(' morning');
    await open(page, join(notes, 'research.md'));
    await showMode(page, '3', 'editor');
    await sourceContent(page).click();
    await page.keyboard.press('Control+Home');
    await page.keyboard.type('Draft: ');
    await expect(sourceContent(page)).toContainText('Draft: # Notes');

    await tab(page, /^journal\.md/).click();
    await expect(visualDoc(page)).toContainText('Monday morning');
    await visualDoc(page).click();
    await page.keyboard.press('Control+z');
    await expect(visualDoc(page)).not.toContainText('morning');

    await tab(page, /^research\.md/).click();
    await sourceContent(page).click();
    await page.keyboard.press('Control+z');
    await expect(sourceContent(page)).not.toContainText('Draft:');
    await expect(unsavedTabs(page)).toHaveCount(0);

    // The selection is stored with the tabs and put back after a reload: typing replaces it.
    await switchTo(page, /^journal\.md/);
    await caretAfter(page, 'soft line');
    await page.keyboard.press('Shift+ArrowRight');
    await expect.poll(() => page.evaluate(() => getSelection()?.toString())).toBe(' ');
    await page.reload();
    await expect(page.locator('[data-workspace-ready="true"]')).toBeVisible();
    await tab(page, /^journal\.md/).click();
    await expect(visualDoc(page)).toBeVisible();
    await visualDoc(page).evaluate((el) => (el as HTMLElement).focus());
    await page.keyboard.type('_');
    await expect(visualDoc(page)).toContainText('soft line_breaks');
  });
});

test('a note over the Visual Editor\'s limit opens in the Editor with a notice that says why; the Editor\'s scroll comes back after a switch and a reload', async ({ page }) => {
  await withHome(async (notes, url) => {
    const lines = Array.from({ length: 16_000 }, (_, i) => `Line ${i + 1} of a note too long for the formatted view to build quickly.`);
    writeFileSync(join(notes, 'huge.md'), '# Huge\n\n' + lines.join('\n') + '\n');
    await openApp(page, url);
    await open(page, join(notes, 'huge.md'));
    await expect(page.getByTestId('note-pane')).toHaveAttribute('data-mode', 'editor');
    await expect(page.getByRole('status').filter({ hasText: LARGE_NOTE_NOTICE })).toHaveCount(1);

    // What the reader sees: the first line at the top of the view.
    const scroller = page.locator('.source-pane .cm-scroller');
    const topLine = () =>
      scroller.evaluate((el) => {
        const top = el.getBoundingClientRect().top;
        const line = [...el.querySelectorAll('.cm-line')].find((l) => l.getBoundingClientRect().bottom > top + 1);
        return line?.textContent?.split(' of ')[0] ?? '';
      });
    await scroller.evaluate((el) => el.scrollTo({ top: 200_000 }));
    let shown = '';
    await expect.poll(async () => {
      const [before, now] = [shown, await topLine()];
      shown = now;
      return now !== 'Line 1' && now === before;
    }).toBe(true);
    // The position is stored once scrolling settles.
    const stored = () => page.evaluate(() => /"topLine":[1-9]/.test(localStorage.getItem('vellumly-tabs-state') ?? ''));
    await expect.poll(stored).toBe(true);

    await open(page, join(notes, 'journal.md'));
    await tab(page, /^huge\.md/).click();
    await expect.poll(topLine).toBe(shown);
    await page.reload();
    await expect(page.locator('[data-workspace-ready="true"]')).toBeVisible();
    await tab(page, /^huge\.md/).click();
    await expect.poll(topLine).toBe(shown);
    await expect(unsavedTabs(page)).toHaveCount(0);
  });
});

test('unsaved text over 64 KiB comes back after a reload; a refused write shows the notice and keeps the text', async ({ page }) => {
  await withHome(async (notes, url) => {
    const big = '# Big\n\n' + 'A line of a long note that fills local storage quickly.\n'.repeat(3000);
    writeFileSync(join(notes, 'big-a.md'), big);
    writeFileSync(join(notes, 'big-b.md'), big);
    await openApp(page, url);
    for (const name of ['big-a.md', 'big-b.md']) {
      await open(page, join(notes, name));
      await showMode(page, '3', 'editor');
      await sourceContent(page).click();
      await page.keyboard.press('Control+End');
      await page.keyboard.type(`typed in ${name}`);
    }
    await expect(unsavedTabs(page)).toHaveCount(2);
    // Both stored as unsaved, and the list itself stays small: the texts live in IndexedDB.
    const stored = () => page.evaluate(() => localStorage.getItem('vellumly-tabs-state') ?? '');
    await expect.poll(async () => (await stored()).split('"isUnsaved":true').length - 1).toBe(2);
    expect((await stored()).length).toBeLessThan(20_000);
    await page.reload();
    await expect(page.locator('[data-workspace-ready="true"]')).toBeVisible();
    await expect(unsavedTabs(page)).toHaveCount(2);
    for (const name of ['big-a.md', 'big-b.md']) {
      await tab(page, escaped(name)).click();
      await expect(sourceContent(page)).toContainText(`typed in ${name}`);
      expect(readFileSync(join(notes, name), 'utf8')).toBe(big);
    }

    // Storage refuses every further write.
    await page.evaluate(() => {
      const setItem = Storage.prototype.setItem;
      Storage.prototype.setItem = function (key: string, value: string) {
        if (key === 'vellumly-tabs-state') throw new DOMException('The quota has been exceeded.', 'QuotaExceededError');
        setItem.call(this, key, value);
      };
    });
    await sourceContent(page).click();
    await page.keyboard.press('Control+End');
    await page.keyboard.type(' and more');
    await expect(page.getByRole('status').filter({ hasText: STORAGE_FAILED })).toHaveCount(1);
    await page.keyboard.type(' again');
    await expect(sourceContent(page)).toContainText('typed in big-b.md and more again');
    await expect(page.getByRole('status').filter({ hasText: STORAGE_FAILED })).toHaveCount(1);
  });
});

test('a restored unsaved tab whose file changed while the program was closed opens the review bar', async ({ page, context }) => {
  await withHome(async (notes, url, restart) => {
    const file = join(notes, 'journal.md');
    const original = readFileSync(file, 'utf8');
    await openApp(page, url);
    await open(page, file);
    await showMode(page, '3', 'editor');
    await sourceContent(page).click();
    await page.keyboard.press('Control+Home');
    await page.keyboard.type('Tuesday. ');
    await expect(unsavedTabs(page)).toHaveCount(1);
    await expect.poll(() => page.evaluate(() => localStorage.getItem('vellumly-tabs-state')?.includes('Tuesday. ') ?? false)).toBe(true);
    await page.close();
    const nextUrl = await restart();
    writeFileSync(file, original.replace('pay the deposit', 'pay the full price'));

    const next = await context.newPage();
    await openApp(next, nextUrl);
    await tab(next, /^journal\.md/).click();
    const bar = next.getByTestId('review-bar');
    await expect(bar).toBeVisible();
    await expect(bar).toHaveAttribute('data-origin', 'disk');
    // Saving first writes nothing over the changed file.
    await next.keyboard.press('Control+s');
    await expect(bar).toBeVisible();
    expect(readFileSync(file, 'utf8')).toContain('pay the full price');
    expect(readFileSync(file, 'utf8')).not.toContain('Tuesday');
  });
});
