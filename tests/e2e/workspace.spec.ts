// The workspace session against the real back end: the Vellumly folder, tabs, note buffers,
// saving, changes on disk and restoring tabs after a restart.
import { mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, unlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Page } from '@playwright/test';
import { expect, freePort, openApp, startBackend, test, TEST_TIMINGS } from './backend';
import { emitToPage, openFromLibrary, tab, tabBar, typeAtEnd } from './pages';
import { frameAfter, recordSocket, settleSocket, type Frame } from './socket';


// The notes of these tests live in the Vellumly folder, which the Explorer shows on request.
test.beforeEach(async ({ page }) => {
  await page.addInitScript(() => localStorage.setItem('vellumly-show-home-folder', 'true'));
});

// The text the source editor shows (a text area, or the editor's lines).
function sourceText(page: Page): Promise<string> {
  return page.locator('.source-pane').evaluate((pane) => {
    const area = pane.querySelector('textarea');
    if (area) return area.value;
    return [...pane.querySelectorAll('.cm-line')].map((l) => l.textContent ?? '').join('\n');
  });
}


test('the first start creates the Vellumly folder, adds it to the library and opens Home, the welcome note and Help', async ({
  page,
  backend,
}) => {
  await openApp(page, backend.url);
  const vellumly = join(backend.home, 'Vellumly');
  await expect(page.locator(`[data-testid="library-root"][data-path="${vellumly}"]`)).toBeVisible();
  expect(statSync(vellumly).isDirectory()).toBe(true);
  const stored = await page.evaluate(() => [localStorage.getItem('vellumly-library'), localStorage.getItem('vellumly-home-root')]);
  expect(JSON.parse(stored[0] ?? '[]')).toEqual([vellumly]);
  expect(stored[1]).toBe(vellumly);
  await expect(tab(page, /^Home/)).toBeVisible();
  await expect(tab(page, /^Untitled/)).toBeVisible();
  await expect(tab(page, /^Help/)).toHaveAttribute('aria-selected', 'true');
});

test('the first screen does not wait for the index scan: tree, notes, listeners, watch and commands answer while it runs', async ({
  page,
  backend,
}) => {
  const notes = join(backend.home, 'Vellumly');
  mkdirSync(notes, { recursive: true });
  writeFileSync(join(notes, 'a.md'), '# Alpha\n\nfirst note\n');
  // The scan's listing is held until the test lets it go.
  let release = () => {};
  const held = new Promise<void>((r) => (release = r));
  let scanAsked = false;
  // Calls travel over the page's socket: the test stands between the page and the door, notes
  // every command the page sends and holds the scan's listing.
  const asked: string[] = [];
  await page.routeWebSocket('**/ws', (ws) => {
    const server = ws.connectToServer();
    ws.onMessage((message) => {
      const cmd = typeof message === 'string' ? ((JSON.parse(message) as { cmd?: string }).cmd ?? '') : '';
      if (cmd) asked.push(cmd);
      if (cmd === 'list_markdown_meta') {
        scanAsked = true;
        void held.then(() => server.send(message));
        return;
      }
      server.send(message);
    });
  });

  await page.addInitScript((timings) => {
    (window as unknown as { vellumlyTimings: unknown }).vellumlyTimings = timings;
  }, TEST_TIMINGS);
  await page.goto(backend.url);
  await expect.poll(() => scanAsked).toBe(true);
  await openFromLibrary(page, 'a.md');
  await expect(page.getByTestId('visual-editor').getByText('first note')).toBeVisible();
  const debug = await page.evaluate(() =>
    (window as unknown as { vellumlyBridge: { invoke(n: string): Promise<unknown> } }).vellumlyBridge.invoke('is_debug_build'),
  );
  expect(typeof debug).toBe('boolean');
  for (const command of ['get_opened_file', 'watch_workspace']) expect(asked).toContain(command);
  await expect(page.locator('[data-workspace-ready="true"]')).toHaveCount(0);

  release();
  await expect(page.locator('[data-workspace-ready="true"]')).toBeVisible();
});

test('typing and saving writes the file; a change on disk is offered for review and a save never overwrites it', async ({ page }) => {
  const backend = await startBackend({
    prepare: (home) => {
      mkdirSync(join(home, 'Vellumly'), { recursive: true });
      writeFileSync(join(home, 'Vellumly', 'plan.md'), 'one\ntwo\nthree\nfour\nfive\n');
    },
  });
  const file = join(backend.home, 'Vellumly', 'plan.md');
  const frames = recordSocket(page);
  try {
    await openApp(page, backend.url);
    await openFromLibrary(page, 'plan.md');
    await typeAtEnd(page, 'six');
    await expect(tab(page, /plan\.md \(unsaved changes\)/)).toBeVisible();
    const beforeSave = frames.length;
    await page.keyboard.press('Control+s');
    await expect.poll(() => readFileSync(file, 'utf8')).toBe('one\ntwo\nthree\nfour\nfive\nsix');
    await expect(tab(page, /^plan\.md$/)).toBeVisible();

    // The buffer's own save comes back through the watcher and is not a change on disk: once the
    // page has heard of it and done all it does about it, there is no review.
    const ofPlan = (f: Frame) => String((f.payload as { path?: unknown } | undefined)?.path ?? '').endsWith('plan.md');
    await expect.poll(() => frameAfter(frames, beforeSave, (f) => f.event === 'buffer-content-changed' && ofPlan(f))).toBeGreaterThan(-1);
    await settleSocket(page, frames);
    await expect(page.getByTestId('review-bar')).toHaveCount(0);

    // A local edit at the end, then another program changes the first line.
    await typeAtEnd(page, '\nseven');
    writeFileSync(file, 'ONE\ntwo\nthree\nfour\nfive\nsix');
    const bar = page.getByTestId('review-bar');
    await expect(bar).toBeVisible();
    await expect(bar).toContainText('Changed on disk');
    await expect(bar.getByRole('checkbox', { name: 'Accept this change' })).toBeChecked();

    // Saving now must not overwrite the other program's text.
    const beforeRefusedSave = frames.length;
    await page.keyboard.press('Control+s');
    await expect.poll(() => frameAfter(frames, beforeRefusedSave, (f) => f.cmd === 'save_file_atomic')).toBeGreaterThan(-1);
    await settleSocket(page, frames);
    expect(readFileSync(file, 'utf8')).toBe('ONE\ntwo\nthree\nfour\nfive\nsix');

    // Accepting merges both: the disk's first line and the local last line.
    await bar.getByRole('button', { name: 'Apply Selected' }).click();
    await expect(bar).toHaveCount(0);
    await page.keyboard.press('Control+s');
    await expect.poll(() => readFileSync(file, 'utf8')).toBe('ONE\ntwo\nthree\nfour\nfive\nsix\nseven');
  } finally {
    await page.context().close();
    await backend.stop();
  }
});

test('a clean note follows its file on disk without asking', async ({ page }) => {
  const backend = await startBackend({
    prepare: (home) => {
      mkdirSync(join(home, 'Vellumly'), { recursive: true });
      writeFileSync(join(home, 'Vellumly', 'clean.md'), 'before\n');
    },
  });
  try {
    await openApp(page, backend.url);
    await openFromLibrary(page, 'clean.md');
    await page.keyboard.press('Control+3');
    writeFileSync(join(backend.home, 'Vellumly', 'clean.md'), 'after\n');
    await expect.poll(() => sourceText(page)).toBe('after\n');
    await expect(page.getByTestId('review-bar')).toHaveCount(0);
    await expect(tab(page, /^clean\.md$/)).toBeVisible();
  } finally {
    await page.context().close();
    await backend.stop();
  }
});

test('tabs, their order and pins survive a restart, and a tab whose file was deleted closes', async ({ page }) => {
  const port = await freePort();
  const root = mkdtempSync(join(tmpdir(), 'vellumly-e2e-'));
  const notes = join(root, 'home', 'Vellumly');
  mkdirSync(notes, { recursive: true });
  for (const name of ['a.md', 'b.md', 'c.md']) writeFileSync(join(notes, name), `# ${name}\n`);
  let backend = await startBackend({ port, root });
  try {
    await openApp(page, backend.url);
    for (const name of ['a.md', 'b.md', 'c.md']) await openFromLibrary(page, name);
    await tab(page, /^c\.md/).click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Pin Tab' }).click();
    await typeAtEnd(page, 'draft');
    await backend.stop();
    unlinkSync(join(notes, 'b.md'));

    backend = await startBackend({ port, root });
    await openApp(page, backend.url);
    const names = await tabBar(page).getByRole('tab').evaluateAll((els) => els.map((e) => e.getAttribute('aria-label')));
    expect(names).toEqual(['Home', 'c.md (unsaved changes)', 'Untitled', 'Help', 'a.md']);
    await expect(tab(page, /^Home/)).toHaveAttribute('aria-selected', 'true');
    // The unsaved text typed before the restart comes back unsaved, and the file is untouched.
    expect(readFileSync(join(notes, 'c.md'), 'utf8')).toBe('# c.md\n');
  } finally {
    await page.context().close();
    await backend.stop();
    rmSync(root, { recursive: true, force: true });
  }
});

test('a second start hands its file to the running window, which opens it in a tab', async ({ page }) => {
  const backend = await startBackend({
    prepare: (home) => {
      mkdirSync(join(home, 'Vellumly'), { recursive: true });
      writeFileSync(join(home, 'Vellumly', 'later.md'), '# later\n');
    },
  });
  try {
    await openApp(page, backend.url);
    // The test door sends the same event a second start would.
    await emitToPage(page, 'open-file', join(backend.home, 'Vellumly', 'later.md'));
    await expect(tab(page, /^later\.md/)).toHaveAttribute('aria-selected', 'true');
  } finally {
    await page.context().close();
    await backend.stop();
  }
});

test('zen mode hides the tab bar; its exit button can be dragged and remembers where it was left', async ({ page, backend }) => {
  await openApp(page, backend.url);
  await page.keyboard.press('Control+Shift+D');
  const exit = page.getByRole('button', { name: 'Exit Zen Mode' });
  await expect(exit).toBeVisible();
  await expect(tabBar(page)).toHaveCount(0);

  // A drag moves the button and is not a click.
  const box = (await exit.boundingBox())!;
  await page.mouse.move(box.x + 10, box.y + 10);
  await page.mouse.down();
  await page.mouse.move(200, 300, { steps: 5 });
  await page.mouse.up();
  await expect(exit).toBeVisible();
  const stored = JSON.parse((await page.evaluate(() => localStorage.getItem('vellumly-zen-exit-pos'))) ?? 'null');
  expect(stored).toEqual({ x: 190, y: 290 });

  await page.keyboard.press('Escape');
  await expect(exit).toHaveCount(0);
  await expect(tabBar(page)).toBeVisible();
});
