// Small things a person reads on the screens: the Sync section's description, the note map with
// no folder in the library, and the assistant's read-aloud toggle in the chat header.
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { expect, openApp, startBackend, test } from './backend';
import { assistantPanel, openAssistant, withAi } from './ai';
import { shootThemes } from './pages';
import { openSyncScreen } from './sync';

test('the Sync section opens with its description line', async ({ page, backend }) => {
  await openApp(page, backend.url);
  const screen = await openSyncScreen(page);
  await expect(screen.getByText('Keep your notes on every device, end-to-end encrypted. Optional, and off until you turn it on.', { exact: true })).toBeVisible();
});

test('with no folder in the library the note map says how to get a graph', async ({ page }) => {
  // A file where the Vellumly folder would go: the first start can make no library folder.
  const backend = await startBackend({ prepare: (home) => writeFileSync(join(home, 'Vellumly'), 'not a folder') });
  try {
    await openApp(page, backend.url);
    await expect(page.locator('[data-testid="library-root"]')).toHaveCount(0);
    await page.getByRole('banner').getByRole('button', { name: 'Note Map' }).click();
    const map = page.getByTestId('note-map');
    await expect(map.getByText('Open a folder to see its link graph.', { exact: true })).toBeVisible();
    await shootThemes(page, 'note-map-no-folder');
  } finally {
    await page.context().close();
    await backend.stop();
  }
});

test('the chat header switches reading answers aloud, and Settings shows the same choice', async ({ page }) => {
  await withAi(page, { notes: { 'A.md': '# A\n' }, replies: [] }, async () => {
    await openAssistant(page);
    const toggle = assistantPanel(page).getByTestId('chat-read-aloud');
    await expect(toggle).toHaveText('Read Aloud Off');
    await expect(toggle).toHaveAttribute('aria-pressed', 'false');
    await toggle.click();
    await expect(toggle).toHaveText('Read Aloud On');
    expect(await page.evaluate(() => localStorage.getItem('vellumly-chat-read-aloud'))).toBe('true');
    await shootThemes(page, 'chat-read-aloud-on');

    // The switch in Settings is the same setting; turning it off there shows in the header.
    await page.getByRole('button', { name: 'Settings', exact: true }).click();
    await page.getByRole('navigation', { name: 'Settings Sections' }).getByText('AI Assistant', { exact: true }).click();
    const setting = page.getByRole('switch', { name: 'Read Answers Aloud' });
    await expect(setting).toBeChecked();
    await setting.click();
    await page.keyboard.press('Escape');
    await expect(toggle).toHaveText('Read Aloud Off');
    expect(await page.evaluate(() => localStorage.getItem('vellumly-chat-read-aloud'))).toBe('false');
  });
});
