// The source editor and its editing tools in the real page against the real back end: link
// completion from the workspace's notes, list commands, the Markdown toolbar, per-tab undo history,
// the table grid, the emoji picker and the Mermaid designer.
import { join } from 'node:path';
import type { Page } from '@playwright/test';
import { expect, test, type Backend } from './backend';
import { openHandedOver, tab, withNotes } from './pages';

const editor = (page: Page) => page.locator('.source-pane .source-editor');
const content = (page: Page) => editor(page).locator('.cm-content');
// Wide enough for the whole toolbar: in a narrower window tools fold into More Tools.
test.use({ viewport: { width: 1920, height: 900 } });

/** Longer than CodeMirror's completion interaction delay (75 ms). */
const COMPLETION_INTERACTION_DELAY_MS = 150;

const toolbarButton = (page: Page, label: string) => editor(page).getByRole('button', { name: label, exact: true });

// Opens a note the way a second start of the program hands it over (the test door sends the
// same "open-file" event) and shows it in the source editor.
async function openInEditor(page: Page, backend: Backend, name: string) {
  await openHandedOver(page, join(backend.home, 'Vellumly', name));
  await page.keyboard.press('Control+3');
  await expect(content(page)).toBeVisible();
}

function text(page: Page): Promise<string> {
  return content(page).evaluate((el) => [...el.querySelectorAll('.cm-line')].map((l) => l.textContent ?? '').join('\n'));
}

// Puts the cursor at the end of the line that reads exactly `line`.
async function cursorAtEndOf(page: Page, line: string) {
  await content(page).locator('.cm-line', { hasText: line }).first().click();
  await page.keyboard.press('End');
}

async function cursorAtStartOf(page: Page, line: string) {
  await content(page).locator('.cm-line', { hasText: line }).first().click();
  await page.keyboard.press('Home');
}

async function selectWord(page: Page, line: string, word: string) {
  const at = line.indexOf(word);
  await cursorAtStartOf(page, line);
  for (let i = 0; i < at; i++) await page.keyboard.press('ArrowRight');
  for (let i = 0; i < word.length; i++) await page.keyboard.press('Shift+ArrowRight');
}

test('"[[" offers every note of the workspace in tree order, two "Plan" as two choices; "Pl" narrows and Enter closes the link', async ({ page }) => {
  const notes = { 'Plan.md': '# Plan\n', 'Ideas.md': '# Ideas\n', 'draft.md': 'See\n', 'Sub/Plan.md': '# Other plan\n', 'x.txt': 'no' };
  await withNotes(page, notes, async (backend) => {
    await openInEditor(page, backend, 'draft.md');
    await cursorAtEndOf(page, 'See');
    await page.keyboard.type(' [[');
    const options = page.locator('.cm-tooltip-autocomplete li');
    // Folders first, then names by their bytes: what the Explorer's walk of the folder gives.
    await expect(options).toHaveText(['Plan', 'Ideas', 'Plan', 'draft']);
    await page.keyboard.type('Pl');
    await expect(options).toHaveText(['Plan', 'Plan']);
    // CodeMirror ignores Enter this soon after the list last changed (so a key meant for the text
    // never picks an option that just appeared); no event marks the end of that pause.
    await page.waitForTimeout(COMPLETION_INTERACTION_DELAY_MS);
    await page.keyboard.press('Enter');
    // The visual editor may have shown the note first and dropped its last line break.
    await expect.poll(async () => (await text(page)).split('\n')[0]).toBe('See [[Plan]]');
  });
});

test('list commands: Alt-ArrowDown renumbers, a list from 4 keeps 4, Tab at the marker indents', async ({ page }) => {
  await withNotes(page, { 'lists.md': '1. a\n2. b\n3. c\n\ntext\n\n4. d\n5. e\n\n- x\n- y\n' }, async (backend) => {
    await openInEditor(page, backend, 'lists.md');
    await cursorAtEndOf(page, '1. a');
    await page.keyboard.press('Alt+ArrowDown');
    await expect.poll(() => text(page)).toMatch(/^1\. b\n2\. a\n3\. c\n/);
    // The cursor stayed with "a": moving again puts it last; on the last item nothing changes.
    await page.keyboard.press('Alt+ArrowDown');
    await page.keyboard.press('Alt+ArrowDown');
    await expect.poll(() => text(page)).toMatch(/^1\. b\n2\. c\n3\. a\n/);

    await cursorAtEndOf(page, '5. e');
    await page.keyboard.press('Alt+ArrowUp');
    await expect.poll(() => text(page)).toContain('\n4. e\n5. d\n');

    await cursorAtStartOf(page, '- y');
    await page.keyboard.press('Tab');
    await expect.poll(() => text(page)).toContain('\n- x\n  - y\n');
    // Tab inside the text indents as usual rather than moving the item.
    await cursorAtEndOf(page, 'text');
    await page.keyboard.press('Home');
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('Tab');
    await expect.poll(() => text(page)).toContain('\nt  ext\n');
  });
});

test('Bold wraps the selection and unwraps it again; a highlight inside a code fence is not decorated', async ({ page }) => {
  await withNotes(page, { 'style.md': 'say word now\n\n```\n==x==\n```\n\n==y==\n' }, async (backend) => {
    await openInEditor(page, backend, 'style.md');
    await expect(content(page).locator('.cm-vellumly-highlight')).toHaveCount(1);
    await expect(content(page).locator('.cm-vellumly-highlight')).toHaveText('==y==');

    await selectWord(page, 'say word now', 'word');
    await toolbarButton(page, 'Bold').click();
    await expect.poll(() => text(page)).toMatch(/^say \*\*word\*\* now\n/);
    await expect(toolbarButton(page, 'Bold')).toHaveAttribute('aria-pressed', 'true');
    await toolbarButton(page, 'Bold').click();
    await expect.poll(() => text(page)).toMatch(/^say word now\n/);
    await toolbarButton(page, 'Link').click();
    await expect.poll(() => text(page)).toMatch(/^say \[word\]\(url\) now\n/);
  });
});

test('undo history survives a switch to another tab and back', async ({ page }) => {
  await withNotes(page, { 'one.md': 'first\n', 'two.md': 'second\n' }, async (backend) => {
    await openInEditor(page, backend, 'one.md');
    await cursorAtEndOf(page, 'first');
    await page.keyboard.type(' edit');
    await expect.poll(() => text(page)).toBe('first edit\n');
    await openInEditor(page, backend, 'two.md');
    await expect.poll(() => text(page)).toBe('second\n');
    await tab(page, /^one\.md/).click();
    await expect.poll(() => text(page)).toBe('first edit\n');
    await content(page).click();
    await toolbarButton(page, 'Undo').click();
    await expect.poll(() => text(page)).toBe('first\n');
  });
});

test('the table grid inserts a 3 x 2 table', async ({ page }) => {
  await withNotes(page, { 'table.md': 'Table:\n' }, async (backend) => {
    await openInEditor(page, backend, 'table.md');
    await cursorAtEndOf(page, 'Table:');
    await toolbarButton(page, 'Table').click();
    const cell = page.locator('.table-grid button[data-rows="3"][data-columns="2"]');
    await cell.hover();
    await expect(page.locator('.table-grid .caption')).toHaveText('3 x 2');
    await cell.click();
    await expect.poll(() => text(page)).toBe('Table:\n| Column 1 | Column 2 |\n| --- | --- |\n|  |  |\n|  |  |\n\n');
  });
});

test('emoji search "due" finds only the calendar and Enter inserts it', async ({ page }) => {
  await withNotes(page, { 'emoji.md': 'Due \n' }, async (backend) => {
    await openInEditor(page, backend, 'emoji.md');
    await cursorAtEndOf(page, 'Due');
    await toolbarButton(page, 'Insert emoji').click();
    const search = page.getByPlaceholder('Search emoji...');
    await expect(search).toBeFocused();
    await search.fill('due');
    const found = page.locator('.emoji-picker button.emoji');
    await expect(found).toHaveCount(1);
    await expect(found).toHaveAttribute('title', 'calendar');
    await search.press('Enter');
    await expect.poll(() => text(page)).toBe('Due 📅\n');
    expect(await page.evaluate(() => localStorage.getItem('vellumly-emoji-recent'))).toBe('["📅"]');
  });
});

test('the Mermaid designer writes one directive for theme and size, and refuses to save a broken diagram', async ({ page }) => {
  await withNotes(page, { 'diagram.md': 'Diagram:\n' }, async (backend) => {
    await openInEditor(page, backend, 'diagram.md');
    await cursorAtEndOf(page, 'Diagram:');
    await toolbarButton(page, 'Mermaid Designer').click();
    const dialog = page.getByRole('dialog', { name: 'Mermaid Designer' });
    const source = dialog.getByPlaceholder('Write Mermaid syntax here...');
    const save = dialog.getByRole('button', { name: 'Save Diagram' });
    await expect(dialog.locator('.diagram svg')).toBeVisible();
    await expect(save).toBeEnabled();

    await dialog.getByLabel('Theme').selectOption({ label: 'Theme: Dark' });
    await dialog.getByLabel('Size').selectOption({ label: 'Size: Large' });
    const code = await source.inputValue();
    expect(code.match(/%%\{init:/g)).toHaveLength(1);
    expect(code.split('\n')[0]).toBe('%%{init: {"theme":"dark","themeVariables":{"fontSize":"20px"}}}%%');
    expect(code.split('\n')[1]).toBe('graph TD');

    await source.fill('graph TD\n  A --> ((((');
    await expect(dialog.locator('.mermaid-error')).toBeVisible();
    await expect(save).toBeDisabled();
    await source.fill('graph TD\n  A --> B');
    await expect(dialog.locator('.mermaid-error')).toHaveCount(0);
    await expect(save).toBeEnabled();
    await save.click();
    await expect(dialog).toHaveCount(0);
    await expect.poll(() => text(page)).toBe('Diagram:\n```mermaid\ngraph TD\n  A --> B\n```\n\n');
  });
});

