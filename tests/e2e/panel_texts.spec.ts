// Small things a person reads on the screens: the Sync section's description and the assistant's
// read-aloud toggle in the chat header.
import { expect, openApp, test } from './backend';
import { assistantPanel, openAssistant, withAi } from './ai';
import { shootThemes } from './pages';
import { openSyncScreen } from './sync';

test('the Sync section opens with its description line', async ({ page, backend }) => {
  await openApp(page, backend.url);
  const screen = await openSyncScreen(page);
  await expect(screen.getByText('Keep your notes on every device, end-to-end encrypted. Optional, and off until you turn it on.', { exact: true })).toBeVisible();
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
