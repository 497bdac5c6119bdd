// A person's first hour with the real program: a fresh profile, the setup guide with their own
// folder of notes, then the things they do first — search, the map, Knowledge Health, ticking a
// task, closing a tab with unsaved text — and a restart. Each step is checked on screen and on
// disk. Later journeys join this folder as people take them.
import { execFileSync } from 'node:child_process';
import { existsSync, linkSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import type { Page } from '@playwright/test';
import { expect, openApp, test } from '../backend';
import { answerDialogs, emitToPage, invokeInPage, shootThemes, tab, tabNamed, writeNotes } from '../pages';
import { askAssistant, assistantPanel, LIBRARY_FOLDER, openAssistant, shimMissingEngineCommands, startAiBackend } from '../ai';
import { DROPPED_NOTES, FIRST_HOUR_NOTES, NOTE_COUNT } from './library';
import { chip, LIBRARY, NO_FOLDERS_CHIP, openDevice, registerThroughWizard, startDevice, startSyncService } from '../sync';

test.use({ onboarding: true });

const guide = (page: Page) => page.getByRole('dialog', { name: 'Setup Guide' });
const reader = (page: Page) => page.locator('.reading-view .markdown-body');
const read = (path: string) => readFileSync(path, 'utf8');

async function openNote(page: Page, path: string, mode?: 'Viewer' | 'Editor') {
  await emitToPage(page, 'open-file', path);
  await expect(tab(page, tabNamed(path.slice(path.lastIndexOf('/') + 1)))).toHaveAttribute('aria-selected', 'true');
  if (mode) await page.getByRole('group', { name: 'View mode' }).getByRole('button', { name: mode, exact: true }).click();
}

const tabBarClose = (page: Page, name: string) => page.getByRole('button', { name: new RegExp(`^Close tab: ${name.replace(/[.]/g, '\\.')}`) });

async function searchNotes(page: Page, text: string) {
  const search = page.getByTestId('note-search');
  if (!(await search.isVisible())) await page.getByRole('button', { name: 'Search your notes' }).click();
  await search.getByRole('searchbox').fill(text);
  return search;
}

const DICTATION_UNAVAILABLE =
  "Dictation's speech engine is not available for Linux yet: skip this step for now, or place libparakeet.so in the stt/lib folder of Vellumly's data folder and set dictation up later in Settings.";

// A folder dropped by mistake: large enough that its first index takes several steps, so removing
// it at once lands while that index is still under way.
const WRONG_FOLDER_NOTES: Record<string, string> = Object.fromEntries(
  Array.from({ length: 1500 }, (_, i) => [`Export ${i}.md`, `# Export ${i}\n\nmarmalade ledger ${i}\n- [ ] file export ${i}\n`]),
);

const action = (json: object) => '```vellumly-action\n' + JSON.stringify(json) + '\n```';
const IDEA = '- a herb spiral by the kitchen';

test('first hour: the setup guide adds my folder, and search, map, health, tasks, the agent and unsaved text all work on it', async ({ page }) => {
  test.setTimeout(240_000);
  const backend = await startAiBackend({
    installEngine: true,
    installChatModel: true,
    // Without the embedding model search answers by words alone, which this journey counts.
    installEmbeddingModel: false,
    replies: [{ match: 'quick ideas', content: `I'll add it.\n\n${action({ verb: 'appendToNote', path: 'Inbox/Quick ideas.md', content: IDEA })}` }],
    prepare: (home) => {
      writeNotes(join(home, LIBRARY_FOLDER), FIRST_HOUR_NOTES);
      writeNotes(join(home, 'Work'), DROPPED_NOTES);
      writeNotes(join(home, 'Old exports'), WRONG_FOLDER_NOTES);
      // The recipes are also kept under a second name outside the library (a hard link).
      mkdirSync(join(home, 'Elsewhere'));
      linkSync(join(home, LIBRARY_FOLDER, 'Recipes.md'), join(home, 'Elsewhere', 'Recipes.md'));
    },
  });
  try {
    await firstHour(page, backend);
  } finally {
    await page.context().close();
    await backend.stop();
  }
});

async function firstHour(page: Page, backend: Awaited<ReturnType<typeof startAiBackend>>) {
  const notes = join(backend.home, LIBRARY_FOLDER);
  await shimMissingEngineCommands(page, backend);

  // ---- The setup guide, choosing my folder ----
  await openApp(page, backend.url, { onboarding: true });
  await guide(page).getByRole('button', { name: 'Next' }).click();
  await expect(guide(page).getByRole('heading', { level: 2 })).toHaveText('AI Assistant Model');
  // The installed model is offered and needs no download.
  await guide(page).getByRole('button', { name: 'Next', exact: true }).click();
  await expect(guide(page).getByRole('heading', { level: 2 })).toHaveText('Your Library');
  await answerDialogs(page, [notes]);
  await guide(page).getByRole('button', { name: /Add a Folder/ }).click();
  await expect(guide(page)).toContainText(notes);
  await guide(page).getByRole('button', { name: 'Next', exact: true }).click();
  await expect(guide(page).getByRole('heading', { level: 2 })).toHaveText('Dictation');
  // No speech engine can be fetched for this build: the step says so in plain words and offers
  // no download that could only fail; leaving it does not tick it.
  await expect(guide(page).getByTestId('dictation-unavailable')).toHaveText(DICTATION_UNAVAILABLE);
  await expect(guide(page).getByRole('button', { name: 'Download' })).toHaveCount(0);
  await shootThemes(page, 'journey-guide-dictation');
  await guide(page).getByRole('button', { name: 'Skip for Now' }).click();
  await expect(guide(page).getByRole('heading', { level: 2 })).toHaveText('Read-Aloud Voice');
  const steps = guide(page).getByRole('list', { name: 'Setup steps' });
  await expect(steps.locator('li:not(.connector)').nth(3)).toHaveText('4Dictation');
  await expect(steps.locator('li:not(.connector)').nth(2)).toHaveText('✓Your Library');
  // The voice pack is not on the model host: the failure shows beside the button that started
  // it, in view, and the guide stays open.
  await guide(page).getByRole('button', { name: 'Install and Get Started' }).click();
  const voiceError = guide(page).getByRole('alert');
  await expect(voiceError).toBeInViewport({ timeout: 30_000 });
  await expect(guide(page).getByRole('button', { name: 'Install and Get Started' })).toBeInViewport();
  await shootThemes(page, 'journey-guide-voice-error');
  await guide(page).getByRole('button', { name: 'Skip for Now' }).click();
  await expect(guide(page)).toHaveCount(0);

  // Settings › Dictation says the same and offers no download either.
  await page.locator('[data-affordance="openSettings"]').click();
  const settings = page.getByRole('dialog', { name: 'Settings' });
  await settings.getByRole('navigation').getByText('Dictation', { exact: true }).click();
  await expect(settings.getByTestId('dictation-unavailable')).toHaveText(
    "Dictation's speech engine is not available for Linux yet: place libparakeet.so in the stt/lib folder of Vellumly's data folder, then download a model here.",
  );
  await expect(settings.getByTestId('stt-tier')).toContainText('Multilingual');
  await expect(settings.getByRole('button', { name: 'Download' })).toHaveCount(0);
  await shootThemes(page, 'journey-settings-dictation');
  await page.keyboard.press('Escape');
  await expect(settings).toHaveCount(0);

  // My folder is the primary one, not the Vellumly folder the first start made, and it was
  // indexed during this session.
  expect(await page.evaluate(() => localStorage.getItem('vellumly-workspace'))).toBe(notes);
  await expect.poll(() => invokeInPage<number>(page, 'index_note_count'), { timeout: 30_000 }).toBe(NOTE_COUNT);

  // ---- Search finds a word that is in one note, once ----
  const search = await searchNotes(page, 'zanzibar');
  await expect(search.getByRole('button')).toHaveCount(1);
  await expect(search.getByRole('button')).toContainText('Travel');
  await search.getByRole('button').click();
  await expect(tab(page, tabNamed('Travel.md'))).toHaveAttribute('aria-selected', 'true');

  // ---- Home and the Day Planner tell today's tasks from overdue ones ----
  await page.getByRole('button', { name: 'Home', exact: true }).click();
  const home = page.getByTestId('home');
  await expect(home.getByTestId('home-digest')).toHaveText('1 task due today, 2 overdue.');
  const due = home.locator('section.card', { has: page.getByRole('heading', { name: /^Due Today/ }) });
  await expect(due.getByRole('heading')).toHaveText('Due Today 1 task, 2 overdue');
  await expect(due.getByRole('listitem')).toHaveText([
    /Return the library books\s*Overdue/,
    /Renew the passport\s*Overdue/,
    /^\s*Pay the gas bill\s*$/,
  ]);
  await shootThemes(page, 'journey-home-due');
  await page.getByRole('toolbar', { name: 'Toolbar' }).getByRole('button', { name: 'Day Planner' }).click();
  const rail = page.getByRole('complementary', { name: 'Tasks to schedule' });
  await expect(rail.getByRole('heading', { name: /^Due Today/ })).toHaveText('Due Today 1, 2 overdue');
  await expect(rail.getByRole('listitem')).toHaveCount(3);
  await expect(rail.locator('.overdue')).toHaveCount(2);
  await shootThemes(page, 'journey-planner-due');
  // Looking is not changing: the chores note is as it was.
  expect(read(join(notes, 'Areas', 'Chores.md'))).toBe(FIRST_HOUR_NOTES['Areas/Chores.md']);

  // ---- The map shows every note ----
  await page.getByRole('banner').getByRole('button', { name: 'Note Map' }).click();
  const map = page.getByTestId('note-map');
  await expect(map.getByTestId('map-counts')).toHaveText(new RegExp(`^${NOTE_COUNT} notes · `));
  await page.keyboard.press('Escape');
  await expect(map).toHaveCount(0);

  // ---- Knowledge Health reports exactly the one broken link ----
  await page.locator('header.top-bar').getByRole('button', { name: 'Health', exact: true }).click();
  const health = page.getByTestId('health');
  await health.getByTestId('tile-brokenLinks').click();
  await expect(health.getByTestId('drill').getByText(/^links to "/)).toHaveCount(1);
  await expect(health.getByTestId('drill').getByText('links to "Nowhere Note"')).toBeVisible();
  const broken = await invokeInPage<{ sourcePath: string; target: string }[]>(page, 'index_broken_links');
  expect(broken).toEqual([{ sourcePath: join(notes, 'Someday.md'), target: 'Nowhere Note' }]);

  // ---- Images beside the notes show in the reading view ----
  await openNote(page, join(notes, 'Projects', 'Alpha.md'), 'Viewer');
  const diagram = reader(page).locator('img[alt="Diagram"]');
  await expect.poll(() => diagram.evaluate((img: HTMLImageElement) => img.complete && img.naturalWidth)).toBe(8);

  // ---- A task ticked in the reading view is ticked on disk ----
  const garden = join(notes, 'Areas', 'Garden.md');
  await openNote(page, garden, 'Viewer');
  const box = reader(page).locator('li', { hasText: 'Plant tulips' }).locator('input[type=checkbox]');
  await expect(box).not.toBeChecked();
  await box.click();
  await expect(box).toBeChecked();
  await expect.poll(() => read(garden)).toContain('- [x] Plant tulips #garden');
  await shootThemes(page, 'journey-reading-tasks-tags');
  expect(read(garden)).toBe(String(FIRST_HOUR_NOTES['Areas/Garden.md']).replace('- [ ] Plant tulips', '- [x] Plant tulips'));
  // A tag goes to the notes that carry it.
  await reader(page).locator('.tag', { hasText: '#garden' }).click();
  await expect(page.getByTestId('note-search').getByRole('searchbox')).toHaveValue('tag:garden');
  await expect(page.getByTestId('note-search').getByRole('button')).toHaveCount(1);

  // ---- The agent adds to my existing note, not to a new one elsewhere ----
  const ideas = join(notes, 'Inbox', 'Quick ideas.md');
  await openAssistant(page);
  await assistantPanel(page).getByRole('button', { name: 'Agent', exact: true }).click();
  await askAssistant(page, 'Add a herb spiral to my quick ideas');
  const card = assistantPanel(page).locator('[data-role="assistant"]').last().locator('.action-card');
  await card.getByRole('button', { name: 'Apply' }).click();
  await expect(card).toContainText('Applied');
  expect(read(ideas)).toBe(`${FIRST_HOUR_NOTES['Inbox/Quick ideas.md']}\n${IDEA}\n`);
  expect(existsSync(join(backend.home, 'Vellumly', 'Inbox', 'Quick ideas.md'))).toBe(false);
  await page.keyboard.press('Control+j');

  // ---- Search answers from what changed since it last looked: the agent's line, then a note
  // edited in another program and put back, each searched for at once ----
  const spiral = await searchNotes(page, 'spiral');
  await expect(spiral.getByRole('button')).toHaveCount(1);
  await expect(spiral.getByRole('button')).toContainText('Quick ideas');
  const recipes = join(notes, 'Recipes.md');
  // A line added to the recipes through `path`, searched for, then taken away and searched again.
  const addedAndTakenAway = async (path: string, line: string, word: string) => {
    writeFileSync(path, `${FIRST_HOUR_NOTES['Recipes.md']}${line}\n`);
    const found = await searchNotes(page, word);
    await expect(found.getByRole('button')).toHaveCount(1);
    await expect(found.getByRole('button')).toContainText('Recipes');
    writeFileSync(path, FIRST_HOUR_NOTES['Recipes.md']);
    await found.getByRole('searchbox').fill('');
    await searchNotes(page, word);
    await expect(found.getByText('No results found')).toBeVisible();
    await expect(found.getByRole('button')).toHaveCount(0);
    expect(read(recipes)).toBe(FIRST_HOUR_NOTES['Recipes.md']);
    await found.getByRole('searchbox').fill('');
  };
  await addedAndTakenAway(recipes, 'A wombat stew for winter.', 'wombat');
  // Written through its second name, outside every folder the program watches.
  await addedAndTakenAway(join(backend.home, 'Elsewhere', 'Recipes.md'), 'A pavlova for summer.', 'pavlova');

  // ---- Escape in "Unsaved Changes" keeps the tab and its text ----
  const contacts = join(notes, 'Contacts.md');
  await openNote(page, contacts, 'Editor');
  const editor = page.locator('.source-pane [contenteditable="true"]').first();
  await editor.click();
  await page.keyboard.press('Control+End');
  await page.keyboard.type('\nCall Ada on Monday.');
  await expect(tab(page, tabNamed('Contacts.md'))).toHaveAccessibleName(/unsaved/);
  await tabBarClose(page, 'Contacts.md').click();
  const dialog = page.getByRole('dialog', { name: 'Unsaved Changes' });
  await expect(dialog.getByRole('button')).toHaveText(["Don't Save", 'Cancel', 'Save']);
  await shootThemes(page, 'journey-unsaved-changes');
  await page.keyboard.press('Escape');
  await expect(dialog).toHaveCount(0);
  await expect(tab(page, tabNamed('Contacts.md'))).toHaveAttribute('aria-selected', 'true');
  await expect(editor).toContainText('Call Ada on Monday.');
  expect(read(contacts)).toBe(FIRST_HOUR_NOTES['Contacts.md']);

  // ---- A restart keeps my folder, its index and the unsaved text ----
  await openApp(page, backend.url, { onboarding: true });
  await expect(guide(page)).toHaveCount(0);
  expect(await page.evaluate(() => localStorage.getItem('vellumly-workspace'))).toBe(notes);
  await expect(tab(page, tabNamed('Contacts.md'))).toHaveAccessibleName(/unsaved/);
  const again = await searchNotes(page, 'zanzibar');
  await expect(again.getByRole('button')).toHaveCount(1);
  expect(await invokeInPage<number>(page, 'index_note_count')).toBe(NOTE_COUNT);
  expect(read(contacts)).toBe(FIRST_HOUR_NOTES['Contacts.md']);

  // ---- A second folder dropped on the window is indexed at once, and links into it resolve ----
  const work = join(backend.home, 'Work');
  // Back from search to the folders.
  await page.getByRole('button', { name: 'Search your notes' }).click();
  await emitToPage(page, 'vellumly://drag-drop', { paths: [`file://${work}`], position: { x: 200, y: 200 } });
  await expect(page.locator(`[data-testid="library-root"][data-path="${work}"]`)).toBeVisible();
  await expect.poll(() => invokeInPage<number>(page, 'index_note_count'), { timeout: 30_000 }).toBe(NOTE_COUNT + 2);
  // "[[Nowhere Note]]" in my first folder names a note of the dropped one now.
  await expect.poll(() => invokeInPage<unknown[]>(page, 'index_broken_links')).toEqual([]);
  expect(await invokeInPage<string[]>(page, 'index_backlinks', { path: join(notes, 'Projects', 'Alpha.md') }).then((r) => JSON.stringify(r))).toContain(
    join(work, 'Sprints', 'Sprint 1.md'),
  );
  const quokka = await searchNotes(page, 'quokka');
  await expect(quokka.getByRole('button')).toHaveCount(1);
  await expect(quokka.getByRole('button')).toContainText('Sprint 1');
  // My first folder stays the primary one.
  expect(await page.evaluate(() => localStorage.getItem('vellumly-workspace'))).toBe(notes);

  // ---- A folder dropped by mistake and removed at once leaves nothing of it in the index ----
  const wrong = join(backend.home, 'Old exports');
  await page.getByRole('button', { name: 'Search your notes' }).click();
  // A drop names the folder as a file URL, its space escaped.
  await emitToPage(page, 'vellumly://drag-drop', { paths: [pathToFileURL(wrong).href], position: { x: 200, y: 200 } });
  const wrongRoot = page.locator(`[data-testid="library-root"][data-path="${wrong}"]`);
  await expect(wrongRoot).toBeVisible();
  await wrongRoot.getByRole('group', { name: 'Old exports library folder' }).click({ button: 'right' });
  await page.getByRole('menuitem', { name: 'Remove from Library' }).click();
  const removeDialog = page.getByRole('dialog', { name: 'Remove folder' });
  await expect(removeDialog).toContainText('Your files are not deleted.');
  await removeDialog.getByRole('button', { name: 'OK' }).click();
  await expect(wrongRoot).toHaveCount(0);
  // Whatever of its first index had been stored is gone, and nothing of it is written back later.
  await expect.poll(() => invokeInPage<number>(page, 'index_note_count'), { timeout: 30_000 }).toBe(NOTE_COUNT + 2);
  const marmalade = await searchNotes(page, 'marmalade');
  await expect(marmalade.getByRole('button')).toHaveCount(0);
  expect(await invokeInPage<number>(page, 'index_note_count')).toBe(NOTE_COUNT + 2);
  // Its files are where they were, as they were.
  expect(read(join(wrong, 'Export 0.md'))).toBe(WRONG_FOLDER_NOTES['Export 0.md']);
  expect(read(join(wrong, 'Export 1499.md'))).toBe(WRONG_FOLDER_NOTES['Export 1499.md']);

  // ---- A note exported to PDF comes out the same in a dark window as in a light one ----
  const setup = join(notes, 'Projects', 'Setup.md');
  await openNote(page, setup, 'Viewer');
  const exportPdf = async (name: string, theme: string, mode: string) => {
    await page.evaluate(([t, m]) => {
      document.documentElement.setAttribute('data-theme', t!);
      document.documentElement.setAttribute('data-mode', m!);
    }, [theme, mode]);
    const target = join(backend.home, name);
    await answerDialogs(page, [target]);
    await page.keyboard.press('Control+e');
    await page.getByRole('menu', { name: 'Export' }).getByRole('menuitem', { name: 'Export to PDF' }).click();
    await expect(page.getByText(`Exported to PDF: ${target}`)).toBeVisible({ timeout: 60_000 });
    expect(execFileSync('qpdf', ['--check', target]).toString()).toMatch(/No syntax or stream encoding errors found/);
    // Two exports of one note differ in their creation date only.
    return readFileSync(target).toString('latin1').replace(/\/CreationDate \([^)]*\)/, '');
  };
  const light = await exportPdf('Setup light.pdf', 'light', 'light');
  expect(execFileSync('pdfinfo', [join(backend.home, 'Setup light.pdf')]).toString()).toMatch(/^Pages:\s+1$/m);
  // The window's dark theme (the colours of its code blocks) does not reach the file.
  expect(await exportPdf('Setup dark.pdf', 'midnight', 'dark')).toBe(light);
  expect(read(setup)).toBe(FIRST_HOUR_NOTES['Projects/Setup.md']);
}

test('first hour: signed in to sync before marking a folder, the Sync card says nothing syncs yet until my folder is marked', async ({ page }) => {
  test.setTimeout(150_000);
  const service = await startSyncService();
  const device = await startDevice(service);
  try {
    writeFileSync(join(device.library, 'Plan.md'), '# Plan\n\nSync me.\n');
    await openDevice(page, device);
    await registerThroughWizard(page, service, 'first-hour@example.com');
    await page.getByLabel('I have saved these recovery codes.').check();
    await page.getByRole('button', { name: 'Turn On Sync' }).click();
    const screen = page.getByRole('region', { name: 'Sync' });
    const card = screen.getByTestId('sync-status-card');
    const folders = screen.getByTestId('synced-folders');
    // Signed in, nothing marked: the card does not claim "Synced".
    await expect(chip(page)).toHaveText(NO_FOLDERS_CHIP, { timeout: 20_000 });
    await expect(card).toContainText('Sync runs across every device signed in to this account (first-hour@example.com). Nothing syncs until you mark a folder below.');
    await expect(folders.getByText('No Folders Marked Yet')).toBeVisible();
    // The header's sync button does not claim "Synced" either.
    const header = page.getByTestId('sync-status-button');
    await expect(header).toContainText(NO_FOLDERS_CHIP);
    await shootThemes(page, 'journey-sync-no-folders');
    const vault = join(device.dataDir, 'sync-vault.json');
    expect(existsSync(vault) ? read(vault) : '').not.toContain(device.library);

    // Marking my folder: the card says Synced, the folder is listed on disk, and a run sends its note.
    await folders.getByRole('button', { name: `Use "${LIBRARY}" (Your Workspace Folder)` }).click();
    await folders.getByRole('button', { name: 'Add Folder', exact: true }).click();
    await expect(folders.getByTestId('synced-root')).toContainText(LIBRARY);
    await expect(chip(page)).toHaveText('Synced');
    await expect(card).not.toContainText('Nothing syncs until you mark a folder below.');
    expect(read(vault)).toContain(device.library);
    await screen.getByRole('button', { name: 'Sync Now' }).click();
    // The run sends the folder's files up, my note among them.
    await expect(screen.getByTestId('sync-outcome')).toHaveText(/^Last sync: [1-9]\d* uploaded\.$/, { timeout: 30_000 });
    await expect(chip(page)).toHaveText('Synced');
    await expect(header).toContainText(/^.*Synced/);
  } finally {
    await page.context().close();
    await device.destroy();
    await service.stop();
  }
});
