// The built-in voice on a fresh profile: Read Aloud speaks with no voice chosen and nothing
// downloaded, Settings and the setup guide say that a basic voice is ready.
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { expect, openApp, test } from './backend';
import { shootThemes, startWithNotes, tab, tabNamed } from './pages';

test.use({
  launchOptions: {
    executablePath: process.env.VELLUMLY_CHROMIUM ?? '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--autoplay-policy=no-user-gesture-required'],
  },
});

const NOTE = ['# Morning', '', 'The built in voice reads this short note. It has two sentences.', '', 'And one more paragraph.', ''].join('\n');

test('Read Aloud speaks on a fresh profile with the built-in voice and runs to its end', async ({ page }) => {
  test.setTimeout(60_000);
  const backend = await startWithNotes({ 'morning.md': NOTE }, { args: (home) => [join(home, 'Vellumly', 'morning.md')] });
  try {
    await openApp(page, backend.url);
    expect(await page.evaluate(() => localStorage.getItem('vellumly-tts-voice'))).toBe(null);
    await expect(tab(page, tabNamed('morning.md'))).toHaveAttribute('aria-selected', 'true');
    await page.getByRole('group', { name: 'View mode' }).getByRole('button', { name: 'Viewer', exact: true }).click();
    const view = page.locator('.reading-view');
    const played: string[] = [];
    page.on('request', (r) => played.push(r.url()));

    await view.getByRole('button', { name: 'Read Aloud', exact: true }).click();
    const count = view.getByTestId('read-aloud-progress').locator('.count');
    await expect(count).toHaveText(/^1 \/ \d+$/);
    await expect(view.locator('h1.tts-active')).toContainText('Morning');
    // It plays every chunk and goes idle by itself, with no error on the way.
    await expect(count).toHaveText(/^(\d+) \/ \1$/, { timeout: 30_000 });
    await expect(view.getByRole('button', { name: 'Read Aloud', exact: true })).toBeVisible({ timeout: 30_000 });
    await expect(view.locator('.tts-active')).toHaveCount(0);
    await expect(page.locator('.read-aloud-error')).toHaveCount(0);
    // Nothing was fetched from outside, and no voice was installed to get there.
    const origin = new URL(backend.url).origin;
    expect(played.filter((u) => !u.startsWith(origin) && !u.startsWith('blob:') && !u.startsWith('data:'))).toEqual([]);
    expect(existsSync(join(backend.dataDir, 'voices'))).toBe(false);
  } finally {
    await page.context().close();
    await backend.stop();
  }
});

test('Settings offers the built-in voice as ready and keeps the natural voices as downloads', async ({ page }) => {
  const backend = await startWithNotes({});
  try {
    await openApp(page, backend.url);
    await page.locator('[data-affordance="openSettings"]').click();
    const settings = page.getByRole('dialog', { name: 'Settings' });
    await settings.getByRole('navigation').getByText('Read Aloud', { exact: true }).click();
    const builtin = settings.getByTestId('builtin-voice');
    await expect(builtin).toContainText('A basic voice is ready');
    await expect(builtin).toContainText('eSpeak NG (built-in)');
    const radio = builtin.getByRole('radio', { name: /eSpeak NG \(built-in\)/ });
    await expect(radio).toHaveAttribute('aria-checked', 'true');
    await expect(settings.getByText('Get the Base voices')).toBeVisible();
    await radio.click();
    expect(await page.evaluate(() => localStorage.getItem('vellumly-tts-voice'))).toBe('espeak-ng');
    await shootThemes(page, 'settings-builtin-voice');
  } finally {
    await page.context().close();
    await backend.stop();
  }
});

test.describe('the setup guide', () => {
  test.use({ onboarding: true });

  test('its voice step says a basic voice is ready and leaves the natural voices as downloads', async ({ page, backend }) => {
    await openApp(page, backend.url, { onboarding: true });
    const guide = page.getByRole('dialog', { name: 'Setup Guide' });
    await guide.getByRole('button', { name: 'Next' }).click();
    for (const heading of ['AI Assistant Model', 'Your Library', 'Dictation']) {
      await expect(guide.getByRole('heading', { level: 2 })).toHaveText(heading);
      await guide.getByRole('button', { name: 'Skip for Now' }).click();
    }
    await expect(guide.getByRole('heading', { level: 2 })).toHaveText('Read-Aloud Voice');
    await expect(guide.getByTestId('builtin-voice-ready')).toContainText('A basic voice is ready.');
    await expect(guide.getByTestId('builtin-voice-ready')).toContainText('Natural voices can be downloaded below.');
    await shootThemes(page, 'onboarding-builtin-voice');
  });
});
