// Proposed changes end to end: edit answers reviewed and applied to the open note, agent actions
// on notes that exist, are closed or change meanwhile, and the writing menu's actions.
import { readFileSync, writeFileSync } from 'node:fs';
import { crc32, deflateSync } from 'node:zlib';
import { join } from 'node:path';
import { expect, test, type Page } from '@playwright/test';
import { askAssistant, assistantPanel, chatRequests, LIBRARY_FOLDER, openAssistant, withAi } from './ai';
import { emitToPage, invokeInPage, openFromLibrary, recordSighting, shootThemes, tab, tabNamed } from './pages';

const NOTE = '# Plants\n\nPhotosynthesis turns light into sugar.\n\n## Roots\n\nRoots drink water.\n';
const edit = (search: string, replace: string) => `<<<<<<< SEARCH\n${search}\n=======\n${replace}\n>>>>>>> REPLACE`;

const panel = assistantPanel;
const review = (page: Page) => page.getByRole('dialog', { name: 'Review Changes' });

const ask = askAssistant;

const noteFile = (home: string, name: string) => join(home, LIBRARY_FOLDER, name);
const readNote = (home: string, name: string) => readFileSync(noteFile(home, name), 'utf8');

async function saveAndRead(page: Page, home: string, name: string): Promise<string> {
  await page.keyboard.press('Control+s');
  await expect(tab(page, tabNamed(name))).not.toHaveAccessibleName(/unsaved/i);
  return readNote(home, name);
}

test('an edit answer is reviewed and applied; the same kind of proposal after the note changed reports the lost change', async ({ page }) => {
  // The stand-in answers with the first rule found anywhere in the conversation: the later question first.
  const replies = [
    { match: 'Again please', content: `${edit('Roots drink.', 'Roots sip.')}\n${edit('Light becomes sugar.', 'Light is sugar.')}` },
    { match: 'Shorten both', content: `Here are the edits.\n\n${edit('Roots drink water.', 'Roots drink.')}\n${edit('Photosynthesis turns light into sugar.', 'Light becomes sugar.')}` },
  ];
  await withAi(page, { notes: { 'Plants.md': NOTE }, replies }, async (backend) => {
    await openFromLibrary(page, 'Plants.md');
    await openAssistant(page);
    await ask(page, 'Shorten both sentences');
    const answer = panel(page).locator('[data-role="assistant"]').first();
    await expect(answer.locator('.answer')).toHaveText('Here are the edits.');
    await answer.getByRole('button', { name: 'Review 2 changes' }).click();
    await expect(review(page)).toContainText('2 changes proposed');
    await expect(review(page).locator('.line.del').first()).toHaveText('- Roots drink water.');
    await shootThemes(page, 'change-review');
    await review(page).locator('[data-hunk="hunk-1"]').getByRole('button', { name: 'Skip' }).click();
    await review(page).getByRole('button', { name: 'Apply 1 change' }).click();
    await expect(review(page)).toBeHidden();
    expect(await saveAndRead(page, backend.home, 'Plants.md')).toBe(NOTE.replace('Roots drink water.', 'Roots drink.'));

    await ask(page, 'Again please');
    const second = panel(page).locator('[data-role="assistant"]').nth(1);
    // One of the two search texts was never written: only one change can be located.
    await second.getByRole('button', { name: 'Review 1 change' }).click();
    await expect(review(page)).toContainText('1 change could not be located in the note and will be skipped.');
    // The note changes on disk while the review is open.
    writeFileSync(noteFile(backend.home, 'Plants.md'), readNote(backend.home, 'Plants.md').replace('Roots drink.', 'Roots run.'));
    // The watcher's report, sent at once rather than waited for.
    await emitToPage(page, 'buffer-content-changed', { path: noteFile(backend.home, 'Plants.md') });
    await expect(page.getByTestId('note-pane').getByText('Roots run.', { exact: true })).toBeVisible();
    await review(page).getByRole('button', { name: 'Apply' }).click();
    await expect(page.getByRole('status').filter({ hasText: 'The note has changed since these edits were proposed, so they no longer match and nothing was applied. Ask for the edit again.' })).toBeVisible();
    expect(readNote(backend.home, 'Plants.md')).toBe(NOTE.replace('Roots drink water.', 'Roots run.'));
  });
});

test('agent actions: a rewrite of an existing note is queued for review, and an addition to a closed note that changes meanwhile keeps both texts', async ({ page }) => {
  const log = '# Log\n\nMonday.\n';
  const action = (json: object) => '```vellumly-action\n' + JSON.stringify(json) + '\n```';
  const replies = [
    {
      match: 'Organise',
      content: [
        'I propose these actions.',
        action({ verb: 'createNote', path: 'Plants.md', content: '# Plants\n\nAll new text.\n' }),
        action({ verb: 'appendToNote', path: 'Log.md', content: 'Tuesday.' }),
        action({ verb: 'createCanvas', path: 'Boards/Map.canvas', cards: [{ title: 'Sun', text: 'light' }, { title: 'Leaf', text: 'sugar' }], edges: [{ from: 0, to: 1 }] }),
        action({ verb: 'createNote', path: '../outside.md', content: 'x' }),
      ].join('\n\n'),
    },
  ];
  let raced = false;
  let home = '';
  // The first guarded write of the log finds another program's line added since it was read.
  const beforeCall = (cmd: string, args: Record<string, unknown>) => {
    if (cmd !== 'save_file_atomic' || raced || !String(args.path).endsWith('/Log.md')) return;
    raced = true;
    writeFileSync(noteFile(home, 'Log.md'), `${log}Sunday too.\n`);
  };
  await withAi(page, { notes: { 'Plants.md': NOTE, 'Log.md': log }, replies, beforeCall }, async (backend) => {
    home = backend.home;
    await openFromLibrary(page, 'Plants.md');
    await openAssistant(page);
    await panel(page).getByRole('button', { name: 'Agent', exact: true }).click();
    await ask(page, 'Organise my notes');
    const answer = panel(page).locator('[data-role="assistant"]');
    const cards = answer.locator('.action-card');
    await expect(cards).toHaveCount(3);
    await expect(answer.locator('.invalid')).toHaveText('Some proposed actions were invalid: path "../outside.md" must not traverse upward');
    await expect(answer.getByRole('button', { name: 'Apply All' })).toBeVisible();
    await cards.nth(2).getByRole('button', { name: /Create canvas/ }).click();
    await shootThemes(page, 'action-cards');

    const system = chatRequests(backend).at(-1)?.messages[0]?.content ?? '';
    expect(system).toContain('fence info tag MUST be exactly vellumly-action');

    await cards.nth(0).getByRole('button', { name: 'Apply' }).click();
    await expect(cards.nth(0)).toContainText('Applied');
    await expect(page.getByRole('status').filter({ hasText: 'The assistant rewrote this note' })).toBeVisible();
    expect(readNote(backend.home, 'Plants.md')).toBe(NOTE);

    await cards.nth(1).getByRole('button', { name: 'Apply' }).click();
    await expect(cards.nth(1)).toContainText('Applied');
    expect(raced).toBe(true);
    expect(readNote(backend.home, 'Log.md')).toBe('# Log\n\nMonday.\nSunday too.\n\nTuesday.\n');

    // The new canvas opens in the active tab; the chat where the action was applied stays on
    // screen with its "Applied" until the user moves to another tab.
    const canvasApplied = await recordSighting(page, '[data-testid="assistant-panel"] .action-card[data-verb="createCanvas"]', 'Applied');
    await cards.nth(2).getByRole('button', { name: 'Apply' }).click();
    await expect.poll(canvasApplied).toBe(true);
    await expect(tab(page, tabNamed('Map.canvas'))).toHaveAttribute('aria-selected', 'true');
    await expect(page.getByTestId('canvas-view')).toBeVisible();
    await expect(cards.nth(2)).toContainText('Applied');
    await expect(cards).toHaveCount(3);
    // Going to the note and back to the canvas is the user's own move: the chat follows it again.
    await tab(page, tabNamed('Plants.md')).click();
    await expect(cards.nth(2)).toContainText('Applied');
    await tab(page, tabNamed('Map.canvas')).click();
    await expect(panel(page).locator('.action-card')).toHaveCount(0);
    const board = JSON.parse(readNote(backend.home, 'Boards/Map.canvas'));
    expect(board.nodes.map((n: { id: string; text: string }) => [n.id, n.text])).toEqual([
      ['agent-1', '## Sun\n\nlight'],
      ['agent-2', '## Leaf\n\nsugar'],
    ]);
    expect(board.edges).toEqual([{ id: 'agent-edge-1', fromNode: 'agent-1', toNode: 'agent-2' }]);
  });
});

test('the writing menu: Translate to French replaces the selection after review, Summarize inserts after it', async ({ page }) => {
  const replies = [
    { match: 'Translate the text into French.', content: "Les racines boivent de l'eau.", chunks: 4, delayMs: 300 },
    { match: 'Summarize the text', content: 'Plants make sugar.' },
  ];
  await withAi(page, { notes: { 'Plants.md': NOTE }, replies }, async (backend) => {
    await openFromLibrary(page, 'Plants.md');
    await page.keyboard.press('Control+3');
    const content = page.locator('.source-pane .cm-content');
    await expect(content).toBeVisible();
    const selectLine = async (text: string) => {
      await content.getByText(text, { exact: true }).click();
      await page.keyboard.press('Home');
      await page.keyboard.press('Shift+End');
    };
    const menu = page.getByRole('menu', { name: 'AI actions' });

    await selectLine('Roots drink water.');
    await content.getByText('Roots drink water.').click({ button: 'right' });
    await expect(menu).toBeVisible();
    await expect(menu.locator('[data-affordance="ai:translate"]')).toBeVisible();
    await shootThemes(page, 'writing-menu');
    await menu.locator('[data-affordance="ai:translate"]').dispatchEvent('mousedown', { button: 0 });
    await menu.getByRole('menuitem', { name: 'French' }).dispatchEvent('mousedown', { button: 0 });
    const aiReview = page.getByRole('dialog', { name: 'AI Review' });
    await expect(aiReview.getByText('Generating...')).toBeVisible();
    await shootThemes(page, 'ai-review');
    await expect(review(page)).toBeVisible();
    await review(page).getByRole('button', { name: 'Apply' }).click();
    await expect(content).toContainText("Les racines boivent de l'eau.");
    await expect(content).not.toContainText('Roots drink water.');
    const sent = chatRequests(backend).find((r) => r.messages[0]?.content.startsWith('Translate'));
    expect(sent?.messages).toEqual([
      { role: 'system', content: 'Translate the text into French. Output only the result with no preamble, no explanation, and no surrounding quotes.' },
      { role: 'user', content: 'Roots drink water.' },
    ]);

    await selectLine('Photosynthesis turns light into sugar.');
    await content.getByText('Photosynthesis turns light into sugar.').click({ button: 'right' });
    await menu.locator('[data-affordance="ai:summarize"]').dispatchEvent('mousedown', { button: 0 });
    await review(page).getByRole('button', { name: 'Apply' }).click();
    expect(await saveAndRead(page, backend.home, 'Plants.md')).toBe(
      "# Plants\n\nPhotosynthesis turns light into sugar.\n\nPlants make sugar.\n\n## Roots\n\nLes racines boivent de l'eau.\n",
    );
  });
});

/** A square PNG of one colour, written out by hand (signature, header, pixels, end). */
function solidPng(size: number): Buffer {
  const chunk = (type: string, data: Buffer) => {
    const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
    const out = Buffer.alloc(body.length + 8);
    out.writeUInt32BE(data.length, 0);
    body.copy(out, 4);
    out.writeUInt32BE(crc32(body), body.length + 4);
    return out;
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(size, 0);
  header.writeUInt32BE(size, 4);
  header.set([8, 2, 0, 0, 0], 8);
  const row = Buffer.concat([Buffer.from([0]), Buffer.from(Array.from({ length: size }, () => [40, 160, 60]).flat())]);
  const pixels = deflateSync(Buffer.concat(Array.from({ length: size }, () => row)));
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', header), chunk('IDAT', pixels), chunk('IEND', Buffer.alloc(0))]);
}

test('describing a local image through the cloud stand-in sets its alt text; a 5 MiB image is refused with nothing sent', async ({ page }) => {
  // A green square to click on, and the same picture padded to 5 MiB.
  const square = solidPng(64);
  const big = Buffer.concat([square, Buffer.alloc(5 * 1024 * 1024)]);
  const note = '# Pic\n\n![](square.png)\n\n![](big.png)\n';
  const cloudReplies = [{ match: 'Describe this image', content: 'A green square.' }];
  await withAi(page, { notes: { 'Pic.md': note }, cloudReplies, prepare: (home) => {
    writeFileSync(join(home, LIBRARY_FOLDER, 'square.png'), square);
    writeFileSync(join(home, LIBRARY_FOLDER, 'big.png'), big);
  } }, async (backend) => {
    await invokeInPage(page, 'cloud_set_key', { id: 'openai', key: 'sk-test' });
    await invokeInPage(page, 'cloud_configure', { id: 'openai', model: 'gpt-test', baseUrl: null, enabled: true, supportsThinking: false });
    await openFromLibrary(page, 'Pic.md');
    await page.keyboard.press('Control+4');
    const doc = page.locator('.visual-doc');
    const describe = page.getByRole('button', { name: 'Describe with AI' });
    const sent = () => backend.cloudLog().filter((r) => String(r.path).endsWith('/chat/completions'));

    await doc.locator('img').first().click();
    await describe.click();
    const consent = page.getByRole('alertdialog', { name: 'Describe with AI' });
    await expect(consent).toContainText('to write a description.');
    await expect(consent).toContainText('Nothing else from your notes is sent. This happens only when you ask.');
    await shootThemes(page, 'describe-consent');
    await consent.getByRole('button', { name: 'Got It' }).click();
    await expect(doc.locator('img').first()).toHaveAttribute('alt', 'A green square.');
    expect(sent()).toHaveLength(1);
    expect(String(sent()[0]?.body)).toContain('image/png');

    await doc.locator('img').nth(1).click();
    await describe.click();
    await expect(page.getByRole('alert').filter({ hasText: 'This image is too large to describe. Try a smaller image.' })).toBeVisible();
    await shootThemes(page, 'describe-error');
    expect(sent()).toHaveLength(1);
    expect(await saveAndRead(page, backend.home, 'Pic.md')).toBe('# Pic\n\n![A green square.](square.png)\n\n![](big.png)\n');
  });
});
