// What a first look at the real page found wrong, checked in Chromium against the real back end:
// code colours and link contrast in the reading view, form controls from notes, web links, the
// page's own scrollbar, folding toolbars and their pickers, the properties panel, the page's file
// dialog, Save As, the recent lists, Outline jumps, the Chart Studio and the bundled fonts.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Page, TestInfo } from '@playwright/test';
import { expect, openApp, startBackend, test, type Backend } from './backend';

type Bridge = {
  invoke: (name: string, args?: object) => Promise<unknown>;
  pagePathDialog: (title: string, defaultPath: string, kind: string) => Promise<string | null>;
};

const tabBar = (page: Page) => page.getByRole('tablist', { name: 'Open Tabs' });
const tab = (page: Page, name: string | RegExp) => tabBar(page).getByRole('tab', { name });
const reader = (page: Page) => page.locator('.reading-view .markdown-body');

function call<T = unknown>(page: Page, name: string, args: object = {}): Promise<T> {
  return page.evaluate(
    ([n, a]) => (window as unknown as { vellumlyBridge: Bridge }).vellumlyBridge.invoke(n as string, a as object),
    [name, args] as const,
  ) as Promise<T>;
}

async function withNotes(notes: Record<string, string>): Promise<Backend> {
  return startBackend({
    prepare: (home) => {
      mkdirSync(join(home, 'Vellumly'), { recursive: true });
      for (const [name, text] of Object.entries(notes)) {
        mkdirSync(join(home, 'Vellumly', name, '..'), { recursive: true });
        writeFileSync(join(home, 'Vellumly', name), text);
      }
    },
  });
}

// Opens a note through "Open File"; the picker's answer comes from the test door.
async function openNote(page: Page, path: string, mode?: 'Viewer' | 'Editor' | 'Visual Editor') {
  await call(page, 'plugin:vellumly-test|dialog_answers', { answers: [path] });
  await page.getByRole('button', { name: 'Open File' }).click();
  const name = path.slice(path.lastIndexOf('/') + 1);
  await expect(tab(page, new RegExp(`^${name.replace(/[.]/g, '\\.')}`))).toHaveAttribute('aria-selected', 'true');
  if (mode) await page.getByRole('group', { name: 'View mode' }).getByRole('button', { name: mode, exact: true }).click();
}

async function setTheme(page: Page, id: string, mode: 'light' | 'dark') {
  await page.evaluate(
    ([t, m]) => {
      document.documentElement.setAttribute('data-theme', t!);
      document.documentElement.setAttribute('data-mode', m!);
    },
    [id, mode],
  );
}

// Screenshots in a light and a dark theme, kept with the test's results for a look.
async function shoot(page: Page, info: TestInfo, name: string) {
  for (const [id, mode] of [
    ['light', 'light'],
    ['midnight', 'dark'],
  ] as const) {
    await setTheme(page, id, mode);
    await page.screenshot({ path: info.outputPath(`${name}-${mode}.png`) });
  }
}

const stop = async (page: Page, backend: Backend) => {
  await page.context().close();
  await backend.stop();
};

test('the reading view colours code in every theme, links reach 4.5:1, and a note brings no form controls', async ({ page }, info) => {
  const note = [
    '# Code',
    '',
    'A [web link](https://example.com/page) and <input placeholder="secret"> <button>Press</button>',
    '',
    '<select><option>x</option></select><textarea>t</textarea>',
    '',
    '- [x] done',
    '- [ ] open',
    '',
    '```js',
    '// greet',
    'const answer = "yes";',
    'function go(n) { return n + 42; }',
    '```',
    '',
  ].join('\n');
  const backend = await withNotes({ 'code.md': note });
  try {
    await openApp(page, backend.url);
    await openNote(page, join(backend.home, 'Vellumly', 'code.md'), 'Viewer');
    await expect(reader(page).locator('.hljs-keyword').first()).toBeVisible();
    await expect(reader(page).locator('input, button, select, textarea, option')).toHaveCount(2);
    // Task boxes are the only inputs left, and they tick their tasks.
    await expect(reader(page).locator('li > input[type=checkbox].task-box')).toHaveCount(2);

    for (const [id, mode] of [
      ['light', 'light'],
      ['vellumly-orange', 'light'],
      ['sand', 'light'],
      ['midnight', 'dark'],
      ['high-contrast-dark', 'dark'],
    ] as const) {
      await setTheme(page, id, mode);
      const colours = await reader(page).evaluate((body) => {
        const colour = (sel: string) => getComputedStyle(body.querySelector(sel)!).color;
        const css = getComputedStyle(document.documentElement);
        return {
          text: getComputedStyle(body).color,
          keyword: colour('.hljs-keyword'),
          string: colour('.hljs-string'),
          comment: colour('.hljs-comment'),
          number: colour('.hljs-number'),
          link: colour('a[href^="https"]'),
          linkVar: css.getPropertyValue('--link').trim(),
          bg: getComputedStyle(document.body).backgroundColor,
        };
      });
      // Tokens are coloured apart from the text and from each other.
      expect(new Set([colours.text, colours.keyword, colours.string, colours.comment, colours.number]).size, id).toBe(5);
      expect(colours.link, id).toBe(hexToRgb(colours.linkVar));
      expect(contrast(colours.link, colours.bg), id).toBeGreaterThanOrEqual(4.5);
    }
    await shoot(page, info, 'reading-code');
  } finally {
    await stop(page, backend);
  }
});

function hexToRgb(hex: string): string {
  const full = hex.length === 4 ? '#' + [...hex.slice(1)].map((c) => c + c).join('') : hex;
  const n = parseInt(full.slice(1), 16);
  return `rgb(${(n >> 16) & 255}, ${(n >> 8) & 255}, ${n & 255})`;
}

function contrast(a: string, b: string): number {
  const lum = (rgb: string) => {
    const [r, g, bl] = (rgb.match(/\d+/g) ?? []).map((v) => {
      const c = Number(v) / 255;
      return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r! + 0.7152 * g! + 0.0722 * bl!;
  };
  const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p);
  return (x! + 0.05) / (y! + 0.05);
}

test('a web link opens a new browser tab that cannot reach back; the page never scrolls itself', async ({ page }) => {
  const backend = await withNotes({ 'links.md': '[out](https://example.invalid/x)\n' });
  try {
    await openApp(page, backend.url);
    const pageScroll = () =>
      page.evaluate(() => ({
        overflow: getComputedStyle(document.documentElement).overflow,
        extra: document.documentElement.scrollHeight - document.documentElement.clientHeight,
        wide: document.documentElement.scrollWidth - document.documentElement.clientWidth,
      }));
    expect(await pageScroll()).toEqual({ overflow: 'hidden', extra: 0, wide: 0 });
    await openNote(page, join(backend.home, 'Vellumly', 'links.md'), 'Viewer');
    await page.context().route('https://example.invalid/**', (route) => route.fulfill({ body: 'elsewhere', contentType: 'text/plain' }));
    const opened = page.context().waitForEvent('page');
    await reader(page).getByRole('link', { name: 'out' }).click();
    const popup = await opened;
    expect(popup.url()).toContain('https://example.invalid/x');
    expect(await popup.evaluate(() => window.opener)).toBeNull();
    await popup.close();
    // the app itself stays where it was
    await expect(tab(page, /^links\.md/)).toHaveAttribute('aria-selected', 'true');
    expect(await pageScroll()).toEqual({ overflow: 'hidden', extra: 0, wide: 0 });
  } finally {
    await stop(page, backend);
  }
});

test('toolbars fold into More Tools in a narrow window; pickers stay inside it and close with Escape', async ({ page }, info) => {
  const backend = await withNotes({ 'tools.md': '# Tools\n\ntext\n' });
  try {
    await page.setViewportSize({ width: 760, height: 600 });
    await openApp(page, backend.url);
    await openNote(page, join(backend.home, 'Vellumly', 'tools.md'), 'Editor');

    const editorBar = page.getByRole('toolbar', { name: 'Editor toolbar' });
    const oneRow = async (bar: ReturnType<typeof page.getByRole>) => (await bar.boundingBox())!.height;
    expect(await oneRow(editorBar)).toBeLessThan(48);
    const more = editorBar.getByRole('button', { name: 'More Tools' });
    await expect(more).toBeVisible();
    await more.click();
    const menu = page.getByRole('menu', { name: 'More Tools' });
    // A menu longer than the window scrolls inside it.
    const menuBox = (await menu.boundingBox())!;
    expect(menuBox.y).toBeGreaterThanOrEqual(0);
    expect(menuBox.y + menuBox.height).toBeLessThanOrEqual(600);
    await menu.getByRole('menuitem', { name: 'Mermaid Designer' }).scrollIntoViewIfNeeded();
    await expect(menu.getByRole('menuitem', { name: 'Mermaid Designer' })).toBeInViewport();
    await shoot(page, info, 'editor-more-tools');
    await menu.getByRole('menuitem', { name: 'Table' }).click();
    const picker = page.locator('.source-editor .popover');
    await expect(picker).toBeVisible();
    const box = (await picker.boundingBox())!;
    expect(box.x).toBeGreaterThanOrEqual(0);
    expect(box.x + box.width).toBeLessThanOrEqual(760);
    expect(box.y + box.height).toBeLessThanOrEqual(600);
    await shoot(page, info, 'editor-table-picker');
    await page.keyboard.press('Escape');
    await expect(picker).toHaveCount(0);

    // A wide window shows every tool and no More Tools.
    await page.setViewportSize({ width: 1800, height: 600 });
    await expect(more).toHaveCount(0);
    await expect(editorBar.getByRole('button', { name: 'Mermaid Designer' })).toBeVisible();

    await page.setViewportSize({ width: 760, height: 600 });
    await page.getByRole('group', { name: 'View mode' }).getByRole('button', { name: 'Visual Editor', exact: true }).click();
    const visualBar = page.getByRole('toolbar', { name: 'Formatting' });
    await expect(visualBar).toBeVisible();
    expect(await oneRow(visualBar)).toBeLessThan(48);
    await visualBar.getByRole('button', { name: 'More Tools' }).click();
    await page.getByRole('menu', { name: 'More Tools' }).getByRole('menuitem', { name: 'Text colour' }).click();
    const colours = page.locator('.visual-toolbar ~ .popover, body > .popover, .popover').filter({ has: page.locator('button') }).last();
    await expect(colours).toBeVisible();
    const cbox = (await colours.boundingBox())!;
    expect(cbox.x + cbox.width).toBeLessThanOrEqual(760);
    await shoot(page, info, 'visual-colour-picker');
    await page.keyboard.press('Escape');
    await expect(colours).toHaveCount(0);

    // The window's own toolbar folds the same way, and its menu runs what was folded.
    const topBar = page.getByRole('toolbar', { name: 'Toolbar' });
    expect(await oneRow(topBar)).toBeLessThan(48);
    await topBar.getByRole('button', { name: 'More Tools' }).click();
    const topMenu = page.getByRole('menu', { name: 'More Tools' });
    await expect(topMenu.getByRole('menuitem', { name: 'Help & Guide' })).toBeVisible();
    const tbox = (await topMenu.boundingBox())!;
    expect(tbox.x).toBeGreaterThanOrEqual(0);
    expect(tbox.x + tbox.width).toBeLessThanOrEqual(760);
    await shoot(page, info, 'window-more-tools');
    await topMenu.getByRole('menuitem', { name: 'Help & Guide' }).click();
    await expect(topMenu).toHaveCount(0);
    await expect(page.getByRole('tab', { name: /^Help/ })).toHaveAttribute('aria-selected', 'true');
  } finally {
    await stop(page, backend);
  }
});

test('the properties panel scrolls its fields and collapses, leaving the note in view', async ({ page }, info) => {
  const fields = Array.from({ length: 40 }, (_, i) => `field${i}: value ${i}`).join('\n');
  const backend = await withNotes({ 'props.md': `---\n${fields}\n---\n# Body heading\n\ntext\n` });
  try {
    await page.setViewportSize({ width: 1100, height: 700 });
    await openApp(page, backend.url);
    await openNote(page, join(backend.home, 'Vellumly', 'props.md'), 'Visual Editor');
    const panel = page.locator('.note-pane > .properties-panel');
    const body = panel.locator('.body');
    await expect(body).toBeVisible();
    const sizes = await body.evaluate((el) => ({ client: el.clientHeight, scroll: el.scrollHeight, max: window.innerHeight * 0.4 }));
    expect(sizes.client).toBeLessThanOrEqual(Math.ceil(sizes.max));
    expect(sizes.scroll).toBeGreaterThan(sizes.client);
    await expect(page.locator('.visual-pane .ProseMirror h1', { hasText: 'Body heading' })).toBeInViewport();
    await shoot(page, info, 'properties-open');
    await panel.getByRole('button', { name: /Properties/ }).click();
    await expect(body).toHaveCount(0);
    await shoot(page, info, 'properties-collapsed');
  } finally {
    await stop(page, backend);
  }
});

test("the page's file dialog browses folders and answers a full path", async ({ page }, info) => {
  const backend = await withNotes({ 'a.md': 'a\n', 'Projects/p.md': 'p\n' });
  const folder = join(backend.home, 'Vellumly');
  try {
    await openApp(page, backend.url);
    const answer = page.evaluate(
      (start) => (window as unknown as { vellumlyBridge: Bridge }).vellumlyBridge.pagePathDialog('Save As', start, 'save'),
      join(folder, 'a.md'),
    );
    const dialog = page.getByRole('dialog', { name: 'Save As' });
    await expect(dialog.locator('.path-dialog-folder')).toHaveText(folder);
    await expect(dialog.locator('.path-dialog-entry')).toHaveText(['▸ Projects', 'a.md']);
    await expect(dialog.getByRole('textbox')).toHaveValue('a.md');
    await shoot(page, info, 'path-dialog');
    await dialog.getByRole('button', { name: '▸ Projects' }).click();
    await expect(dialog.locator('.path-dialog-entry')).toHaveText(['p.md']);
    await dialog.getByRole('textbox').fill('../x.md');
    await dialog.getByRole('button', { name: 'OK' }).click();
    await expect(dialog.getByRole('alert')).toHaveText('Type a name for this folder, or a full path that starts with "/".');
    await dialog.getByRole('textbox').fill('copy.md');
    await dialog.getByRole('button', { name: 'OK' }).click();
    expect(await answer).toBe(join(folder, 'Projects', 'copy.md'));
    await expect(dialog).toHaveCount(0);
  } finally {
    await stop(page, backend);
  }
});

test("Save As puts a bare name beside the note and refuses a relative path", async ({ page }) => {
  // One plain line without a final newline: the copy must hold exactly the note's text.
  const backend = await withNotes({ 'one.md': 'One line' });
  const folder = join(backend.home, 'Vellumly');
  try {
    await openApp(page, backend.url);
    await openNote(page, join(folder, 'one.md'));
    await call(page, 'plugin:vellumly-test|dialog_answers', { answers: ['sub/x.md'] });
    await page.keyboard.press('Control+Shift+S');
    const refusal = page.getByRole('dialog');
    await expect(refusal).toContainText('Type a name for this folder, or a full path that starts with "/".');
    await refusal.getByRole('button', { name: 'OK' }).click();
    expect(existsSync(join(folder, 'sub'))).toBe(false);

    await call(page, 'plugin:vellumly-test|dialog_answers', { answers: ['copy'] });
    await page.keyboard.press('Control+Shift+S');
    await expect(tab(page, /^copy\.md/)).toHaveAttribute('aria-selected', 'true');
    expect(readFileSync(join(folder, 'copy.md'), 'utf8')).toBe('One line');
    expect(readFileSync(join(folder, 'one.md'), 'utf8')).toBe('One line');
  } finally {
    await stop(page, backend);
  }
});

test('Recent and the trail follow a rename in the Explorer and drop a file deleted by another program', async ({ page, backend }) => {
  const lib = join(backend.home, 'Lib');
  mkdirSync(lib, { recursive: true });
  writeFileSync(join(lib, 'one.md'), '# One\n');
  writeFileSync(join(lib, 'two.md'), '# Two\n');
  await openApp(page, backend.url);
  await call(page, 'plugin:vellumly-test|dialog_answers', { answers: [lib] });
  await page.getByRole('button', { name: 'Add Folder to Library' }).first().click();
  const root = page.locator(`[data-testid="library-root"][data-path="${lib}"]`);
  await expect(root).toBeVisible();
  await openNote(page, join(lib, 'one.md'));
  await openNote(page, join(lib, 'two.md'));

  const row = (name: string) => root.getByRole('treeitem').filter({ has: page.locator('.name', { hasText: new RegExp(`^${name.replace(/\./g, '\\.')}$`) }) });
  await row('two.md').click({ button: 'right' });
  await page.getByRole('menuitem', { name: 'Rename' }).click();
  const input = root.getByPlaceholder('Enter name...');
  await input.fill('deux.md');
  await input.press('Enter');
  await expect(row('deux.md')).toBeVisible();

  await page.getByRole('tab', { name: 'Recent' }).click();
  const recent = page.getByRole('region', { name: 'Recent' });
  await expect(recent.getByRole('button', { name: 'deux.md' })).toBeVisible();
  await expect(recent.getByRole('button', { name: 'two.md' })).toHaveCount(0);
  const trail = () => page.evaluate(() => JSON.parse(localStorage.getItem('vellumly-recent-trail') ?? '[]') as { path: string; name: string }[]);
  expect((await trail()).map((e) => [e.path, e.name])).toContainEqual([join(lib, 'deux.md'), 'deux.md']);

  rmSync(join(lib, 'one.md'));
  await expect(recent.getByRole('button', { name: 'one.md' })).toHaveCount(0, { timeout: 10_000 });
  await expect.poll(async () => (await trail()).map((e) => e.path)).not.toContain(join(lib, 'one.md'));
});

test('an Outline jump lands the heading 40 px below the top in the viewer, the editor and the visual editor', async ({ page }) => {
  const filler = Array.from({ length: 120 }, (_, i) => `Line ${i} of filler text.\n`).join('\n');
  const backend = await withNotes({ 'long.md': `# Top\n\n${filler}\n## Far Away\n\n${filler}` });
  try {
    await page.setViewportSize({ width: 1200, height: 700 });
    await openApp(page, backend.url);
    await openNote(page, join(backend.home, 'Vellumly', 'long.md'));
    await page.getByRole('tab', { name: 'Outline' }).click();
    const outline = page.getByRole('region', { name: 'Outline' });
    const cases = [
      ['Viewer', '.reading-view .scroller', '.reading-view .markdown-body h2'],
      ['Editor', '.source-pane .cm-scroller', '.source-pane .no-such-heading'],
      ['Visual Editor', '.visual-pane .visual-scroll', '.visual-pane .ProseMirror h2'],
    ] as const;
    for (const [mode, scrollerSel, headingSel] of cases) {
      await page.getByRole('group', { name: 'View mode' }).getByRole('button', { name: mode, exact: true }).click();
      await outline.getByRole('button', { name: 'Far Away' }).click();
      // Scrolling is smooth: wait until the heading has come to rest.
      await expect
        .poll(
          () =>
            page.evaluate(
              ([s, h]) => {
                const heading = document.querySelector(h!) ?? [...document.querySelectorAll('.cm-line')].find((l) => l.textContent === '## Far Away');
                const scroller = heading?.closest('.cm-scroller, .scroller, .visual-scroll') ?? document.querySelector(s!);
                if (!heading || !scroller) return null;
                return Math.round(heading.getBoundingClientRect().top - scroller.getBoundingClientRect().top);
              },
              [scrollerSel, headingSel],
            ),
          { message: mode, timeout: 10_000 },
        )
        .toBeGreaterThanOrEqual(38);
      await expect
        .poll(
          () =>
            page.evaluate(
              ([h]) => {
                const heading = document.querySelector(h!) ?? [...document.querySelectorAll('.cm-line')].find((l) => l.textContent === '## Far Away');
                const scroller = heading!.closest('.cm-scroller, .scroller, .visual-scroll')!;
                return Math.round(heading!.getBoundingClientRect().top - scroller.getBoundingClientRect().top);
              },
              [headingSel],
            ),
          { message: mode, timeout: 10_000 },
        )
        .toBeLessThanOrEqual(42);
    }
  } finally {
    await stop(page, backend);
  }
});

test('the Chart Studio opens from Insert Chart and from a chart, and writes the block back', async ({ page }, info) => {
  const backend = await withNotes({ 'chart.md': '# Charts\n\ntext\n' });
  const file = join(backend.home, 'Vellumly', 'chart.md');
  try {
    await page.setViewportSize({ width: 1400, height: 800 });
    await openApp(page, backend.url);
    await openNote(page, file, 'Visual Editor');
    await page.locator('.visual-pane .ProseMirror p', { hasText: 'text' }).click();
    // In a window this size the button may have folded into More Tools.
    const bar = page.getByRole('toolbar', { name: 'Formatting' });
    if (await bar.getByRole('button', { name: 'Insert Chart' }).isVisible()) await bar.getByRole('button', { name: 'Insert Chart' }).click();
    else {
      await bar.getByRole('button', { name: 'More Tools' }).click();
      await page.getByRole('menu', { name: 'More Tools' }).getByRole('menuitem', { name: 'Insert Chart' }).click();
    }
    const studio = page.getByRole('dialog', { name: /Chart Studio/ });
    await expect(studio).toBeVisible();
    await shoot(page, info, 'chart-studio');
    await studio.getByRole('button', { name: 'Insert Chart' }).click();
    await expect(studio).toHaveCount(0);
    const widget = page.locator('.visual-pane .chart-widget');
    await expect(widget).toBeVisible();
    await widget.click();
    await expect(studio).toBeVisible();
    await expect(studio.getByRole('button', { name: 'Update Chart' })).toBeVisible();
    await page.keyboard.press('Escape');
    await expect(studio).toHaveCount(0);
    await page.keyboard.press('Control+s');
    await expect.poll(() => readFileSync(file, 'utf8')).toContain('```chart\n');
  } finally {
    await stop(page, backend);
  }
});

test('the offered fonts come with the program and an emoji font is installed', async ({ page, backend }) => {
  await openApp(page, backend.url);
  const families = ['Inter', 'Outfit', 'Roboto', 'Open Sans', 'Lato', 'Montserrat', 'Nunito', 'Lora', 'Merriweather', 'Playfair Display', 'Fira Code', 'Lexend', 'Atkinson Hyperlegible', 'OpenDyslexicRegular', 'Comic Neue'];
  const loaded = await page.evaluate(async (names) => {
    const out: Record<string, number> = {};
    for (const name of names) out[name] = (await document.fonts.load(`16px '${name}'`, 'Aa')).length;
    return out;
  }, families);
  for (const name of families) expect(loaded[name], name).toBeGreaterThan(0);
  expect(execFileSync('fc-match', ['-f', '%{family}', 'emoji']).toString()).toContain('Noto Color Emoji');
});
