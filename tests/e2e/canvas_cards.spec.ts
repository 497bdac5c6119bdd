// Cards on a canvas as a person uses them: links inside cards lead somewhere, a card is edited in
// the rich editor without disturbing any other card, and pictures say they are on their way.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { expect, test } from '@playwright/test';
import { canvasCard, openFromLibrary, shootThemes, tab, tabNamed, withNotes } from './pages';

const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=', 'base64');

const CANVAS = {
  nodes: [
    { id: 'a', type: 'text', x: 0, y: 0, width: 300, height: 160, text: 'See [[Ideas]] and **bold** words' },
    { id: 'b', type: 'text', x: 400, y: 0, width: 300, height: 160, text: 'Kept _exactly_ as typed\n' },
    { id: 'p', type: 'file', x: 0, y: 240, width: 320, height: 220, file: 'pic.png' },
  ],
  edges: [],
  theirs: { kept: true },
};
const CANVAS_TEXT = `${JSON.stringify(CANVAS, null, 2)}\n`;


test('canvas cards: a wikilink opens its note, the rich editor changes only the edited card, a plain-text card cancels with Escape, a picture says it is loading', async ({ page }) => {
  test.slow();
  // The Vellumly folder, which holds the notes, is listed in the Explorer.
  await page.addInitScript(() => localStorage.setItem('vellumly-show-home-folder', 'true'));
  await withNotes(page, { 'Ideas.md': '# Ideas\n\nSome ideas.\n', 'Map.canvas': CANVAS_TEXT, 'pic.png': PNG }, async (backend) => {
    const file = join(backend.home, 'Vellumly', 'Map.canvas');
    // The picture's bytes wait until the test has seen the card say so.
    let release: () => void = () => {};
    const held = new Promise<void>((resolve) => (release = resolve));
    await page.route(/\/asset\/[^/]+\/.*pic\.png$/, async (route) => {
      await held;
      await route.continue();
    });
    await openFromLibrary(page, 'Map.canvas');
    await expect(canvasCard(page, 'p').getByText('Loading image...')).toBeVisible();
    release();
    await expect(canvasCard(page, 'p').locator('img')).toBeVisible();
    await expect(canvasCard(page, 'p').getByText('Loading image...')).toHaveCount(0);

    // A click on the wikilink opens the note, not the page's own address.
    await canvasCard(page, 'a').getByRole('link', { name: 'Ideas' }).click();
    await expect(tab(page, tabNamed('Ideas.md'))).toHaveAttribute('aria-selected', 'true');
    expect(new URL(page.url()).hash).not.toBe('#');
    await tab(page, tabNamed('Map.canvas')).click();

    // The rich editor: typed words land in this card only; the file changes in that one value.
    await canvasCard(page, 'a').dblclick();
    const editor = canvasCard(page, 'a').getByTestId('card-editor');
    await expect(editor).toHaveAttribute('data-plain', 'false');
    await expect(editor.locator('strong')).toHaveText('bold');
    await shootThemes(page, 'canvas-card-rich-editor');
    await editor.getByRole('textbox', { name: 'Card text' }).click();
    await page.keyboard.press('Control+End');
    await page.keyboard.type(' today');
    await page.locator('.svelte-flow__pane').click({ position: { x: 5, y: 5 } });
    await expect(editor).toHaveCount(0);
    const expected = structuredClone(CANVAS);
    expected.nodes[0]!.text = 'See [[Ideas]] and **bold** words today';
    await expect.poll(() => readFileSync(file, 'utf8')).toBe(`${JSON.stringify(expected, null, 2)}\n`);

    // A card the rich editor would rewrite opens as plain text with the notice; Escape keeps it.
    await canvasCard(page, 'b').dblclick();
    const plain = canvasCard(page, 'b').getByTestId('card-editor');
    await expect(plain).toHaveAttribute('data-plain', 'true');
    await expect(plain).toContainText("This card's formatting is not fully supported by the rich editor, so it opens as plain text.");
    await shootThemes(page, 'canvas-card-plain-text');
    await plain.getByRole('textbox', { name: 'Card text' }).press('End');
    await page.keyboard.type(' changed');
    await page.keyboard.press('Escape');
    await expect(plain).toHaveCount(0);
    await expect(canvasCard(page, 'b')).toContainText('Kept exactly as typed');
    expect(readFileSync(file, 'utf8')).toBe(`${JSON.stringify(expected, null, 2)}\n`);
  });
});
