// Zoomed out, a canvas is drawn as one picture behind the flow while the flow's own cards stay in
// the page for the pointer: it must look as the page's cards look, follow every change, and leave
// every interaction (and the file) as it was.
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { expect, test, type Locator, type Page } from '@playwright/test';
import { canvasCard, openFromLibrary, setTheme, shootThemes, withNotes } from './pages';

const COLUMNS = 10;
const at = (i: number) => ({ x: (i % COLUMNS) * 340, y: Math.floor(i / COLUMNS) * 220 });
// Every kind of card the canvas draws, plain and coloured, spread so that the fit zooms out far.
const cards = [
  ...Array.from({ length: 36 }, (_, i) => ({ id: `t${i}`, type: 'text', ...at(i), width: 260, height: 140, text: `## Card number ${i} with a title too long to fit\n\nBody **${i}**.` })),
  { id: 'red', type: 'text', ...at(36), width: 260, height: 140, text: 'Red card', color: '1' },
  { id: 'hex', type: 'text', ...at(37), width: 260, height: 140, text: 'Hex card', color: '#30a46c' },
  { id: 'ai', type: 'text', ...at(38), width: 260, height: 140, text: 'Made by the model', vellumly: { ai: { model: 'm', prompt: 'p', sourceNodeIds: [], generatedAt: 0 } } },
  { id: 'file', type: 'file', ...at(39), width: 260, height: 140, file: 'Notes/Other.md' },
  { id: 'link', type: 'link', ...at(40), width: 260, height: 70, url: 'https://example.com/page' },
  { id: 'g', type: 'group', x: -40, y: 1060, width: 1400, height: 300, label: 'A group' },
  { id: 'gt', type: 'group', x: 1400, y: 1060, width: 1400, height: 300, label: 'Tinted group', color: '5' },
];
const links = [
  ...Array.from({ length: 30 }, (_, k) => ({ id: `e${k}`, fromNode: `t${k}`, toNode: `t${(k * 7 + 3) % 36}`, fromSide: 'right', toSide: 'left' })),
  { id: 'down', fromNode: 't0', toNode: 't15', fromSide: 'bottom', toSide: 'top' },
  { id: 'tinted', fromNode: 't2', toNode: 'red', fromSide: 'bottom', toSide: 'left', color: '4' },
];
// As the canvas writes its file, so that a change can be checked to the byte.
const TEXT = `${JSON.stringify({ nodes: cards, edges: links }, null, 2)}\n`;

const pane = (page: Page) => page.getByTestId('canvas-view').locator('.flow');
const picture = (page: Page) => page.getByTestId('canvas-low-detail');

async function open(page: Page): Promise<void> {
  await page.addInitScript(() => localStorage.setItem('vellumly-show-home-folder', 'true'));
}

const frames = (page: Page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

/** Where a point of the canvas is on the screen, by the flow's own transform. */
async function onScreen(page: Page, x: number, y: number): Promise<{ x: number; y: number }> {
  return page.evaluate(([x, y]) => {
    const vp = document.querySelector('.svelte-flow__viewport') as HTMLElement;
    const m = new DOMMatrix(getComputedStyle(vp).transform);
    const r = (document.querySelector('.svelte-flow') as HTMLElement).getBoundingClientRect();
    return { x: r.left + m.e + x * m.a, y: r.top + m.f + y * m.d };
  }, [x, y] as const);
}

/** The drawing's pixel (red, green, blue, alpha) at a point of the canvas. */
async function pixel(page: Page, x: number, y: number): Promise<number[]> {
  const p = await onScreen(page, x, y);
  return page.evaluate(([sx, sy]) => {
    const c = document.querySelector('[data-testid="canvas-low-detail"]') as HTMLCanvasElement;
    const r = c.getBoundingClientRect();
    const k = c.width / r.width;
    return [...c.getContext('2d')!.getImageData(Math.round((sx - r.left) * k), Math.round((sy - r.top) * k), 1, 1).data];
  }, [p.x, p.y] as const);
}

/** A colour of the page's theme as the drawing's pixels give it. */
const themeColour = (page: Page, variable: string) =>
  page.evaluate((v) => {
    const s = document.createElement('span');
    s.style.color = `var(${v})`;
    document.querySelector('.flow')!.append(s);
    const got = getComputedStyle(s).color;
    s.remove();
    return (got.match(/\d+/g) ?? []).slice(0, 3).map(Number);
  }, variable);

/** The share of the pane's pixels that differ (by more than a faint antialiasing step) between two shots. */
async function differing(page: Page, a: Buffer, b: Buffer): Promise<number> {
  return page.evaluate(
    async ([x, y]) => {
      const load = async (b64: string) => {
        const bmp = await createImageBitmap(await (await fetch(`data:image/png;base64,${b64}`)).blob());
        const c = new OffscreenCanvas(bmp.width, bmp.height);
        const g = c.getContext('2d')!;
        g.drawImage(bmp, 0, 0);
        return g.getImageData(0, 0, bmp.width, bmp.height).data;
      };
      const [p, q] = [await load(x), await load(y)];
      let off = 0;
      for (let i = 0; i < p.length; i += 4) {
        const d = Math.max(Math.abs(p[i]! - q[i]!), Math.abs(p[i + 1]! - q[i + 1]!), Math.abs(p[i + 2]! - q[i + 2]!));
        if (d > 48) off++;
      }
      return off / (p.length / 4);
    },
    [a.toString('base64'), b.toString('base64')],
  );
}

/** The pane as drawn, then as the flow's own cards paint it at the same view. */
async function bothWays(page: Page, flow: Locator): Promise<[Buffer, Buffer]> {
  const drawn = await flow.screenshot();
  await flow.evaluate((el) => {
    el.classList.remove('low-detail');
    (el.querySelector('[data-testid="canvas-low-detail"]') as HTMLElement).style.visibility = 'hidden';
  });
  const dom = await flow.screenshot();
  await flow.evaluate((el) => {
    el.classList.add('low-detail');
    (el.querySelector('[data-testid="canvas-low-detail"]') as HTMLElement).style.visibility = '';
  });
  return [drawn, dom];
}

test('zoomed out, the drawn canvas looks as the page draws the cards, in a light and a dark theme', async ({ page }) => {
  await open(page);
  await withNotes(page, { 'Look.canvas': TEXT }, async () => {
    await openFromLibrary(page, 'Look.canvas');
    const flow = pane(page);
    await expect(picture(page)).toHaveAttribute('data-active', 'true');
    await expect(page.locator('.svelte-flow__node')).toHaveCount(cards.length);
    for (const [theme, mode] of [
      ['light', 'light'],
      ['midnight', 'dark'],
    ] as const) {
      await setTheme(page, theme, mode);
      await frames(page);
      const [drawn, dom] = await bothWays(page, flow);
      writeFileSync(test.info().outputPath(`drawn-${mode}.png`), drawn);
      writeFileSync(test.info().outputPath(`page-${mode}.png`), dom);
      expect(await differing(page, drawn, dom)).toBeLessThan(0.01);
    }
  });
});

test('zoomed out, a card is selected, dragged, connected and undone as before, and a connection takes a click', async ({ page }) => {
  await open(page);
  await withNotes(page, { 'Move.canvas': TEXT }, async (backend) => {
    const file = join(backend.home, 'Vellumly', 'Move.canvas');
    await openFromLibrary(page, 'Move.canvas');
    await expect(picture(page)).toHaveAttribute('data-active', 'true');
    const node = canvasCard(page, 't11');
    // Hidden from the page's painting until the pointer comes over it.
    await expect.poll(() => node.evaluate((el) => getComputedStyle(el.querySelector('.card')!).visibility)).toBe('hidden');
    const start = await onScreen(page, at(11).x + 130, at(11).y + 70);
    await page.mouse.move(start.x, start.y);
    await expect.poll(() => node.evaluate((el) => getComputedStyle(el.querySelector('.card')!).visibility)).toBe('visible');
    await page.mouse.click(start.x, start.y);
    await expect(node).toHaveClass(/selected/);
    const zoom = await page.evaluate(() => new DOMMatrix(getComputedStyle(document.querySelector('.svelte-flow__viewport')!).transform).a);
    await page.mouse.move(start.x, start.y);
    await page.mouse.down();
    await page.mouse.move(start.x + 60, start.y + 30, { steps: 8 });
    await page.mouse.up();
    // Only the card's place changes, along the pointer's way at this zoom (the flow starts a drag
    // once the pointer has moved a little).
    const moved = () => JSON.parse(readFileSync(file, 'utf8')).nodes.find((n: { id: string }) => n.id === 't11');
    await expect.poll(() => moved()?.x !== at(11).x).toBe(true);
    const got = moved();
    for (const [axis, way] of [
      ['x', 60],
      ['y', 30],
    ] as const) {
      const d = got[axis] - at(11)[axis];
      expect(d).toBeGreaterThan(way / zoom / 2);
      expect(d).toBeLessThanOrEqual(Math.ceil(way / zoom) + 1);
    }
    const expected = JSON.parse(TEXT);
    Object.assign(expected.nodes.find((n: { id: string }) => n.id === 't11'), { x: got.x, y: got.y });
    expect(readFileSync(file, 'utf8')).toBe(`${JSON.stringify(expected, null, 2)}\n`);
    // The drawing shows the connections to the card where it is now: one leaves its right side.
    await page.locator('.svelte-flow__pane').click({ position: { x: 5, y: 5 } });
    await expect(node).not.toHaveClass(/selected/);
    await page.mouse.move(0, 0);
    await frames(page);
    expect((await pixel(page, got.x + 130, got.y + 70))[3]).toBe(255);
    expect((await pixel(page, at(11).x + 30, at(11).y + 20))[3]).toBe(0);

    await page.getByRole('button', { name: 'Undo' }).click();
    await expect.poll(() => readFileSync(file, 'utf8')).toBe(TEXT);
    await frames(page);
    expect((await pixel(page, at(11).x + 30, at(11).y + 20))[3]).toBe(255);

    // A connection drawn from a card's handle to another card's, at this zoom, lands in the file.
    const from = await onScreen(page, at(11).x + 260, at(11).y + 70);
    const to = await onScreen(page, at(14).x, at(14).y + 70);
    await page.mouse.move(from.x, from.y);
    await page.mouse.down();
    await page.mouse.move(to.x, to.y, { steps: 10 });
    await page.mouse.up();
    const added = () => JSON.parse(readFileSync(file, 'utf8')).edges.filter((e: { id: string }) => !links.some((l) => l.id === e.id));
    await expect.poll(() => added().length).toBe(1);
    expect(added()[0]).toMatchObject({ fromNode: 't11', fromSide: 'right', toNode: 't14', toSide: 'left' });
    await page.getByRole('button', { name: 'Undo' }).click();
    await expect.poll(() => readFileSync(file, 'utf8')).toBe(TEXT);

    // The keyboard still goes from card to card at this zoom, and the card that has the focus shows.
    await page.mouse.move(0, 0);
    await node.focus();
    await expect(node).toBeFocused();
    // Named by its title, also while what it holds is drawn instead of shown.
    await expect(node).toHaveAccessibleName('Card number 11 with a title too long to fit');
    await expect.poll(() => node.evaluate((el) => getComputedStyle(el.querySelector('.card')!).visibility)).toBe('visible');
    await page.keyboard.press('Tab');
    const next = page.locator('.svelte-flow__node:focus');
    await expect(next).toHaveCount(1);
    expect(await next.getAttribute('data-id')).not.toBe('t11');
    await expect.poll(() => next.evaluate((el) => getComputedStyle(el.querySelector('.card')!).visibility)).toBe('visible');
    await expect.poll(() => node.evaluate((el) => getComputedStyle(el.querySelector('.card')!).visibility)).toBe('hidden');
    // So does a connection, which shows while it has the focus.
    const link = page.locator('.svelte-flow__edge[data-id="e0"]');
    await link.focus();
    await expect(link).toBeFocused();
    await expect.poll(() => link.evaluate((el) => getComputedStyle(el.firstElementChild!).visibility)).toBe('visible');
    expect(readFileSync(file, 'utf8')).toBe(TEXT);

    // A click on a connection (drawn, its own element hidden) selects it and asks for its label.
    const mid = await page.evaluate(() => {
      const path = document.querySelector('.svelte-flow__edge[data-id="e0"] path') as SVGPathElement;
      const p = path.getPointAtLength(path.getTotalLength() / 2);
      const m = path.getScreenCTM()!;
      return { x: p.x * m.a + m.e, y: p.y * m.d + m.f };
    });
    await page.mouse.move(mid.x, mid.y);
    await page.mouse.click(mid.x, mid.y);
    await expect(page.getByRole('textbox', { name: 'Connection label' })).toBeVisible();
    expect(readFileSync(file, 'utf8')).toBe(TEXT);
  });
});

test('the drawing follows a change of colour, its undo and the theme, and gives way to the cards when zoomed in', async ({ page }) => {
  await open(page);
  await withNotes(page, { 'Tint.canvas': TEXT }, async (backend) => {
    const file = join(backend.home, 'Vellumly', 'Tint.canvas');
    await openFromLibrary(page, 'Tint.canvas');
    await expect(picture(page)).toHaveAttribute('data-active', 'true');
    await frames(page);
    // The plain group is drawn without a fill; its empty middle shows nothing.
    const inGroup = [900, 1250] as const;
    expect((await pixel(page, ...inGroup))[3]).toBe(0);
    const p = await onScreen(page, ...inGroup);
    await page.mouse.move(p.x, p.y);
    await page.mouse.click(p.x, p.y);
    await expect(canvasCard(page, 'g')).toHaveClass(/selected/);
    await page.getByRole('button', { name: 'Set colour 5' }).click();
    await expect.poll(() => JSON.parse(readFileSync(file, 'utf8')).nodes.find((n: { id: string }) => n.id === 'g').color).toBe('5');
    await page.locator('.svelte-flow__pane').click({ position: { x: 5, y: 5 } });
    await page.mouse.move(0, 0);
    await frames(page);
    // Tinted now, as the tinted group beside it.
    const tinted = await pixel(page, 2100, 1250);
    expect(tinted[3]).toBeGreaterThan(0);
    expect(await pixel(page, ...inGroup)).toEqual(tinted);
    await page.getByRole('button', { name: 'Undo' }).click();
    await expect.poll(() => readFileSync(file, 'utf8')).toBe(TEXT);
    await frames(page);
    expect((await pixel(page, ...inGroup))[3]).toBe(0);

    // A card's fill is the theme's, in light and dark.
    for (const [theme, mode] of [
      ['midnight', 'dark'],
      ['light', 'light'],
    ] as const) {
      await setTheme(page, theme, mode);
      await frames(page);
      const want = await themeColour(page, '--bg-primary');
      expect((await pixel(page, at(5).x + 130, at(5).y + 100)).slice(0, 3)).toEqual(want);
    }

    // Zoomed in past the threshold, the page's own cards show again, their content rendered, and
    // each fills its box, where its handles and connections meet it.
    const centre = await onScreen(page, at(4).x + 130, at(4).y + 70);
    await page.mouse.move(centre.x, centre.y);
    for (let i = 0; i < 6 && (await picture(page).getAttribute('data-active')); i++) {
      // The last view drawn before the threshold, to look at.
      await shootThemes(page, 'canvas-below-threshold');
      await page.mouse.wheel(0, -300);
      await frames(page);
    }
    await expect(picture(page)).not.toHaveAttribute('data-active', 'true');
    await expect(page.locator('.svelte-flow__node .markdown').first()).toBeVisible();
    await expect.poll(() => canvasCard(page, 't3').evaluate((el) => getComputedStyle(el.querySelector('.card')!).visibility)).toBe('visible');
    const [box, inner] = await canvasCard(page, 't3').evaluate((el) => [el.getBoundingClientRect().toJSON(), el.querySelector('.card')!.getBoundingClientRect().toJSON()]);
    expect(inner).toEqual(box);
    await shootThemes(page, 'canvas-above-threshold');
    // And back out: drawn again.
    for (let i = 0; i < 8 && !(await picture(page).getAttribute('data-active')); i++) {
      await page.mouse.wheel(0, 300);
      await frames(page);
    }
    await expect(picture(page)).toHaveAttribute('data-active', 'true');
    await page.mouse.move(0, 0);
    await expect.poll(() => canvasCard(page, 't3').evaluate((el) => getComputedStyle(el.querySelector('.card')!).visibility)).toBe('hidden');
    // After a pan, the drawing has followed the view.
    const bare = await pane(page).boundingBox();
    await page.mouse.move(bare!.x + 8, bare!.y + 8);
    await page.mouse.down();
    await page.mouse.move(bare!.x + 208, bare!.y + 108, { steps: 10 });
    await page.mouse.up();
    await page.mouse.move(0, 0);
    await frames(page);
    await shootThemes(page, 'canvas-after-pan');
    expect(readFileSync(file, 'utf8')).toBe(TEXT);
  });
});
