import type { Page } from '@playwright/test';
import { expect, freePort, openApp, startBackend, test } from './backend';
import { shoot } from './pages';

const root = (page: Page) =>
  page.evaluate(() => ({
    theme: document.documentElement.getAttribute('data-theme'),
    mode: document.documentElement.getAttribute('data-mode'),
  }));

test('Ctrl+K opens the palette and Enter runs the chosen command', async ({ page, backend }) => {
  await openApp(page, backend.url);
  await page.keyboard.press('Control+k');
  const palette = page.getByRole('dialog', { name: 'Command Palette' });
  await expect(palette).toBeVisible();
  await expect(page.getByPlaceholder('Type a command...')).toBeFocused();
  // Commands whose screens are not built yet stay out of the list; only the note search is offered.
  await page.keyboard.type('tutor mode chat');
  await expect(palette.getByRole('option')).toHaveText(['Search Notes For "tutor mode chat"']);
  await page.getByPlaceholder('Type a command...').fill('toggle theme');
  await expect(palette.getByRole('option').first()).toHaveText(/Toggle Theme/);
  await page.keyboard.press('Enter');
  await expect(palette).toBeHidden();
  expect(await root(page)).toEqual({ theme: 'dark', mode: 'dark' });

  // Ctrl+P is the palette's alternative; the palette's Escape closes it again.
  await page.keyboard.press('Control+p');
  await expect(palette).toBeVisible();
  await page.keyboard.type('settings');
  await page.keyboard.press('Enter');
  await expect(page.getByRole('dialog', { name: 'Settings' })).toBeVisible();
});

test('a theme chosen in Settings sets data-theme and data-mode and survives a restart', async ({ page }) => {
  const port = await freePort();
  let backend = await startBackend({ port });
  try {
    await openApp(page, backend.url);
    await page.locator('[data-affordance="openSettings"]').click();
    await page.getByTestId('theme-select').selectOption('deep-sea');
    expect(await root(page)).toEqual({ theme: 'deep-sea', mode: 'dark' });
    const background = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    expect(background).toBe('rgb(11, 24, 32)');

    await page.goto('about:blank');
    await backend.stop();
    backend = await startBackend({ port });
    await openApp(page, backend.url);
    expect(await root(page)).toEqual({ theme: 'deep-sea', mode: 'dark' });

    await page.locator('[data-affordance="openSettings"]').click();
    await expect(page.getByTestId('theme-select')).toHaveValue('deep-sea');
    await page.getByTestId('theme-select').selectOption('system');
    expect(await root(page)).toEqual({ theme: null, mode: null });
    expect(await page.evaluate(() => localStorage.getItem('vellumly-theme'))).toBeNull();
  } finally {
    await page.goto('about:blank');
    await backend.stop();
  }
});

test('a modal keeps the focus inside and gives it back on close', async ({ page, backend }) => {
  await openApp(page, backend.url);
  const opener = page.locator('[data-affordance="openSettings"]');
  await opener.focus();
  await page.keyboard.press('Enter');
  const settings = page.getByRole('dialog', { name: 'Settings' });
  await expect(page.getByRole('tab', { name: 'General' })).toBeFocused();

  // However far one tabs, and in both directions, the focus stays in the window.
  for (let i = 0; i < 30; i++) {
    await page.keyboard.press(i % 3 === 0 ? 'Shift+Tab' : 'Tab');
    expect(await settings.evaluate((el) => el.contains(document.activeElement))).toBe(true);
  }

  // A confirm over the Settings window traps its own two buttons and returns to its opener.
  await page.getByRole('tab', { name: 'General' }).click();
  await page.keyboard.press('End');
  await expect(page.getByRole('tab', { name: 'Panels' })).toBeFocused();
  await page.keyboard.press('ArrowUp');
  await expect(page.getByRole('tab', { name: 'Keyboard Shortcuts' })).toBeFocused();
  const resetAll = page.getByRole('button', { name: 'Reset All' });
  await resetAll.click();
  const confirm = page.getByRole('dialog', { name: 'Reset all shortcuts' });
  await expect(confirm.getByRole('button', { name: 'Cancel' })).toBeVisible();
  await expect(confirm.getByRole('button', { name: 'Reset All' })).toBeFocused();
  await page.keyboard.press('Tab');
  await expect(confirm.getByRole('button', { name: 'Cancel' })).toBeFocused();
  await page.keyboard.press('Tab');
  await expect(confirm.getByRole('button', { name: 'Reset All' })).toBeFocused();
  await page.keyboard.press('Escape');
  await expect(confirm).toBeHidden();
  await expect(resetAll).toBeFocused();
  await expect(settings).toBeVisible();

  await page.keyboard.press('Escape');
  await expect(settings).toBeHidden();
  await expect(opener).toBeFocused();

  // A click on the backdrop closes too.
  await opener.click();
  await expect(settings).toBeVisible();
  await page.mouse.click(5, 5);
  await expect(settings).toBeHidden();
  await expect(opener).toBeFocused();
});

test('a rebound palette shortcut replaces the default and its alternative, and conflicts block a save', async ({ page, backend }) => {
  await openApp(page, backend.url);
  await page.locator('[data-affordance="openSettings"]').click();
  await page.getByRole('tab', { name: 'Keyboard Shortcuts' }).click();

  // Ctrl+S for Export collides with Save.
  await page.getByRole('button', { name: 'Rebind Export' }).click();
  await page.keyboard.press('Shift+A');
  await expect(page.getByText('A shortcut must include the Ctrl or Cmd key.')).toBeVisible();
  await page.keyboard.press('Control+s');
  await expect(page.getByText('Conflicts with Save')).toBeVisible();
  const save = page.getByRole('dialog', { name: 'Settings' }).getByRole('button', { name: 'Save', exact: true });
  await expect(save).toBeDisabled();
  await expect(save).toHaveAttribute('title', 'Resolve the conflict first');
  await page.keyboard.press('Control+f');
  await expect(page.getByText('Conflicts with Find in editor')).toBeVisible();
  await page.getByRole('button', { name: 'Cancel', exact: true }).click();

  await page.getByRole('button', { name: 'Rebind Command Palette' }).click();
  await page.keyboard.press('Control+Shift+P');
  await expect(save).toBeEnabled();
  await save.click();
  await expect(page.getByRole('button', { name: 'Rebind Command Palette' })).toContainText('Custom');
  await page.keyboard.press('Escape');

  const palette = page.getByRole('dialog', { name: 'Command Palette' });
  await page.keyboard.press('Control+p');
  await page.keyboard.press('Control+k');
  await expect(palette).toBeHidden();
  await page.keyboard.press('Control+Shift+P');
  await expect(palette).toBeVisible();

  const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('vellumly-settings-v1') ?? '{}'));
  expect(stored['hotkeys.overrides']).toEqual({ commandPalette: { mod: true, shift: true, alt: false, key: 'p' } });
});

test('a corrupt settings value is moved aside and the defaults apply', async ({ page, backend }) => {
  await openApp(page, backend.url);
  await page.evaluate(() => localStorage.setItem('vellumly-settings-v1', '[1,2]'));
  await page.reload();
  await expect(page.locator('[data-workspace-ready="true"]')).toBeVisible();
  expect(await page.evaluate(() => [localStorage.getItem('vellumly-settings-v1'), localStorage.getItem('vellumly-settings-v1-corrupt')])).toEqual([
    null,
    '[1,2]',
  ]);
  await page.keyboard.press('Control+k');
  await expect(page.getByRole('dialog', { name: 'Command Palette' })).toBeVisible();
});

test('the zoom keys step the interface zoom, and the stored zoom is restored at start', async ({ page, backend }) => {
  await openApp(page, backend.url);
  const zoom = () =>
    page.evaluate(() => [localStorage.getItem('vellumly-ui-zoom'), document.documentElement.style.getPropertyValue('zoom')]);
  await page.keyboard.press('Control+=');
  await page.keyboard.press('Control+=');
  await expect.poll(zoom).toEqual(['1.5', '1.5']);
  await page.keyboard.press('Control+-');
  await expect.poll(zoom).toEqual(['1.25', '1.25']);

  await page.evaluate(() => {
    localStorage.setItem('vellumly-ui-zoom', '3.3');
    localStorage.setItem('vellumly-app-zoom', '2');
  });
  await page.reload();
  await expect.poll(zoom).toEqual(['3.3', '3.3']);
  expect(await page.evaluate(() => localStorage.getItem('vellumly-app-zoom'))).toBeNull();
  await page.keyboard.press('Control+='); // the nearest step of 3.3 is 3, so one up is 4
  await expect.poll(zoom).toEqual(['4', '4']);
  await page.keyboard.press('Control+0');
  await expect.poll(zoom).toEqual(['1', '1']);
});

test('a screen whose script fails to load says so, and Try Again loads it', async ({ page, backend }) => {
  // The Settings window's chunk is refused, as a dropped connection would, until the test lets it through.
  let refusing = true;
  await page.route(/\/assets\/SettingsWindow-[^/?]*\.js(\?|$)/, (route) => (refusing ? route.abort('connectionreset') : route.continue()));
  await openApp(page, backend.url);
  await page.locator('[data-affordance="openSettings"]').click();
  const failure = page.getByRole('alert').filter({ hasText: 'Settings could not be loaded.' });
  await expect(failure).toBeVisible();
  await expect(page.getByRole('dialog', { name: 'Settings' })).toBeHidden();
  await shoot(page, 'lazy-failed');
  refusing = false;
  await failure.getByRole('button', { name: 'Try Again' }).click();
  await expect(page.getByRole('dialog', { name: 'Settings' })).toBeVisible();
  await expect(failure).toBeHidden();
});
