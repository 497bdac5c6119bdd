// The Studio against the real back end and the engine stand-in: documents and mind maps from a
// note, saved items, failures, large folders, dropped documents, templates and prompt overrides.
import { execFileSync } from 'node:child_process';
import { existsSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { expect, test, type Page } from '@playwright/test';
import { chatRequests, LIBRARY_FOLDER, withAi } from './ai';
import { answerDialogs, invokeInPage, shootThemes, tab, tabNamed } from './pages';

const NOTE = '# Cells\n\nCells divide by mitosis. Each daughter cell receives a full copy of the chromosomes.\n\n## Energy\n\nMitochondria make ATP.\n';
const GUIDE = `## Overview\n\nCells divide by mitosis and make energy in mitochondria [1].\n\n## Key Points\n\n- Mitosis copies chromosomes.\n- Mitochondria make ATP.\n`;
const MAP = 'flowchart LR\nn0(Cells)\nn0 --> n1(Division)\nn0 --> n2(Energy)\nn1 --> n3(Mitosis)';
const PNG_B64 = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=';

async function runCommand(page: Page, label: string) {
  await page.keyboard.press('Control+k');
  await page.getByPlaceholder('Type a command...').fill(label);
  await page.getByRole('dialog', { name: 'Command Palette' }).getByRole('option').first().click();
}

async function openStudio(page: Page) {
  await runCommand(page, 'Open Studio');
  await expect(page.getByTestId('studio')).toBeVisible();
}

async function pickNote(page: Page, title: string) {
  await page.getByRole('button', { name: 'Browse Notes' }).click();
  await page.getByRole('option', { name: title, exact: true }).first().click();
  await expect(page.getByTestId('studio-source')).toHaveText(title);
}

const tile = (page: Page, label: string) => page.locator(`[data-tile="${label}"]`);
const studioDir = (home: string, label: string) => join(home, LIBRARY_FOLDER, 'Vellumly', 'Studio', label);

test('a study guide and a mind map are made from a picked note, saved, opened, listed, renamed and deleted', async ({ page }) => {
  const replies = [
    { match: 'You are generating a study guide', content: GUIDE, chunks: 3 },
    { match: 'You are mapping the open note', content: '```mermaid\n' + MAP + '\n```' },
  ];
  await withAi(page, { notes: { 'Bio.md': NOTE }, replies }, async (backend) => {
    await openStudio(page);
    await expect(tile(page, 'Study Guide')).toHaveAttribute('aria-disabled', 'true');
    await pickNote(page, 'Bio');
    await expect(tile(page, 'Study Guide')).toHaveAttribute('aria-disabled', 'false');
    await shootThemes(page, 'studio');

    await tile(page, 'Study Guide').click();
    await expect(tab(page, tabNamed('Study Guide - Bio.md'))).toHaveAttribute('aria-selected', 'true');
    const guide = join(studioDir(backend.home, 'Study Guide'), 'Study Guide - Bio.md');
    const text = readFileSync(guide, 'utf8');
    expect(text).toMatch(/^> AI-generated Study Guide, .+\. Review before trusting; sources are listed at the end\.\n\n## Overview/);
    // Without reference lines a study guide keeps its markers.
    expect(text).toContain('mitochondria [1].');
    expect(text.endsWith('\n\n## Source notes\n- [[Bio]]\n')).toBe(true);
    const sent = chatRequests(backend).find((r) => r.messages[0]?.content.startsWith('You are generating a study guide'));
    expect(sent?.messages[1]?.content).toBe(NOTE);
    expect(readFileSync(join(backend.home, LIBRARY_FOLDER, 'Bio.md'), 'utf8')).toBe(NOTE);

    // Opening the Studio from a note hands that note over as the source.
    await openStudio(page);
    await expect(page.getByTestId('studio-source')).toHaveText('Study Guide - Bio');
    await pickNote(page, 'Bio');
    await page.getByRole('tab', { name: 'Understand', exact: true }).first().click();
    await tile(page, 'Mind Map').click();
    await expect(tab(page, tabNamed('Mind Map - Bio.md'))).toHaveAttribute('aria-selected', 'true');
    const map = readFileSync(join(studioDir(backend.home, 'Mind Map'), 'Mind Map - Bio.md'), 'utf8');
    expect(map).toContain('```mermaid\nflowchart LR\nn0(Cells)');
    expect(map).toContain('class n1,n3 mmB0\nclass n2 mmB1\nlinkStyle default');

    await openStudio(page);
    const saved = page.getByRole('region', { name: 'Saved Items' });
    await saved.getByRole('tab', { name: 'Study', exact: true }).click();
    await saved.getByRole('tab', { name: /^Study Guide/ }).click();
    await expect(saved.getByRole('button', { name: /^Bio Study Guide - Bio\.md/ })).toBeVisible();
    await saved.getByRole('tab', { name: 'Understand', exact: true }).click();
    await saved.getByRole('tab', { name: /^Mind Map/ }).click();
    await saved.getByRole('button', { name: 'Rename this saved item' }).click();
    await saved.getByRole('textbox', { name: 'New title' }).fill('../Escape');
    await saved.getByRole('textbox', { name: 'New title' }).press('Enter');
    await expect(page.getByText('Names cannot contain / \\ : * ? " < > | or be only dots.')).toBeVisible();
    await saved.getByRole('button', { name: 'Rename this saved item' }).click();
    await saved.getByRole('textbox', { name: 'New title' }).fill('Cell Map');
    await saved.getByRole('textbox', { name: 'New title' }).press('Enter');
    const renamed = join(studioDir(backend.home, 'Mind Map'), 'Mind Map - Cell Map.md');
    await expect.poll(() => existsSync(renamed)).toBe(true);
    await expect(saved.getByRole('button', { name: /^Cell Map/ })).toBeVisible();
    await saved.getByRole('button', { name: 'Delete this saved item' }).click();
    await expect.poll(() => existsSync(renamed)).toBe(false);
    await expect(saved.getByText('Nothing saved under Mind Map yet. Pick a note and generate something.')).toBeVisible();
  });
});

test('a model failure mid-generation shows its message and writes no file', async ({ page }) => {
  const replies = [{ match: 'briefing document', content: 'Partial text that never finishes', status: 500 }];
  await withAi(page, { notes: { 'Bio.md': NOTE }, replies }, async (backend) => {
    await openStudio(page);
    await pickNote(page, 'Bio');
    await page.getByRole('tab', { name: 'Work', exact: true }).first().click();
    await tile(page, 'Briefing Doc').click();
    const dialog = page.getByRole('dialog', { name: 'Briefing Doc Options' });
    await expect(dialog.getByRole('alert')).not.toBeEmpty();
    await expect(dialog.getByText('Writing your Briefing Doc...')).toBeHidden();
    expect(existsSync(studioDir(backend.home, 'Briefing Doc')) ? readdirSync(studioDir(backend.home, 'Briefing Doc')) : []).toEqual([]);
  });
});

test('a folder of 13 notes warns that it takes minutes, and 12 notes do not', async ({ page }) => {
  const notes: Record<string, string> = {};
  for (let i = 1; i <= 13; i++) notes[`Big/N${String(i).padStart(2, '0')}.md`] = `# Note ${i}\n\nFact number ${i}.\n`;
  for (let i = 1; i <= 12; i++) notes[`Small/N${String(i).padStart(2, '0')}.md`] = `# Note ${i}\n\nFact number ${i}.\n`;
  const replies = [{ match: 'key takeaways', content: GUIDE, delayMs: 400 }, { match: '30-second read', content: GUIDE, delayMs: 400 }];
  await withAi(page, { notes, replies }, async () => {
    await openStudio(page);
    for (const [folder, warned] of [
      ['Big', true],
      ['Small', false],
    ] as const) {
      const drop = page.getByTestId('studio-drop');
      const row = page.getByRole('treeitem', { name: folder, exact: true });
      const from = (await row.boundingBox())!;
      const to = (await drop.boundingBox())!;
      await page.mouse.move(from.x + 10, from.y + from.height / 2);
      await page.mouse.down();
      await page.mouse.move(from.x + 40, from.y + 40, { steps: 4 });
      await page.mouse.move(to.x + to.width / 2, to.y + to.height / 2, { steps: 6 });
      await page.mouse.up();
      await expect(page.getByTestId('studio-source')).toHaveText(folder);
      await page.getByRole('tab', { name: 'Understand', exact: true }).first().click();
      await tile(page, 'Key Takeaways').click();
      const dialog = page.getByRole('dialog', { name: 'Key Takeaways Options' });
      if (warned) await expect(dialog.getByText('This folder has 13 notes; generation may take several minutes.')).toBeVisible();
      else {
        await expect(dialog.getByText('Writing your Key Takeaways...')).toBeVisible();
        await expect(dialog.getByTestId('studio-notice')).toHaveCount(0);
      }
      await expect(tab(page, tabNamed(`Key Takeaways - ${folder}.md`))).toHaveAttribute('aria-selected', 'true');
      await openStudio(page);
    }
  });
});

test('a dropped document with an image is converted once into a note with its images', async ({ page }) => {
  await withAi(page, {
    prepare: (home) => {
      writeFileSync(
        join(home, LIBRARY_FOLDER, 'Trip.html'),
        `<html><body><h1>Trip notes</h1><p>We walked far.</p><img src="data:image/png;base64,${PNG_B64}" alt="Map"></body></html>`,
      );
    },
  }, async (backend) => {
    await openStudio(page);
    const drop = async () => {
      const row = page.getByRole('treeitem', { name: 'Trip.html', exact: true });
      const from = (await row.boundingBox())!;
      const to = (await page.getByTestId('studio-drop').boundingBox())!;
      await page.mouse.move(from.x + 10, from.y + from.height / 2);
      await page.mouse.down();
      await page.mouse.move(from.x + 40, from.y + 40, { steps: 4 });
      await page.mouse.move(to.x + to.width / 2, to.y + to.height / 2, { steps: 6 });
      await page.mouse.up();
    };
    await drop();
    await expect(page.getByTestId('studio-source')).toHaveText('Trip');
    const note = join(backend.home, LIBRARY_FOLDER, 'Trip.md');
    const text = readFileSync(note, 'utf8');
    expect(text).toContain('![Map](<Trip.assets/img-001.png>)');
    expect(text).not.toContain('__ASSETS_');
    expect(readdirSync(join(backend.home, LIBRARY_FOLDER, 'Trip.assets'))).toEqual(['img-001.png']);
    writeFileSync(note, 'edited by hand\n');
    await page.getByRole('button', { name: 'Clear source' }).click();
    await drop();
    await expect(page.getByTestId('studio-source')).toHaveText('Trip');
    expect(readFileSync(note, 'utf8')).toBe('edited by hand\n');
  });
});

test('a custom template with web context becomes a tile, and its documents a saved-items tab', async ({ page }) => {
  const replies = [{ match: 'Turn these notes into recipe cards', content: `## Recipe\n\n${GUIDE}` }];
  const cloudReplies = [{ match: 'search', content: '' }];
  await withAi(page, { notes: { 'Bio.md': NOTE }, replies, cloudReplies, storage: { 'vellumly-online-mode': 'true' } }, async (backend) => {
    await invokeInPage(page, 'cloud_set_key', { id: 'brave-search', key: 'search-key' });
    await openStudio(page);
    await pickNote(page, 'Bio');
    await page.getByRole('tab', { name: 'Custom', exact: true }).first().click();
    await tile(page, 'Create Your Own').click();
    const editor = page.getByRole('dialog', { name: 'Create Your Own Template' });
    await editor.getByRole('textbox', { name: 'Name' }).fill('Quiz');
    await expect(editor.getByText('This name is used by a built-in generator. Pick a different name.')).toBeVisible();
    await editor.getByRole('textbox', { name: 'Name' }).fill('Recipe Cards');
    await editor.getByRole('radio', { name: 'Teal' }).click();
    await editor.getByRole('textbox', { name: 'Instructions' }).fill('Turn these notes into recipe cards.');
    await editor.getByRole('switch').check();
    await shootThemes(page, 'studio-template-editor');
    await editor.getByRole('button', { name: 'Create Template' }).click();
    await expect(editor).toBeHidden();

    await tile(page, 'Recipe Cards').click();
    await expect(tab(page, tabNamed('Recipe Cards - Bio.md'))).toHaveAttribute('aria-selected', 'true');
    const out = readFileSync(join(studioDir(backend.home, 'Recipe Cards'), 'Recipe Cards - Bio.md'), 'utf8');
    expect(out).toContain('> AI-generated Recipe Cards');
    expect(out.endsWith('## Source notes\n- [[Bio]]\n')).toBe(true);
    const sent = chatRequests(backend).find((r) => r.messages[0]?.content.startsWith('Turn these notes into recipe cards.'));
    // The web search ran with the template name and the source name, and its results came along.
    const searches = backend.cloudLog().filter((e) => String(e.path).endsWith('/web/search'));
    expect(searches).toHaveLength(1);
    expect(decodeURIComponent(JSON.stringify(searches[0]).replace(/\+/g, ' '))).toContain('Recipe Cards Bio');
    expect(sent?.messages[1]?.content).toContain('## web: search results');

    await openStudio(page);
    const saved = page.getByRole('region', { name: 'Saved Items' });
    await saved.getByRole('tab', { name: 'Custom', exact: true }).click();
    await expect(saved.getByRole('tab', { name: /^Recipe Cards/ })).toBeVisible();
    await expect(saved.getByRole('button', { name: /^Bio Recipe Cards - Bio\.md/ })).toBeVisible();
  });
});

test('an override saved in Settings is the next generation\'s system prompt, and Reset brings the built-in one back', async ({ page }) => {
  const replies = [{ match: 'Cells divide', content: GUIDE }];
  await withAi(page, { notes: { 'Bio.md': NOTE }, replies }, async (backend) => {
    const settings = page.getByRole('dialog', { name: 'Settings' });
    const openRow = async () => {
      await page.keyboard.press('Control+k');
      await page.getByPlaceholder('Type a command...').fill('Settings');
      await page.getByRole('dialog', { name: 'Command Palette' }).getByRole('option', { name: /^Settings/ }).first().click();
      await settings.getByRole('tab', { name: 'Studio Templates' }).click();
      await settings.getByRole('button', { name: /^Study Guide/ }).click();
    };
    await openRow();
    await expect(settings.getByText('Locked: its citation markers feed the citation system.')).toBeVisible();
    const box = settings.getByRole('textbox', { name: 'Instructions for Study Guide' });
    await expect(box).toHaveValue(/^You are generating a study guide from the open note\./);
    await expect(settings.getByRole('button', { name: 'Reset' })).toBeDisabled();
    await box.fill('Write a study guide in exactly three parts.');
    await settings.getByRole('button', { name: 'Save', exact: true }).click();
    await expect(settings.getByText('Customized')).toBeVisible();
    await shootThemes(page, 'studio-settings');
    await page.keyboard.press('Escape');

    const generate = async () => {
      await openStudio(page);
      await pickNote(page, 'Bio');
      const generations = () => chatRequests(backend).filter((r) => r.messages[1]?.content === NOTE);
      const before = generations().length;
      await tile(page, 'Study Guide').click();
      await expect.poll(() => generations().length).toBe(before + 1);
      await expect(tab(page, /^Study Guide - Bio/).last()).toHaveAttribute('aria-selected', 'true');
      return generations().at(-1)?.messages[0]?.content ?? '';
    };
    expect(await generate()).toMatch(/^Write a study guide in exactly three parts\. Never sum/);

    await openRow();
    await settings.getByRole('button', { name: 'Reset' }).click();
    await expect(settings.getByText('Customized')).toBeHidden();
    await expect(box).toHaveValue(/^You are generating a study guide from the open note\./);
    await page.keyboard.press('Escape');
    expect(await generate()).toMatch(/^You are generating a study guide from the open note\./);
  });
});

test('a flashcard deck made from the options dialog opens in a study tab and is listed with its mastery', async ({ page }) => {
  const deck = 'TITLE: Cell Basics\nQ: How do cells divide?\nA: By mitosis\nSOURCE: Cells divide by mitosis.\n---\nQ: What makes ATP?\nA: Mitochondria\nSOURCE: Mitochondria make ATP.\n---';
  await withAi(page, { notes: { 'Bio.md': NOTE }, replies: [{ match: 'study flashcards', content: deck }] }, async (backend) => {
    await openStudio(page);
    await pickNote(page, 'Bio');
    await tile(page, 'Flashcards').click();
    const dialog = page.getByRole('dialog', { name: 'Flashcards Options' });
    await expect(dialog.getByText('Grounded in your note. Every card cites the exact passage it came from, so nothing is invented.')).toBeVisible();
    await dialog.getByRole('radio', { name: 'Hard' }).click();
    await dialog.getByRole('radio', { name: 'Custom' }).click();
    await dialog.getByRole('spinbutton').fill('7');
    await dialog.getByPlaceholder(/^Steer the deck/).fill('only mitosis');
    await shootThemes(page, 'studio-options');
    await dialog.getByRole('button', { name: 'Generate 7 Flashcards' }).click();
    await expect(tab(page, /^Cell Basics/)).toHaveAttribute('aria-selected', 'true');
    const sent = chatRequests(backend).find((r) => r.messages[0]?.content.startsWith('You write study flashcards'));
    expect(sent?.messages[0]?.content).toContain('Produce between 7 and 7 cards at hard difficulty.');
    expect(sent?.messages[1]?.content).toBe(`Focus: only mitosis\n\nSource:\n\n${NOTE.trimEnd()}`);

    await openStudio(page);
    const saved = page.getByRole('region', { name: 'Saved Items' });
    await expect(saved.getByRole('tab', { name: /^Flashcards\s*1/ })).toBeVisible();
    await expect(saved.getByRole('button', { name: /^Cell Basics Created .+ · 2 cards · 2 due/ })).toBeVisible();
    await expect(saved.getByTitle('0% mastered')).toBeVisible();
  });
});

test('an audio overview is narrated into an MP3 with its companion note beside the overviews', async ({ page }) => {
  const script = 'This overview covers cells. Cells divide by mitosis. Mitochondria make the energy a cell needs.';
  const replies = [{ match: 'You write scripts for short spoken audio overviews', content: script }];
  const voice = 'kitten-tiny';
  const prepare = (home: string) => {
    const folder = join(home, '.local', 'share', 'com.tolemlabs.vellumly', 'voices', voice);
    execFileSync('/usr/bin/python3', [join(__dirname, '..', 'tts', 'make_tiny_kitten.py'), folder, voice]);
  };
  await withAi(page, { notes: { 'Bio.md': NOTE }, replies, prepare, storage: { 'vellumly-tts-voice': voice } }, async (backend) => {
    await openStudio(page);
    await pickNote(page, 'Bio');
    await page.getByTestId('studio').getByRole('tab', { name: 'Create', exact: true }).first().click();
    await tile(page, 'Audio Overview').click();
    const dialog = page.getByRole('dialog', { name: 'Audio Overview' });
    await expect(dialog.getByRole('textbox', { name: 'Script' })).toHaveValue(script, { timeout: 20_000 });
    const out = join(backend.home, 'Bio-overview.mp3');
    await answerDialogs(page, [out]);
    await dialog.getByRole('button', { name: 'Narrate and Save' }).click();
    const note = join(backend.home, LIBRARY_FOLDER, 'Vellumly', 'Studio', 'Audio Overview', 'Audio Overview - Bio.md');
    const done = page.getByRole('dialog', { name: 'Overview Complete' });
    await expect(done).toContainText(`Saved the audio to ${out} and the companion note to ${note}.`, { timeout: 30_000 });
    const mp3 = readFileSync(out);
    expect(mp3.findIndex((b, i) => b === 0xff && (mp3[i + 1]! & 0xe6) === 0xe2)).toBeGreaterThanOrEqual(0);
    const text = readFileSync(note, 'utf8');
    expect(text).toMatch(/^> AI-generated Audio Overview, .+\. Review before trusting; sources are listed below\.\n\n## Source notes\n\n- \[\[Bio\]\]\n\nLength: /);
    expect(text).toContain(`Audio: ${out}\n\n## Script\n\n${script}\n`);
  });
});

test('an audio overview checks its note first: an empty note and a note that cannot be read each say so, and nothing is generated', async ({ page }) => {
  let home = '';
  let armed = false;
  // The note disappears between the pick and the read, as when another program removes it.
  const beforeCall = (cmd: string, args: Record<string, unknown>) => {
    if (armed && cmd === 'read_file' && String(args.path).endsWith('/Gone.md')) rmSync(join(home, LIBRARY_FOLDER, 'Gone.md'), { force: true });
  };
  await withAi(page, { notes: { 'Blank.md': '\n\n', 'Gone.md': '# Gone\n' }, replies: [], beforeCall }, async (backend) => {
    home = backend.home;
    const cases: [string, string][] = [
      ['Blank', 'Open a note with some content first.'],
      ['Gone', "Couldn't read the note."],
    ];
    for (const [title, message] of cases) {
      await openStudio(page);
      await pickNote(page, title);
      await page.getByTestId('studio').getByRole('tab', { name: 'Create', exact: true }).first().click();
      armed = title === 'Gone';
      await tile(page, 'Audio Overview').click();
      const alert = page.getByRole('alertdialog', { name: 'Audio Overview' }).or(page.getByRole('dialog', { name: 'Audio Overview' }));
      await expect(alert).toContainText(message);
      if (title === 'Blank') await shootThemes(page, 'overview-empty-note');
      await alert.getByRole('button', { name: 'OK' }).click();
      await expect(page.getByRole('dialog', { name: 'Audio Overview' })).toHaveCount(0);
    }
    expect(chatRequests(backend).filter((r) => r.messages[0]?.content.startsWith('You write scripts for short spoken audio overviews'))).toEqual([]);
  });
});
