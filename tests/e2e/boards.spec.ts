// Task boards, periodic notes, the Day Planner and focus sessions in the real page against the
// real back end: every change must land in the Markdown files on disk.
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from '@playwright/test';
import { expect, openApp, test } from './backend';
import { answerDialogs, canvasCard, shoot } from './pages';

const BOARD = ['---', 'kanban: true', '---', '# Sprint', '', '## To Do', '', '### Write tests', '**Due**: 2026-07-01', '', '### Ship it', '', '## Doing', '', '## Done', ''].join('\n');

async function openFile(page: Page, path: string) {
  await answerDialogs(page, [path]);
  await page.getByRole('button', { name: 'Open File' }).click();
  const name = path.slice(path.lastIndexOf('/') + 1);
  await expect(page.getByRole('tablist', { name: 'Open Tabs' }).getByRole('tab', { name: new RegExp(`^${name.replace('.', '\\.')}`) })).toHaveAttribute('aria-selected', 'true');
}

function note(home: string, name: string, text: string): string {
  const dir = join(home, 'Notes');
  mkdirSync(dir, { recursive: true });
  const path = join(dir, name);
  writeFileSync(path, text);
  return path;
}

const disk = (path: string) => () => (existsSync(path) ? readFileSync(path, 'utf8') : '');
const column = (page: Page, title: string) => page.getByRole('region', { name: title });
const card = (page: Page, title: string) => page.locator('.card', { hasText: title });

async function runCommand(page: Page, label: string) {
  await page.keyboard.press('Control+k');
  await page.getByPlaceholder('Type a command...').fill(label);
  await page.getByRole('dialog', { name: 'Command Palette' }).getByRole('option').first().click();
}

test('a card dragged to another column and moved with [ and ] lands there in the file', async ({ page, backend }) => {
  const path = note(backend.home, 'Sprint.md', BOARD);
  await openApp(page, backend.url);
  await openFile(page, path);
  await expect(page.getByTestId('task-board')).toBeVisible();
  await shoot(page, 'board');
  await page.getByRole('tab', { name: 'List' }).click();
  await shoot(page, 'board-list');
  await page.getByRole('tab', { name: 'Task Board' }).click();
  const from = await card(page, 'Ship it').boundingBox();
  const to = await column(page, 'Doing').locator('.column-list').boundingBox();
  await page.mouse.move(from!.x + 20, from!.y + 10);
  await page.mouse.down();
  await page.mouse.move(from!.x + 30, from!.y + 20, { steps: 2 });
  await page.mouse.move(to!.x + to!.width / 2, to!.y + 20, { steps: 8 });
  await page.mouse.up();
  await expect(page.getByRole('status').filter({ hasText: 'Card moved' })).toBeVisible();
  await expect.poll(disk(path)).toContain('## Doing\n\n### Ship it');
  // "]" moves the focused card one column on; "[" back again.
  await card(page, 'Write tests').focus();
  await page.keyboard.press(']');
  await expect.poll(disk(path)).toMatch(/## Doing\n\n### Write tests\n\*\*Due\*\*: 2026-07-01\n\n### Ship it/);
  await expect(column(page, 'Doing').locator('.card').first()).toBeFocused();
  await page.keyboard.press(']');
  await expect.poll(disk(path)).toMatch(/## Done\n\n### Write tests\n\*\*Due\*\*: 2026-07-01\n/);
  await page.keyboard.press('[');
  await expect.poll(disk(path)).toMatch(/## Doing\n\n### Write tests\n\*\*Due\*\*: 2026-07-01\n\n### Ship it/);
});

test('a new card, a new column and a renamed column take typing at once, without a click in their field', async ({ page, backend }) => {
  const path = note(backend.home, 'Sprint.md', BOARD);
  await openApp(page, backend.url);
  await openFile(page, path);
  await column(page, 'Doing').getByRole('button', { name: 'Add Card' }).click();
  await page.keyboard.type('Call the plumber');
  await page.keyboard.press('Enter');
  await expect.poll(disk(path)).toContain('## Doing\n\n### Call the plumber\n');
  await page.getByRole('button', { name: /Add Column/ }).click();
  await page.keyboard.type('Blocked');
  await page.keyboard.press('Enter');
  await expect.poll(disk(path)).toContain('## Blocked');
  await column(page, 'Done').locator('.column-title').dblclick();
  await page.keyboard.press('Control+a');
  await page.keyboard.type('Shipped');
  await page.keyboard.press('Enter');
  await expect.poll(disk(path)).toContain('## Shipped');
  expect(disk(path)()).not.toContain('## Done');
});

test('the card editor writes its fields and archiving to file moves the card to archive.md', async ({ page, backend }) => {
  const path = note(backend.home, 'Sprint.md', BOARD.replace('kanban: true', 'kanban: true\narchive: file'));
  await openApp(page, backend.url);
  await openFile(page, path);
  await card(page, 'Ship it').click();
  const editor = page.getByRole('dialog', { name: 'Edit Card' });
  await editor.getByLabel('Title').fill('Ship it today');
  await editor.getByLabel('Priority').selectOption('High');
  await editor.getByLabel('Due Date').fill('2026-08-02');
  await editor.getByRole('textbox', { name: 'Assignees' }).fill('@ann');
  await editor.getByRole('textbox', { name: 'Assignees' }).press('Enter');
  await editor.getByRole('textbox', { name: 'Labels' }).fill('release');
  await editor.getByPlaceholder('Add item').fill('tag the build');
  await editor.getByPlaceholder('Notes about this card').fill('Only after review.');
  await shoot(page, 'card-editor');
  await editor.getByRole('button', { name: 'Save' }).click();
  await expect.poll(disk(path)).toContain(
    '### Ship it today\n**Tags**: #release\n**Assigned**: @ann\n**Priority**: High\n**Due**: 2026-08-02\nOnly after review.\n\n**Subtasks**:\n- [ ] tag the build\n\n## Doing',
  );
  await card(page, 'Write tests').getByRole('button', { name: 'Card Actions' }).click();
  await page.getByRole('menuitem', { name: 'Archive' }).click();
  const archive = join(backend.home, 'Notes', 'archive.md');
  await expect.poll(disk(archive)).toMatch(/^# Archive\n\n### Write tests\n\*\*Due\*\*: 2026-07-01\n\nArchived: \d{4}-\d{2}-\d{2}\n$/);
  await expect.poll(disk(path)).not.toContain('Write tests');
});

test('a card rescheduled on the calendar gets its new due date', async ({ page, backend }) => {
  const path = note(backend.home, 'Sprint.md', BOARD.replace('2026-07-01', 'someday'));
  await openApp(page, backend.url);
  await openFile(page, path);
  await page.getByRole('tab', { name: 'Calendar' }).click();
  const tray = page.getByRole('complementary', { name: 'Unscheduled' });
  await expect(tray.getByRole('button', { name: 'Write tests' })).toBeVisible();
  await shoot(page, 'board-calendar');
  const chip = await tray.getByRole('button', { name: 'Write tests' }).boundingBox();
  const day = page.locator('.day:not(.other)').nth(9);
  const date = await day.getAttribute('data-date');
  const target = await day.boundingBox();
  await page.mouse.move(chip!.x + 10, chip!.y + 5);
  await page.mouse.down();
  await page.mouse.move(chip!.x + 20, chip!.y + 15, { steps: 2 });
  await page.mouse.move(target!.x + 20, target!.y + 30, { steps: 6 });
  await page.mouse.up();
  await expect.poll(disk(path)).toContain(`### Write tests\n**Due**: ${date}\n`);
  await expect(page.getByRole('status').filter({ hasText: 'Card rescheduled' })).toBeVisible();
});

test('"Start This Task Board" on a note with prose keeps it', async ({ page, backend }) => {
  const path = note(backend.home, 'Plans.md', '---\nkanban: true\n---\nSome prose worth keeping.\n');
  await openApp(page, backend.url);
  await openFile(page, path);
  await page.getByRole('button', { name: 'Start This Task Board' }).click();
  await expect.poll(disk(path)).toBe('---\nkanban: true\n---\nSome prose worth keeping.\n\n# Board\n\n## To Do\n\n## Doing\n\n## Done\n');
  await expect(page.getByText('Your Board Is Ready')).toBeVisible();
});

test('"Open Today\'s Note" creates the daily note and the Calendar opens another day', async ({ page, backend }) => {
  await openApp(page, backend.url);
  await runCommand(page, "Open Today's Note");
  const now = new Date();
  const iso = (d: Date) => `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
  const today = join(backend.home, 'Vellumly', 'Daily', `${iso(now)}.md`);
  await expect.poll(disk(today)).toBe(`# ${iso(now)}\n\n`);
  await page.getByRole('button', { name: 'More views' }).click();
  await page.getByRole('menuitem', { name: 'Calendar' }).click();
  const other = new Date(now.getFullYear(), now.getMonth(), now.getDate() === 1 ? 2 : 1);
  await shoot(page, 'calendar-panel');
  await page.getByRole('button', { name: `Open the daily note for ${iso(other)}` }).click();
  await expect.poll(disk(join(backend.home, 'Vellumly', 'Daily', `${iso(other)}.md`))).toBe(`# ${iso(other)}\n\n`);
});

test('a block drawn on the planner writes "## Plan"; a plan changed on disk reloads and keeps both', async ({ page, backend }) => {
  await openApp(page, backend.url);
  await page.getByRole('toolbar', { name: 'Toolbar' }).getByRole('button', { name: 'Day Planner' }).click();
  const grid = page.getByRole('application', { name: 'Timeline' });
  await expect(grid).toBeVisible();
  await grid.evaluate((el) => el.parentElement!.scrollTo({ top: 8 * 56 }));
  const b = await grid.boundingBox();
  const at = (minute: number) => b!.y + (minute / 60) * 56;
  await page.mouse.move(b!.x + 200, at(9 * 60));
  await page.mouse.down();
  await page.mouse.move(b!.x + 200, at(9 * 60 + 20), { steps: 3 });
  await page.mouse.move(b!.x + 200, at(10 * 60), { steps: 3 });
  await page.mouse.up();
  await page.getByLabel('New block title').fill('Write');
  await page.getByLabel('New block title').press('Enter');
  const now = new Date();
  const iso = `${now.getFullYear()}-${String(now.getMonth() + 1).padStart(2, '0')}-${String(now.getDate()).padStart(2, '0')}`;
  const daily = join(backend.home, 'Vellumly', 'Daily', `${iso}.md`);
  await expect.poll(disk(daily)).toBe(`# ${iso}\n\n## Plan\n- [ ] 09:00-10:00 Write\n`);
  // The plan reads its note back after each write; the outside change must come after that.
  await expect(page.getByTestId('day-planner')).toHaveAttribute('data-writing', 'false');
  // Someone else adds a block; the next change made here finds the plan changed and reloads.
  writeFileSync(daily, `# ${iso}\n\n## Plan\n- [ ] 09:00-10:00 Write\n- [ ] 12:00-12:30 Lunch\n`);
  // The tick shows at once and goes again with the reload, so a click (not check(), which looks
  // for the tick afterwards and may come too late) and then the plan as it is on disk.
  await page.getByRole('checkbox', { name: 'Not done: Write' }).click();
  await expect(page.getByText('Plan changed elsewhere, reloaded')).toBeVisible();
  await expect(page.getByRole('button', { name: /Lunch, 12:00-12:30/ })).toBeVisible();
  await expect(page.getByRole('checkbox', { name: 'Not done: Write' })).not.toBeChecked();
  await shoot(page, 'planner');
  expect(disk(daily)()).toContain('- [ ] 09:00-10:00 Write\n- [ ] 12:00-12:30 Lunch\n');
});

test('a focus session parks a thought into the inbox with the note\'s link, and its end writes the log and shows the recap', async ({ page, backend }) => {
  const path = note(backend.home, 'Draft.md', '# Draft\n');
  await openApp(page, backend.url);
  await openFile(page, path);
  await runCommand(page, 'Start Focus Session');
  const start = page.getByRole('dialog', { name: 'Start a Focus Session' });
  await expect(start.getByText('This session: Draft.md')).toBeVisible();
  await start.getByRole('button', { name: /Quick Focus/ }).click();
  await expect(page.getByTestId('focus-pill')).toHaveText('Focus, 25 min');
  await page.getByRole('button', { name: 'Park a thought', exact: true }).click();
  await page.getByPlaceholder('What is on your mind?').fill('call the printer');
  await page.getByPlaceholder('What is on your mind?').press('Enter');
  const inbox = join(backend.home, 'Vellumly', 'Inbox', 'inbox.md');
  await expect.poll(disk(inbox)).toBe('# Inbox\n- [ ] call the printer [[Draft]]\n');
  await expect(page.getByRole('button', { name: 'Open your Inbox, 1 parked this session' })).toBeVisible();
  await shoot(page, 'focus-pill');
  await page.getByRole('button', { name: 'End session' }).click();
  await expect(page.getByTestId('focus-recap')).toHaveText('0 rounds, 0 minutes of focus. You parked 1 thought. Stopped early some days? That counts too.');
  const recap = page.getByRole('dialog', { name: 'Session complete' });
  await expect(recap.getByRole('button', { name: 'Open Tasks' })).toBeVisible();
  await expect(recap.getByRole('button', { name: 'Return to Note' })).toBeVisible();
  await shoot(page, 'focus-recap');
  await expect.poll(disk(join(backend.home, 'Vellumly', 'FocusLog.md'))).toMatch(
    /^# Focus Log\n\n## \d{4}-\d{2}-\d{2} \d{2}:\d{2} - Focus session\n- Rounds: 0 \(0 min focused\)\n- Parked: 1\n- Note: \[\[Draft\]\]\n$/,
  );
});

const readCanvas = (path: string) => JSON.parse(readFileSync(path, 'utf8')) as { nodes: { id: string; type: string; x: number; y: number; text?: string }[]; edges: { fromNode: string; toNode: string }[] };

test('a canvas with cards, a connection and a group: a group drag is one undo step and the file matches', async ({ page, backend }) => {
  const dir = join(backend.home, 'Lib');
  mkdirSync(dir, { recursive: true });
  const path = join(dir, 'Map.canvas');
  writeFileSync(path, JSON.stringify({ nodes: [
    { id: 'g', type: 'group', x: 0, y: 0, width: 400, height: 400, label: 'Ideas' },
    { id: 'a', type: 'text', x: 16, y: 32, width: 250, height: 150, text: '# Alpha' },
    { id: 'b', type: 'text', x: 600, y: 0, width: 250, height: 150, text: 'Beta' },
  ], edges: [] }));
  await openApp(page, backend.url);
  await answerDialogs(page, [dir]);
  await page.getByRole('button', { name: 'Add Folder to Library' }).first().click();
  await openFile(page, path);
  await expect(canvasCard(page, 'a')).toBeVisible();
  // connect a's right handle to b's left handle
  const from = await canvasCard(page, 'a').locator('.svelte-flow__handle-right').boundingBox();
  const to = await canvasCard(page, 'b').locator('.svelte-flow__handle-left').boundingBox();
  await page.mouse.move(from!.x + from!.width / 2, from!.y + from!.height / 2);
  await page.mouse.down();
  await page.mouse.move(to!.x + to!.width / 2, to!.y + to!.height / 2, { steps: 8 });
  await page.mouse.up();
  await expect.poll(() => readCanvas(path).edges.map((e) => `${e.fromNode}->${e.toNode}`)).toEqual(['a->b']);
  await shoot(page, 'canvas');
  await page.getByTestId('canvas-view').getByRole('tab', { name: 'Outline' }).click();
  await expect(page.getByRole('tree', { name: 'Canvas outline' })).toBeVisible();
  await shoot(page, 'canvas-outline');
  await page.getByTestId('canvas-view').getByRole('tab', { name: 'Canvas', exact: true }).click();
  // drag the group by its label: its card goes with it, in one undo step
  const label = await canvasCard(page, 'g').getByText('Ideas').boundingBox();
  await page.mouse.move(label!.x + 5, label!.y + 5);
  await page.mouse.down();
  await page.mouse.move(label!.x + 40, label!.y + 25, { steps: 6 });
  await page.mouse.move(label!.x + 85, label!.y + 45, { steps: 6 });
  await page.mouse.up();
  await expect.poll(() => readCanvas(path).nodes.filter((n) => n.id !== 'b').map((n) => n.x > 20)).toEqual([true, true]);
  const moved = readCanvas(path).nodes;
  expect(moved.find((n) => n.id === 'a')!.x - moved.find((n) => n.id === 'g')!.x).toBe(16);
  await page.getByRole('toolbar', { name: 'Canvas tools' }).getByRole('button', { name: 'Undo' }).click();
  await expect.poll(() => readCanvas(path).nodes.map((n) => [n.id, n.x, n.y])).toEqual([['g', 0, 0], ['a', 16, 32], ['b', 600, 0]]);
  // "Export as Note" writes the note beside the canvas
  await page.getByRole('button', { name: 'Export as Note' }).click();
  await expect.poll(disk(join(dir, 'Map (exported).md'))).toBe('# Map\n\n## Ideas\n\n# Alpha\n\n## Notes\n\nBeta\n\n## Connections\n\n- Alpha -> Beta\n');
  // a note dragged from the Explorer becomes a file card with its path inside the library folder
  const tabs = page.getByRole('tablist', { name: 'Open Tabs' });
  await expect(tabs.getByRole('tab', { name: /^Map \(exported\)\.md/ })).toHaveAttribute('aria-selected', 'true');
  await tabs.getByRole('tab', { name: /^Map\.canvas/ }).click();
  await expect(canvasCard(page, 'a')).toBeVisible();
  const row = page.locator(`[data-testid="library-root"][data-path="${dir}"]`).getByRole('treeitem').filter({ hasText: 'Map (exported).md' });
  const start = await row.boundingBox();
  const pane = await page.locator('.svelte-flow__pane').boundingBox();
  await page.mouse.move(start!.x + 30, start!.y + 8);
  await page.mouse.down();
  await page.mouse.move(start!.x + 60, start!.y + 20, { steps: 3 });
  await page.mouse.move(pane!.x + 120, pane!.y + pane!.height - 80, { steps: 8 });
  await page.mouse.up();
  await expect.poll(() => readCanvas(path).nodes.filter((n) => n.type === 'file').map((n) => (n as { file?: string }).file)).toEqual(['Map (exported).md']);
});

test('an outside edit under unsaved canvas changes shows the banner and "Keep Mine" wins; our own write never does', async ({ page, backend }) => {
  const dir = join(backend.home, 'Lib');
  mkdirSync(dir, { recursive: true });
  const path = join(dir, 'Board.canvas');
  writeFileSync(path, '{"nodes":[],"edges":[]}\n');
  await openApp(page, backend.url);
  // A longer quiet time before saving, so the outside edit below lands while ours is unsaved.
  await page.evaluate(() => ((window as unknown as { vellumlyTimings: Record<string, number> }).vellumlyTimings.canvasSaveMs = 3000));
  await openFile(page, path);
  await page.getByRole('button', { name: 'Add Text Card' }).click();
  await page.getByLabel('Card text').fill('mine');
  await page.getByLabel('Card text').evaluate((el) => (el as HTMLElement).blur());
  // our own saves come back from the watcher without a banner
  await expect.poll(() => readCanvas(path).nodes.length).toBe(1);
  await page.getByRole('button', { name: 'Add Group' }).click();
  await expect(page.locator('.svelte-flow__node')).toHaveCount(2);
  writeFileSync(path, '{"nodes":[],"edges":[],"theirs":1}\n');
  await expect(page.getByText('This canvas changed on disk.')).toBeVisible().catch(async (e) => { await page.screenshot({ path: '/tmp/canvas-banner.png' }); throw e; });
  await page.getByRole('button', { name: 'Keep Mine' }).click();
  await expect.poll(() => readCanvas(path).nodes.map((n) => n.type)).toEqual(['text', 'group']);
  await expect(page.getByText('This canvas changed on disk.')).toBeHidden();
});
