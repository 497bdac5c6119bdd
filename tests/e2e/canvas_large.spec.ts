// A large canvas as a person opens it: every card and connection appears, the file stays exactly
// as it was, and zooming in renders the content of the cards in view only.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { expect, test } from '@playwright/test';
import { canvasCard, openFromLibrary, shootThemes, tab, tabNamed, withNotes } from './pages';

const CARDS = 300;
// Drawing hundreds of cards on a loaded machine takes longer than a click's answer.
const DRAWN_MS = 60_000;
const COLUMNS = 20;
const nodes = Array.from({ length: CARDS }, (_, i) => ({
  id: `card-${i}`,
  type: 'text',
  x: (i % COLUMNS) * 340,
  y: Math.floor(i / COLUMNS) * 220,
  width: 260,
  height: 140,
  text: `## Card ${i}\n\nSome **bold** words.`,
}));
const edges = nodes.map((n, k) => ({ id: `link-${k}`, fromNode: n.id, toNode: `card-${(k * 37 + 11) % CARDS}`, fromSide: 'right', toSide: 'left' }));
// Written the way another program might: compact, a key of its own, no final line break.
const TEXT = JSON.stringify({ nodes, edges, theirs: { kept: true } });

test('a large canvas is drawn whole, its file untouched, and zooming in renders only the cards in view', async ({ page }) => {
  test.slow();
  await page.addInitScript(() => localStorage.setItem('vellumly-show-home-folder', 'true'));
  await withNotes(page, { 'Big.canvas': TEXT, 'Other.md': '# Other\n' }, async (backend) => {
    const file = join(backend.home, 'Vellumly', 'Big.canvas');
    const view = page.getByTestId('canvas-view');
    // Shown a few dozen per frame, so that the drawing goes through several parts.
    await page.evaluate(() => Object.assign((window as unknown as { vellumlyTimings: Record<string, number> }).vellumlyTimings, { canvasShownPerFrame: 40 }));
    await openFromLibrary(page, 'Big.canvas');
    await expect(view.locator('.svelte-flow__node')).toHaveCount(CARDS, { timeout: DRAWN_MS });
    await expect(view.locator('.svelte-flow__edge')).toHaveCount(CARDS, { timeout: DRAWN_MS });
    await expect(view.getByRole('status')).toHaveCount(0, { timeout: DRAWN_MS });
    // Once drawn, no part is left hidden: zoomed out, the drawing shows every card and connection
    // (the page's own are hidden under it), and zoomed in, every card, its handles and every
    // connection show.
    const hiddenLeft = () =>
      view.evaluate((el) =>
        [...el.querySelectorAll('.svelte-flow__node .card, .svelte-flow__node .svelte-flow__handle, .svelte-flow__edge-path')].filter((e) => getComputedStyle(e).visibility !== 'visible').length,
      );
    expect(await view.locator('.flow').getAttribute('class')).not.toMatch(/canvas-hide-/);
    await expect(view.getByTestId('canvas-low-detail')).toHaveAttribute('data-active', 'true');
    // Zoomed out to show them all, cards show their titles only.
    await expect(view.locator('.svelte-flow__node .markdown')).toHaveCount(0);
    await shootThemes(page, 'canvas-large');

    const pane = (await view.locator('.svelte-flow__pane').boundingBox())!;
    await page.mouse.move(pane.x + pane.width / 2, pane.y + pane.height / 2);
    for (let i = 0; i < 8; i++) await page.mouse.wheel(0, -300);
    // Once the view comes to rest, the cards near it, and only those, show their content.
    const detailed = () => view.locator('.svelte-flow__node .markdown').count().then((n) => n > 0 && n < CARDS / 2);
    await expect.poll(detailed).toBe(true);
    await expect(view.locator('.svelte-flow__node .markdown strong').first()).toHaveText('bold');
    // The cards brought into view carry their four handles, shown.
    const inView = view.locator('.svelte-flow__node:has(.markdown)').first();
    await expect(inView.locator('.svelte-flow__handle')).toHaveCount(4);
    await expect.poll(hiddenLeft).toBe(0);
    await shootThemes(page, 'canvas-large-zoomed');

    // Leaving the canvas writes nothing: it was only looked at.
    await openFromLibrary(page, 'Other.md');
    await page.getByRole('button', { name: /^Close tab: Big\.canvas/ }).click();
    await expect(tab(page, tabNamed('Big.canvas'))).toHaveCount(0);
    await expect(tab(page, tabNamed('Other.md'))).toHaveAttribute('aria-selected', 'true');
    expect(readFileSync(file, 'utf8')).toBe(TEXT);
  });
});

test('on a canvas too large for every card to carry its handles, a card approached by the pointer connects as on a small one', async ({ page }) => {
  test.slow();
  await page.addInitScript(() => localStorage.setItem('vellumly-show-home-folder', 'true'));
  // Two cards side by side, far from a crowd large enough that cards start without their handles.
  const crowd = Array.from({ length: 320 }, (_, i) => ({ ...nodes[i % CARDS]!, id: `crowd-${i}`, x: 4000 + (i % COLUMNS) * 340 }));
  const pair = [
    { id: 'a', type: 'text', x: 0, y: 0, width: 260, height: 140, text: 'Alpha' },
    { id: 'b', type: 'text', x: 420, y: 0, width: 260, height: 140, text: 'Beta' },
  ];
  const text = JSON.stringify({ nodes: [...pair, ...crowd], edges: [] });
  await withNotes(page, { 'Crowd.canvas': text }, async (backend) => {
    const file = join(backend.home, 'Vellumly', 'Crowd.canvas');
    const view = page.getByTestId('canvas-view');
    await openFromLibrary(page, 'Crowd.canvas');
    await expect(view.locator('.svelte-flow__node')).toHaveCount(crowd.length + 2, { timeout: DRAWN_MS });
    await expect(view.getByRole('status')).toHaveCount(0, { timeout: DRAWN_MS });
    // Zoom in around the pair until the cards are a usable size.
    for (let i = 0; i < 12 && ((await canvasCard(page, 'a').boundingBox())?.width ?? 0) < 150; i++) {
      const a = (await canvasCard(page, 'a').boundingBox())!;
      const b = (await canvasCard(page, 'b').boundingBox())!;
      await page.mouse.move((a.x + b.x + b.width) / 2, a.y + a.height / 2);
      await page.mouse.wheel(0, -300);
      await expect.poll(async () => (await canvasCard(page, 'a').boundingBox())!.width).toBeGreaterThan(a.width);
    }
    // Before the pointer comes near, the card's stand-ins sit exactly where its real handles will,
    // and the card does not cover one.
    const handles = () =>
      canvasCard(page, 'a')
        .locator('.svelte-flow__handle')
        .evaluateAll((hs) =>
          hs
            .map((h) => {
              const r = h.getBoundingClientRect();
              const hit = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);
              // (A handle at the pane's edge may lie under the flow's own controls.)
              const covered = hit !== h && !!hit && h.closest('.svelte-flow__node')!.contains(hit);
              return { side: h.getAttribute('data-handlepos'), box: [r.x, r.y, r.width, r.height], onTop: !covered };
            })
            .sort((p, q) => String(p.side).localeCompare(String(q.side))),
        );
    await shootThemes(page, 'canvas-stand-ins');
    const before = await handles();
    const from = (await canvasCard(page, 'a').boundingBox())!;
    await page.mouse.move(from.x + from.width / 2, from.y + from.height / 2);
    await expect(canvasCard(page, 'a').locator('.svelte-flow__handle[role="button"]')).toHaveCount(4);
    const after = await handles();
    expect(before.map((h) => [h.side, h.onTop])).toEqual(['bottom', 'left', 'right', 'top'].map((side) => [side, true]));
    expect(after.map((h) => h.side)).toEqual(before.map((h) => h.side));
    for (const [i, h] of after.entries()) for (const [k, v] of h.box.entries()) expect(Math.abs(v - before[i]!.box[k]!)).toBeLessThan(0.6);
    const out = (await canvasCard(page, 'a').locator('.svelte-flow__handle-right').boundingBox())!;
    await page.mouse.move(out.x + out.width / 2, out.y + out.height / 2, { steps: 4 });
    await page.mouse.down();
    const to = (await canvasCard(page, 'b').boundingBox())!;
    await page.mouse.move(to.x + to.width / 2, to.y + to.height / 2, { steps: 6 });
    const into = (await canvasCard(page, 'b').locator('.svelte-flow__handle-left').boundingBox())!;
    await page.mouse.move(into.x + into.width / 2, into.y + into.height / 2, { steps: 6 });
    await page.mouse.up();
    await expect.poll(() => (JSON.parse(readFileSync(file, 'utf8')) as { edges: { fromNode: string; toNode: string }[] }).edges.map((e) => `${e.fromNode}->${e.toNode}`)).toEqual(['a->b']);
  });
});

test('on a large canvas a connection is drawn on its cards\' handles, before and after the pointer comes near, follows a dragged card, and an edited card saves only itself', async ({ page }) => {
  test.slow();
  await page.addInitScript(() => localStorage.setItem('vellumly-show-home-folder', 'true'));
  const crowd = Array.from({ length: 320 }, (_, i) => ({ ...nodes[i % CARDS]!, id: `crowd-${i}`, x: 4000 + (i % COLUMNS) * 340 }));
  const pair = [
    { id: 'a', type: 'text', x: 0, y: 0, width: 260, height: 140, text: 'Alpha' },
    { id: 'b', type: 'text', x: 420, y: 60, width: 300, height: 180, text: 'Beta' },
  ];
  const text = JSON.stringify({ nodes: [...pair, ...crowd], edges: [{ id: 'ab', fromNode: 'a', fromSide: 'right', toNode: 'b', toSide: 'left' }] });
  await withNotes(page, { 'Linked.canvas': text }, async (backend) => {
    const file = join(backend.home, 'Vellumly', 'Linked.canvas');
    const view = page.getByTestId('canvas-view');
    await openFromLibrary(page, 'Linked.canvas');
    await expect(view.locator('.svelte-flow__node')).toHaveCount(crowd.length + 2, { timeout: DRAWN_MS });
    await expect(view.getByRole('status')).toHaveCount(0, { timeout: DRAWN_MS });
    for (let i = 0; i < 12 && ((await canvasCard(page, 'a').boundingBox())?.width ?? 0) < 150; i++) {
      const a = (await canvasCard(page, 'a').boundingBox())!;
      const b = (await canvasCard(page, 'b').boundingBox())!;
      // Between the cards, touching neither.
      await page.mouse.move((a.x + a.width + b.x) / 2, a.y + a.height / 2);
      await page.mouse.wheel(0, -300);
      await expect.poll(async () => (await canvasCard(page, 'a').boundingBox())!.width).toBeGreaterThan(a.width);
    }
    // The connection's ends, against the outer edges of the handles it joins, in the page's pixels.
    const gaps = () =>
      page.evaluate(() => {
        const path = document.querySelector<SVGPathElement>('.svelte-flow__edge[data-id="ab"] path.svelte-flow__edge-path')!;
        const m = path.getScreenCTM()!;
        const at = (l: number) => new DOMPoint(path.getPointAtLength(l).x, path.getPointAtLength(l).y).matrixTransform(m);
        const [start, end] = [at(0), at(path.getTotalLength())];
        const out = document.querySelector('.svelte-flow__node[data-id="a"] .svelte-flow__handle-right')!.getBoundingClientRect();
        const into = document.querySelector('.svelte-flow__node[data-id="b"] .svelte-flow__handle-left')!.getBoundingClientRect();
        return [start.x - out.right, start.y - (out.top + out.height / 2), end.x - into.left, end.y - (into.top + into.height / 2)].map((d) => Math.round(Math.abs(d)));
      });
    const onHandles = [0, 0, 0, 0];
    await expect(canvasCard(page, 'a').locator('.svelte-flow__handle.connectingfrom, .svelte-flow__handle.valid')).toHaveCount(0);
    expect(await gaps()).toEqual(onHandles);
    // The pointer wakes the card's real handles; the connection stays where it was.
    const a = (await canvasCard(page, 'a').boundingBox())!;
    await page.mouse.move(a.x + a.width / 2, a.y + a.height / 2, { steps: 4 });
    expect(await gaps()).toEqual(onHandles);

    // A dragged card takes its end of the connection along.
    await page.mouse.down();
    await page.mouse.move(a.x + a.width / 2 - 80, a.y + a.height / 2 + 90, { steps: 8 });
    await page.mouse.up();
    const moved = () => (JSON.parse(readFileSync(file, 'utf8')) as { nodes: { id: string; x: number; y: number }[] }).nodes[0]!;
    await expect.poll(() => moved().y).toBeGreaterThan(0);
    await expect.poll(gaps).toEqual(onHandles);

    // Editing one card among hundreds writes that card's text and nothing else.
    const before = JSON.parse(readFileSync(file, 'utf8')) as { nodes: { text?: string }[] };
    await canvasCard(page, 'b').dblclick();
    const editor = canvasCard(page, 'b').getByTestId('card-editor');
    await editor.getByRole('textbox', { name: 'Card text' }).click();
    await page.keyboard.press('Control+End');
    await page.keyboard.type(' more');
    await page.locator('.svelte-flow__pane').click({ position: { x: 5, y: 5 } });
    await expect(editor).toHaveCount(0);
    before.nodes[1]!.text = 'Beta more';
    await expect.poll(() => readFileSync(file, 'utf8')).toBe(`${JSON.stringify(before, null, 2)}\n`);
    await expect.poll(gaps).toEqual(onHandles);
  });
});
