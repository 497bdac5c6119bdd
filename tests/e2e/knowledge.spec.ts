import { mkdirSync, mkdtempSync, readFileSync, rmSync, utimesSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { expect, freePort, openApp, startBackend, test } from './backend';
import { openFromLibrary, shoot, tryInPage, typeAtEnd, withNotes, writeNotes } from './pages';
import { LIBRARY_FOLDER, presetStorage, startAiBackend, withAi } from './ai';

function localDate(d: Date): string {
  const pad = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

const readOrNull = (path: string) => {
  try {
    return readFileSync(path, 'utf8');
  } catch {
    return null;
  }
};

/** Shows a sidebar panel, through the "More views" menu when its tab does not fit. */
async function showPanel(page: import('@playwright/test').Page, title: string) {
  const tab = page.getByRole('tablist', { name: 'Sidebar views' }).getByRole('tab', { name: title, exact: true });
  if (await tab.count()) await tab.click();
  else {
    await page.getByRole('button', { name: 'More views' }).click();
    await page.getByRole('menuitem', { name: title }).click();
  }
}

async function runCommand(page: import('@playwright/test').Page, label: string) {
  await page.keyboard.press('Control+k');
  const palette = page.getByRole('dialog', { name: 'Command Palette' });
  await page.getByPlaceholder('Type a command...').fill(label);
  await palette.getByRole('option', { name: label, exact: true }).click();
}


test('Home parks a thought into the inbox note and ticks a task due today', async ({ page }) => {
  const today = localDate(new Date());
  await withNotes(
    page,
    { 'Projects/Plan.md': `# Plan\n\n- [ ] Send the report 📅 ${today}\n- [ ] Later thing 📅 2999-01-01\n` },
    async (backend) => {
      await page.getByRole('button', { name: 'Home', exact: true }).click();
      const home = page.getByTestId('home');
      await expect(home.getByTestId('home-digest')).toHaveText('1 task due today.');

      await home.getByLabel('Jot a thought').fill('  Call the printer  ');
      await home.getByRole('button', { name: 'Add to Inbox' }).click();
      const inbox = join(backend.home, 'Vellumly', 'Inbox', 'inbox.md');
      await expect.poll(() => readOrNull(inbox)).toBe('# Inbox\n- [ ] Call the printer\n');
      await expect(home.getByTestId('home-digest')).toHaveText('1 task due today, 1 to sort in your inbox.');
      await expect(page.getByRole('button', { name: 'Inbox, 1 to sort' })).toBeVisible();
      await shoot(page, 'home');

      await home.getByRole('checkbox').first().check();
      const plan = join(backend.home, 'Vellumly', 'Projects', 'Plan.md');
      await expect.poll(() => readOrNull(plan)).toBe(`# Plan\n\n- [x] Send the report 📅 ${today}\n- [ ] Later thing 📅 2999-01-01\n`);
      await expect(home.getByTestId('home-digest')).toHaveText('Nothing due today, 1 to sort in your inbox.');
    },
  );
});

test('the Tasks panel lists open tasks by due date and completes a repeating one on disk', async ({ page }) => {
  await withNotes(
    page,
    { 'Chores.md': '- [ ] Water plants 🔁 every 2 weeks 📅 2026-01-30\n- [ ] Someday\n' },
    async (backend) => {
      await showPanel(page, 'Tasks');
      const panel = page.getByTestId('tasks-panel');
      await expect(panel.getByRole('heading', { name: /Overdue/ })).toBeVisible();
      await expect(panel.getByRole('heading', { name: /No date/ })).toBeVisible();
      await shoot(page, 'tasks-panel');
      await panel.getByRole('checkbox', { name: /Complete: Water plants/ }).check();
      await expect
        .poll(() => readOrNull(join(backend.home, 'Vellumly', 'Chores.md')))
        .toBe('- [x] Water plants 🔁 every 2 weeks 📅 2026-01-30\n- [ ] Water plants 🔁 every 2 weeks 📅 2026-02-13\n- [ ] Someday\n');
      await expect(panel.getByRole('checkbox', { name: /Complete: Water plants/ })).toHaveCount(1);
    },
  );
});

async function showLibrary(page: import('@playwright/test').Page) {
  await page.addInitScript(() => localStorage.setItem('vellumly-show-home-folder', 'true'));
}


test('a tag rename edits the open note in its buffer, the others on disk, and says so', async ({ page }) => {
  await showLibrary(page);
  const b = "---\r\ntags: [work, 'Work', job]\r\n---\r\nStandup #work/meetings\r\n";
  await withNotes(page, { 'A.md': 'Alpha #work\n', 'B.md': b, 'C.md': 'nothing here\n' }, async (backend) => {
    const dir = join(backend.home, 'Vellumly');
    await openFromLibrary(page, 'A.md');
    await typeAtEnd(page, 'typed');
    await showPanel(page, 'Links');
    const panel = page.getByTestId('links-panel');
    await panel.getByRole('button', { name: 'Rename #work', exact: true }).click();
    const dialog = page.getByRole('dialog', { name: 'Rename tag' });
    await expect(dialog.getByText('2 notes use this tag.')).toBeVisible();
    await dialog.getByRole('textbox').fill('2024');
    await expect(dialog.getByText('Use letters, digits, - _ / only, starting with a letter.')).toBeVisible();
    await dialog.getByRole('textbox').fill('job');
    await shoot(page, 'links-rename');
    await dialog.getByRole('button', { name: 'Rename in 2' }).click();
    const notice = page.getByRole('dialog').filter({ hasText: 'Renamed #work to #job' });
    await expect(notice).toContainText('Renamed #work to #job in 1 file, 1 open note.');
    await expect(notice).toContainText('Open notes were edited in place; save them to keep the change.');
    expect(readOrNull(join(dir, 'B.md'))).toBe('---\r\ntags: [job]\r\n---\r\nStandup #job/meetings\r\n');
    expect(readOrNull(join(dir, 'A.md'))).toBe('Alpha #work\n');
    expect(readOrNull(join(dir, 'C.md'))).toBe('nothing here\n');
    await expect(page.locator('.source-pane')).toContainText('Alpha #job');
  });
});

test('a mention linked from the Links panel writes the other note', async ({ page }) => {
  await showLibrary(page);
  await withNotes(page, { 'Alpha.md': '# Alpha\n', 'Beta.md': '# Beta\nWe met ALPHA today.\n', 'Gamma.md': 'See [[Alpha]] and Alpha.\n' }, async (backend) => {
    await openFromLibrary(page, 'Alpha.md');
    await showPanel(page, 'Links');
    const rows = page.getByTestId('mention-row');
    await expect(rows).toHaveCount(1);
    await expect(rows).toContainText('Beta');
    await shoot(page, 'links-panel');
    await rows.getByRole('button', { name: 'Link this note to the one you have open' }).click();
    await expect.poll(() => readOrNull(join(backend.home, 'Vellumly', 'Beta.md'))).toBe('# Beta\nWe met [[Alpha|ALPHA]] today.\n');
    await expect(rows).toHaveCount(0);
  });
});

test('note search finds notes by tag and words, and a misspelt word by similarity', async ({ page }) => {
  await showLibrary(page);
  await withNotes(
    page,
    {
      'work/standup.md': '# Standup\n#work daily standup notes\n',
      'home/standup.md': '# Home standup\nstandup with the family\n',
      'Recipes.md': 'A casserole recipe with potatoes\n',
    },
    async () => {
      await page.getByRole('button', { name: 'Search your notes' }).click();
      const search = page.getByTestId('note-search');
      await search.getByRole('searchbox').fill('tag:work standup');
      await expect(search.getByRole('button')).toHaveCount(1);
      await expect(search.getByRole('button')).toContainText('work/standup.md');
      await search.getByRole('searchbox').fill('casserol');
      await expect(search.getByRole('button')).toHaveCount(1);
      await expect(search.getByRole('button')).toContainText('Recipes');
      await shoot(page, 'search');
      await search.getByRole('searchbox').fill('qqqzzz');
      await expect(search.getByText('No results found')).toBeVisible();
    },
  );
});

test('the note map counts notes and links, and a click opens the note', async ({ page }) => {
  await withNotes(page, { 'A.md': '[[B]] [[B]]\n', 'B.md': '[A](A.md)\n', 'C.md': 'alone\n' }, async () => {
    await page.getByRole('banner').getByRole('button', { name: 'Note Map' }).click();
    const map = page.getByTestId('note-map');
    await expect(map.getByTestId('map-counts')).toHaveText('3 notes · 2 links');
    await expect(map.getByRole('button', { name: 'Show unlinked (1)' })).toBeVisible();
    await shoot(page, 'map');
    // Click B where cytoscape draws it; while the layout still moves it, a click can miss, so
    // read the position again and retry until the map closes.
    await expect(async () => {
      const pos = await page.evaluate(() => {
        const el = document.querySelector('[data-testid="map-canvas"]') as HTMLElement & { _cyreg?: { cy?: unknown } };
        const cy = el?._cyreg?.cy as { nodes(): { renderedPosition(): { x: number; y: number }; id(): string; visible(): boolean }[] } | undefined;
        const node = cy?.nodes().find((n) => n.visible() && n.id().endsWith('/B.md'));
        if (!node) return null;
        const r = el.getBoundingClientRect();
        const p = node.renderedPosition();
        return { x: r.left + p.x, y: r.top + p.y };
      });
      expect(pos).not.toBeNull();
      await page.mouse.click(pos!.x, pos!.y);
      await expect(map).toHaveCount(0, { timeout: 1000 });
    }).toPass({ timeout: 15_000 });
    await expect(page.getByRole('tab', { name: /^B\.md/ })).toHaveAttribute('aria-selected', 'true');
  });
});

test('the note map draws the links the index holds, and a note changed since it was indexed as it is now', async ({ page }) => {
  await withNotes(page, { 'A.md': '[[B]] [[Nowhere]]\n', 'B.md': '[B itself](B.md)\n', 'C.md': 'alone\n' }, async (backend) => {
    const folder = join(backend.home, 'Vellumly');
    type Linked = { paths: string[]; sources: number[]; targets: string[] };
    const linked = () =>
      page.evaluate(
        (prefix) =>
          (window as unknown as { vellumlyBridge: { invoke(n: string, a?: unknown): Promise<Linked> } }).vellumlyBridge.invoke(
            'index_linked_notes',
            { prefix },
          ),
        folder + '/',
      );
    // The start-up scan has indexed the folder.
    await expect.poll(async () => (await linked()).paths.length, { timeout: 15_000 }).toBe(3);
    const held = await linked();
    const a = held.paths.indexOf(join(folder, 'A.md'));
    expect(held.sources.flatMap((s, i) => (s === a ? [held.targets[i]] : []))).toEqual(['B', 'Nowhere']);
    // Changed on disk behind the index's back: the map must show it as it is now.
    writeFileSync(join(folder, 'C.md'), '[[A]] [[b]]\n');
    const later = new Date(Date.now() + 60_000);
    utimesSync(join(folder, 'C.md'), later, later);
    await page.getByRole('banner').getByRole('button', { name: 'Note Map' }).click();
    await expect(page.getByTestId('note-map').getByTestId('map-counts')).toHaveText('3 notes · 3 links');
  });
});

test('a library too large for cola gets the WebGL map, laid out in a worker, and a click opens a note', async ({ page }) => {
  // A ring of notes, each linking the next, one more than cola is given.
  const count = 301;
  const notes: Record<string, string> = {};
  for (let i = 0; i < count; i++) notes[`N${i}.md`] = `[[N${(i + 1) % count}]]\n`;
  await withNotes(page, notes, async (backend) => {
    // A layout budget long enough to look at the links while it runs, short enough to wait out.
    await page.evaluate(() => Object.assign((window as unknown as { vellumlyTimings: Record<string, number> }).vellumlyTimings, { noteMapLayoutMs: 4000 }));
    await page.getByRole('banner').getByRole('button', { name: 'Note Map' }).click();
    const map = page.getByTestId('note-map');
    await expect(map.getByTestId('map-counts')).toHaveText(`${count} notes · ${count} links`);
    await expect(map.getByTestId('map-canvas').locator('canvas').first()).toBeVisible();
    const [from, to] = [join(backend.home, 'Vellumly', 'N3.md'), join(backend.home, 'Vellumly', 'N4.md')];
    // The renderer is made in steps; the notes are drawn once it holds them.
    await expect
      .poll(() =>
        page.evaluate((id) => {
          const el = document.querySelector('[data-testid="map-canvas"]') as HTMLElement & { notePosition?: (id: string) => unknown };
          return el?.notePosition?.(id) != null;
        }, from),
      )
      .toBe(true);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    await shoot(page, 'map-large');
    // The layers made ahead of the renderer are stacked as sigma stacks its own: links, their
    // names, notes, names, hover, hovered notes, the pointer's layer on top.
    const layers = await map.getByTestId('map-canvas').locator('canvas').evaluateAll((cs) => cs.map((c) => c.className));
    expect(layers).toEqual(['edges', 'edgeLabels', 'nodes', 'labels', 'hovers', 'hoverNodes', 'mouse'].map((id) => `sigma-${id}`));
    // While the layout moves the notes the links are drawn as plain lines; once it stops, as
    // sigma draws them by default.
    const look = () =>
      page.evaluate(([from, to]) => {
        const el = document.querySelector('[data-testid="map-canvas"]') as HTMLElement & {
          linkLook?: (source: string, target: string) => { type: string; hidden: boolean } | null;
        };
        return el?.linkLook?.(from!, to!) ?? null;
      }, [from, to]);
    await expect.poll(look, { intervals: [100] }).toEqual({ type: 'settling', hidden: false });
    await expect.poll(look, { intervals: [250], timeout: 20_000 }).toEqual({ type: 'line', hidden: false });
    // Press and release on N7 where it is drawn now; the layout keeps moving it, so read its
    // position again and retry until the map closes.
    const id = join(backend.home, 'Vellumly', 'N7.md');
    await expect(async () => {
      const pos = await page.evaluate((id) => {
        const el = document.querySelector('[data-testid="map-canvas"]') as HTMLElement & {
          notePosition?: (id: string) => { x: number; y: number } | null;
        };
        const p = el?.notePosition?.(id);
        if (!p) return null;
        const r = el.getBoundingClientRect();
        return { x: r.left + p.x, y: r.top + p.y };
      }, id);
      expect(pos).not.toBeNull();
      await page.mouse.click(pos!.x, pos!.y);
      await expect(map).toHaveCount(0, { timeout: 1000 });
    }).toPass({ timeout: 15_000 });
    await expect(page.getByRole('tab', { name: /^N7\.md/ })).toHaveAttribute('aria-selected', 'true');
  });
});

test('a map of over 5,000 links moves its picture with a dragged camera, and draws the whole map where the camera stopped', async ({ page }) => {
  // 700 notes, each linking the next eight: 5,600 links, over the count from which a moving camera
  // moves the picture drawn last instead of drawing frames.
  const count = 700;
  const per = 8;
  const notes: Record<string, string> = {};
  for (let i = 0; i < count; i++) notes[`M${i}.md`] = `${Array.from({ length: per }, (_, k) => `[[M${(i + k + 1) % count}]]`).join(' ')}\n`;
  await withNotes(page, notes, async (backend) => {
    // A short layout, and a still time long enough that the drag below is one move however busy
    // the machine is.
    await page.evaluate(() => Object.assign((window as unknown as { vellumlyTimings: Record<string, number> }).vellumlyTimings, { noteMapLayoutMs: 500, noteMapStillMs: 1500 }));
    await page.getByRole('banner').getByRole('button', { name: 'Note Map' }).click();
    const map = page.getByTestId('note-map');
    await expect(map.getByTestId('map-counts')).toHaveText(`${count} notes · ${count * per} links`);
    const [from, to] = [join(backend.home, 'Vellumly', 'M10.md'), join(backend.home, 'Vellumly', 'M11.md')];
    const state = () =>
      page.evaluate(([from, to]) => {
        const el = document.querySelector('[data-testid="map-canvas"]') as HTMLElement & {
          linkLook?: (source: string, target: string) => { type: string; hidden: boolean } | null;
          notePosition?: (id: string) => { x: number; y: number } | null;
          pictureDone?: () => boolean;
        };
        const layers = [...el.querySelectorAll('canvas')].filter((c) => !c.classList.contains('sigma-mouse'));
        return {
          look: el.linkLook?.(from!, to!) ?? null,
          at: el.notePosition?.(from!) ?? null,
          done: el.pictureDone?.() ?? false,
          moves: [...new Set(layers.map((c) => c.style.transform))],
        };
      }, [from, to]);
    // Whether the header's last zoom button and the footer are what the pointer finds at their
    // middles (not a layer of the map laid over them).
    const hits = () =>
      page.evaluate(() => {
        const map = document.querySelector('[data-testid="note-map"]')!;
        const on = (el: Element) => {
          const r = el.getBoundingClientRect();
          return el.contains(document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2));
        };
        return { header: on(map.querySelector('header button[aria-label="Zoom out"]')!), footer: on(map.querySelector('footer')!) };
      });
    await expect.poll(async () => {
      const s = await state();
      return s.look?.type === 'line' && s.done;
    }, { timeout: 20_000 }).toBe(true);
    const before = (await state()).at!;
    // A drag from a corner of the map, away from the notes, which gather about its middle.
    const box = (await map.getByTestId('map-canvas').boundingBox())!;
    await page.mouse.move(box.x + 15, box.y + 15);
    await page.mouse.down();
    for (let i = 1; i <= 10; i++) await page.mouse.move(box.x + 15 + i * 15, box.y + 15 + i * 6);
    // While the camera moves every drawn layer is the picture drawn last, moved along with it.
    const moving = await state();
    expect(moving.done).toBe(false);
    expect(moving.moves).toHaveLength(1);
    expect(moving.moves[0]).toMatch(/^matrix\(1, 0, 0, 1, \d/);
    // The picture moved down and right stays inside the map's area: the footer is still on top.
    expect((await hits()).footer).toBe(true);
    await page.mouse.up();
    // Still again: drawn whole, links as at rest, the notes where the camera put them.
    await expect.poll(async () => (await state()).done, { timeout: 10_000 }).toBe(true);
    const after = await state();
    expect(after.moves).toEqual(['']);
    expect(after.look).toEqual({ type: 'line', hidden: false });
    expect(after.at!.x - before.x).toBeGreaterThan(100);
    expect(after.at!.y - before.y).toBeGreaterThan(40);

    // Zoomed in, the picture is scaled up past the map's edges, and the header's buttons still
    // take the pointer.
    await map.getByRole('button', { name: 'Zoom in' }).click();
    await expect.poll(async () => (await state()).moves[0] ?? '', { timeout: 5_000 }).toMatch(/^matrix\(1\.[1-9]/);
    expect(await hits()).toEqual({ header: true, footer: true });
    await expect.poll(async () => (await state()).done, { timeout: 10_000 }).toBe(true);

    // Maximized, every layer was wiped by the new size: the fit that follows draws frames instead
    // of moving the blank picture.
    await page.evaluate(() => {
      const seen: string[] = [];
      (window as unknown as { mapMovesSeen: string[] }).mapMovesSeen = seen;
      const observer = new MutationObserver(() => {
        for (const c of document.querySelectorAll('[data-testid="map-canvas"] canvas:not(.sigma-mouse)')) seen.push((c as HTMLElement).style.transform);
      });
      for (const c of document.querySelectorAll('[data-testid="map-canvas"] canvas:not(.sigma-mouse)')) observer.observe(c, { attributes: true, attributeFilter: ['style'] });
    });
    const small = (await map.getByTestId('map-canvas').boundingBox())!;
    const zoomedAt = (await state()).at!;
    await map.getByRole('button', { name: 'Maximize' }).click();
    await expect.poll(async () => {
      const s = await state();
      return s.done && (s.at!.x !== zoomedAt.x || s.at!.y !== zoomedAt.y);
    }, { timeout: 10_000 }).toBe(true);
    expect((await map.getByTestId('map-canvas').boundingBox())!.width).toBeGreaterThan(small.width);
    expect(await page.evaluate(() => (window as unknown as { mapMovesSeen: string[] }).mapMovesSeen.filter((t) => t !== ''))).toEqual([]);
    expect((await state()).moves).toEqual(['']);
    await shoot(page, 'map-moved');
  });
});

test('a view made in the Views panel is filtered, grouped, summarised, saved and reopened after a restart', async ({ page }) => {
  const port = await freePort();
  const root = mkdtempSync(join(tmpdir(), 'vellumly-e2e-'));
  const home = join(root, 'home');
  mkdirSync(join(home, 'Vellumly'), { recursive: true });
  writeNotes(join(home, 'Vellumly'), {
    'Alpha.md': '---\nstatus: done\nn: 1\n---\n#work alpha\n',
    'Beta.md': '---\nstatus: todo\nn: 3\n---\n#work beta\n',
    'Gamma.md': '---\nstatus: todo\nn: 5\n---\nno tag\n',
  });
  let backend = await startBackend({ port, root });
  try {
    await openApp(page, backend.url);
    await showPanel(page, 'Views');
    await page.getByTestId('views-panel').getByRole('button', { name: 'New View' }).click();
    const pane = page.getByTestId('view-pane');
    await expect(pane.getByTestId('view-count')).toHaveText('3 notes');
    const config = pane.getByTestId('view-config');
    await config.getByRole('button', { name: 'Add Filter' }).click();
    await config.getByLabel('tag name').fill('work');
    await expect(pane.getByTestId('view-count')).toHaveText('2 notes');
    await config.getByLabel('Group').fill('status');
    await config.getByLabel('Add column...').fill('n');
    await config.getByLabel('Add column...').press('Enter');
    await pane.getByLabel('View name').fill('Work by status');
    await pane.getByLabel('Summarize the n column').selectOption('sum');
    await expect(pane.getByTestId('summary-n')).toHaveText('4');
    await expect(pane.getByRole('cell', { name: 'done (1)' })).toBeVisible();
    await shoot(page, 'view-table');
    await pane.getByRole('button', { name: 'Cards' }).click();
    await shoot(page, 'view-cards');
    await pane.getByRole('button', { name: 'Board' }).click();
    await expect(pane.getByTestId('query-board').getByRole('heading')).toHaveText(['done 1', 'todo 1']);
    await shoot(page, 'view-board');
    await pane.getByRole('button', { name: 'Table' }).click();
    await pane.getByRole('button', { name: 'Save' }).click();
    await expect(pane.getByRole('button', { name: 'Save' })).toBeDisabled();
    await expect(page.getByTestId('views-panel').getByText('Work by status')).toBeVisible();
    await backend.stop();

    backend = await startBackend({ port, root });
    await openApp(page, backend.url);
    await showPanel(page, 'Views');
    const reopened = page.getByTestId('view-pane');
    // The tab was restored with the session; open it from the panel either way.
    await page.getByTestId('views-panel').getByText('Work by status').click();
    await expect(reopened.getByTestId('view-count')).toHaveText('2 notes');
    await expect(reopened.getByTestId('summary-n')).toHaveText('4');
    await expect(reopened.getByRole('cell', { name: 'todo (1)' })).toBeVisible();
  } finally {
    await page.context().close();
    await backend.stop();
    rmSync(root, { recursive: true, force: true });
  }
});

test('a health scan shows broken links and orphans with the score, and the drill-down lists them', async ({ page }) => {
  await withNotes(
    page,
    { 'Hub.md': 'Links to [[Spoke]] and [[Missing note]] and [[Missing note]].\n', 'Spoke.md': 'Back to [[Hub]]. '.repeat(30) + '\n', 'Lonely.md': 'word '.repeat(80) + '\n' },
    async () => {
      await page.locator('header.top-bar').getByRole('button', { name: 'Health', exact: true }).click();
      const health = page.getByTestId('health');
      await expect(health.getByTestId('tile-brokenLinks')).toContainText('1');
      // Excerpts go to a cloud model only while one is chosen, and the header says so.
      await expect(health.getByTestId('cloud-notice')).toHaveCount(0);
      await page.evaluate(() => {
        localStorage.setItem('vellumly-model-tier', 'cloud:anthropic');
        window.dispatchEvent(new Event('vellumly-model-tier-changed'));
      });
      await expect(health.getByTestId('cloud-notice')).toHaveText('Anthropic: Note Excerpts Leaves This Machine');
      await expect(health.getByTestId('cloud-notice')).toHaveAttribute(
        'title',
        "A cloud model is selected, so this action's text is sent to Anthropic using your API key. Your key stays in your system keychain.",
      );
      await expect(health.getByTestId('tile-duplicates')).toContainText('Requires the AI model.');
      await health.getByTestId('tile-brokenLinks').click();
      await expect(health.getByText('links to "Missing note"')).toHaveCount(1);
      await health.getByTestId('tile-orphans').click();
      await expect(health.getByTestId('drill').getByRole('button', { name: 'Lonely', exact: true })).toBeVisible();
      await shoot(page, 'health');
    },
  );
});

test('the Knowledge Health thresholds are kept from Settings', async ({ page }) => {
  await withNotes(page, {}, async () => {
    await page.getByRole('button', { name: 'Settings', exact: true }).click();
    await page.getByRole('tab', { name: 'Knowledge Health' }).click();
    const section = page.getByTestId('health-settings');
    await section.getByLabel('Stale After Days').fill('5000');
    await section.getByLabel('Stale After Days').press('Tab');
    await expect(section.getByLabel('Stale After Days')).toHaveValue('3650');
    expect(await page.evaluate(() => JSON.parse(localStorage.getItem('vellumly-health-prefs') ?? '{}').staleDays)).toBe(3650);
  });
});

/** Stores one chunk per note with the given embedding, as the semantic indexer would. */
async function seedVectors(page: import('@playwright/test').Page, dir: string, notes: Record<string, string>, vectors: Record<string, number[]>) {
  await page.evaluate(
    async ({ dir, vectors, notes }) => {
      const b = (window as unknown as { vellumlyBridge: { invoke(n: string, a?: unknown): Promise<unknown> } }).vellumlyBridge;
      await b.invoke('rag_ensure_identity', { modelId: 'test-model', dim: 6 });
      for (const [name, embedding] of Object.entries(vectors)) {
        const text = notes[name];
        await b.invoke('rag_upsert', { path: `${dir}/${name}`, items: [{ ord: 0, text, embedding, startOffset: 0, endOffset: text.length }], hash: name });
      }
      await b.invoke('note_vectors_rebuild');
    },
    { dir, vectors, notes },
  );
}

test('with the models, a scan finds a duplicate cluster, suggestions are saved or dismissed for good, and a contradiction is found', async ({ page }) => {
  const port = await freePort();
  const root = mkdtempSync(join(tmpdir(), 'vellumly-e2e-'));
  const notes: Record<string, string> = {};
  const vectors: Record<string, number[]> = {};
  const unit = (v: number[]) => v.map((x) => x / Math.hypot(...v));
  ['Alpha', 'Beta', 'Gamma', 'Delta'].forEach((w, i) => {
    notes[`Budget ${w}.md`] = `Budget notes ${w}\n`;
    vectors[`Budget ${w}.md`] = unit([1, 0.01 * i, 0, 0, 0, 0]);
    notes[`Trip ${w}.md`] = `Trip notes ${w}\n`;
    vectors[`Trip ${w}.md`] = unit([0, 0, 0, 0, 1, 0.01 * i]);
  });
  notes['Meeting A.md'] = 'We meet on Monday.\n';
  vectors['Meeting A.md'] = [0, 0, 1, 0, 0, 0];
  notes['Meeting B.md'] = 'We meet on Tuesday.\n';
  vectors['Meeting B.md'] = [0, 0, 0.8, 0.6, 0, 0];
  const replies = [{ match: 'Excerpt A:', content: '"We meet on Monday."\n"We meet on Tuesday."\nThe two notes name different meeting days.' }];
  const open = async () => {
    const backend = await startAiBackend({ root, port, notes, replies });
    await presetStorage(page, { 'vellumly-model-tier': 'balanced' });
    await openApp(page, backend.url);
    return backend;
  };
  let backend = await open();
  try {
    // The search and chat models are found through the back end's model catalogue; until this
    // build serves it, meaning-based health signals stay off and there is nothing to check here.
    for (const command of ['model_status', 'model_path_for_tier']) {
      const answer = await tryInPage(page, command, { tier: 'balanced' });
      test.skip(JSON.stringify(answer.error ?? '').includes('not available in this build'), `${command} is not in this build`);
    }
    const dir = join(backend.home, 'Vellumly');
    await seedVectors(page, dir, notes, vectors);
    await runCommand(page, 'Open Knowledge Health');
    const health = page.getByTestId('health');
    await expect(health.getByTestId('tile-duplicates')).toContainText('8');
    await health.getByTestId('tile-duplicates').click();
    await expect(health.getByTestId('drill').getByText('cluster of 4')).toHaveCount(8);
    const suggestions = health.getByTestId('suggestion');
    await expect(suggestions).toHaveCount(2);
    await expect(suggestions.first()).toContainText('Budget Alpha');
    await expect(suggestions.last()).toContainText('Trip Alpha');

    await health.getByRole('button', { name: 'Check Contradictions' }).click();
    const finding = health.getByTestId('finding');
    await expect(finding).toHaveCount(1);
    await expect(finding).toContainText('The two notes name different meeting days.');
    await expect(finding).toContainText('“We meet on Monday.”');
    await expect(finding).toContainText('“We meet on Tuesday.”');
    await shoot(page, 'health-ai');

    await suggestions.first().getByRole('button', { name: 'Save As View' }).click();
    await expect(suggestions).toHaveCount(1);
    await suggestions.first().getByRole('button', { name: 'Dismiss' }).click();
    await expect(health.getByText('No suggested collections.')).toBeVisible();
    await backend.stop();

    backend = await open();
    await runCommand(page, 'Open Knowledge Health');
    await expect(page.getByTestId('health').getByText('No suggested collections.')).toBeVisible();
    await showPanel(page, 'Views');
    await expect(page.getByTestId('views-panel').getByText('Budget Alpha')).toBeVisible();
  } finally {
    await page.context().close();
    await backend.stop();
    rmSync(root, { recursive: true, force: true });
  }
});

test('a view block lists notes in the reading view and saves itself as a view', async ({ page }) => {
  await showLibrary(page);
  const block = '```vellumly-view\n{"version": 1, "name": "Work notes", "type": "table", "filters": [{"kind": "tag", "tag": "work"}], "columns": ["status"]}\n```\n';
  const tasks = '```vellumly-tasks\nnot done\nsort by due\n```\n';
  await withNotes(
    page,
    { 'Index.md': `# Index\n\n${block}\n${tasks}`, 'A.md': '---\nstatus: open\n---\n#work a\n- [ ] Task in A\n', 'B.md': '#work b\n', 'C.md': 'c\n' },
    async () => {
      await openFromLibrary(page, 'Index.md');
      await page.keyboard.press('Control+1');
      const embed = page.getByTestId('view-embed');
      await expect(embed.getByTestId('view-embed-count')).toHaveText('2 results');
      await expect(embed.getByRole('cell', { name: 'open' })).toBeVisible();
      const taskEmbed = page.getByTestId('task-embed');
      await expect(taskEmbed).toContainText('Ignored: sort by due');
      await expect(taskEmbed.getByRole('button', { name: /Task in A/ })).toBeVisible();
      await shoot(page, 'view-embed');
      await embed.getByRole('button', { name: 'Save as View' }).click();
      await expect(page.getByTestId('view-pane').getByLabel('View name')).toHaveValue('Work notes');
      await expect(page.getByTestId('view-pane').getByTestId('view-count')).toHaveText('2 notes');
    },
  );
});

test('Insert View Block puts the example block at the caret of the editor, and asks for the editor elsewhere', async ({ page }) => {
  await showLibrary(page);
  await withNotes(page, { 'Note.md': 'first line\n' }, async () => {
    await openFromLibrary(page, 'Note.md');
    await page.keyboard.press('Control+1');
    await runCommand(page, 'Insert View Block');
    await expect(page.getByRole('dialog').getByText('Switch to the editor (not the preview) to insert a view block.')).toBeVisible();
    await page.keyboard.press('Escape');
    await typeAtEnd(page, '');
    await runCommand(page, 'Insert View Block');
    await expect(page.locator('.source-pane')).toContainText('```vellumly-view');
    await expect(page.locator('.source-pane')).toContainText('"tag": "example"');
  });
});

test('the Links panel lists related notes by strength and a long-unopened similar note as worth revisiting', async ({ page }) => {
  // Cosines to the open note: two strong, three related, one more past the five shown that was
  // last opened a hundred days ago, and one below the floor.
  const scores: Record<string, number> = { 'S1.md': 0.95, 'S2.md': 0.9, 'R1.md': 0.8, 'R2.md': 0.75, 'R3.md': 0.72, 'Old.md': 0.71, 'Far.md': 0.5 };
  const notes: Record<string, string> = { 'Open.md': '# Open\n' };
  const vectors: Record<string, number[]> = { 'Open.md': [1, 0, 0, 0, 0, 0] };
  for (const [name, c] of Object.entries(scores)) {
    notes[name] = `${name} body\n`;
    vectors[name] = [c, Math.sqrt(1 - c * c), 0, 0, 0, 0];
  }
  await withAi(page, { notes }, async (backend) => {
    const dir = join(backend.home, LIBRARY_FOLDER);
    await seedVectors(page, dir, notes, vectors);
    const old = join(dir, 'Old.md');
    const hundredDaysAgo = Date.now() - 100 * 86_400_000;
    // The index learns the notes at start-up; the open time sticks once Old.md has its row.
    await expect
      .poll(async () => {
        await tryInPage(page, 'index_touch_opened', { path: old, ts: hundredDaysAgo });
        const rows = (await tryInPage(page, 'index_resurface_candidates', { paths: [old], beforeTs: Date.now() })).ok;
        return Array.isArray(rows) ? rows.length : 0;
      })
      .toBe(1);

    await openFromLibrary(page, 'Open.md');
    await showPanel(page, 'Links');
    const panel = page.getByTestId('links-panel');
    const section = (title: string) => panel.locator('section.links-section').filter({ has: page.getByRole('button', { name: new RegExp(`^${title} \\d+$`) }) });
    const related = section('Related');
    await expect(related.getByRole('heading', { name: 'Strongly Related' })).toBeVisible();
    await expect(related.locator('button.note')).toHaveText(['S1', 'S2', 'R1', 'R2', 'R3']);
    const revisit = section('Worth Revisiting');
    await expect(revisit.locator('button.note')).toHaveText(['Old']);
    await expect(revisit).toContainText('not opened in 3 months');
    await shoot(page, 'links-related');
    await revisit.getByRole('button', { name: 'Dismiss' }).click();
    await expect(panel.getByText('Worth Revisiting')).toHaveCount(0);
    await panel.getByRole('button', { name: 'S2', exact: true }).click();
    await expect(page.getByRole('tab', { name: /S2/ })).toBeVisible();
  });
});
