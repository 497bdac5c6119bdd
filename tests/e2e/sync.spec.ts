// The Sync screen, its flows, the header button and the schedule against the real back end, the
// account service stand-in and a private keyring per device.
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { expect, test } from '@playwright/test';
import { shootThemes } from './pages';
import { chip, LIBRARY, NO_FOLDERS_CHIP, openDevice, openSyncScreen, registerThroughWizard, signInThroughPanel, startDevice, startSyncService, type Device, type SyncService } from './sync';

test.describe.configure({ timeout: 120_000 });

let service: SyncService;
const devices: Device[] = [];
test.beforeEach(async () => {
  service = await startSyncService();
});
test.afterEach(async ({ context }) => {
  await context.close();
  for (const d of devices.splice(0)) await d.destroy();
  await service.stop();
});
async function device(): Promise<Device> {
  const d = await startDevice(service);
  devices.push(d);
  return d;
}

test('an account made through the wizard shows its recovery codes once and stays signed in after a reload', async ({ page }) => {
  const first = await device();
  await openDevice(page, first);
  const screen = await openSyncScreen(page);
  await expect(chip(page)).toHaveText('Not Set Up');
  await expect(page.getByTestId('sync-status-button')).toHaveCount(0);
  await shootThemes(page, 'sync-signed-out');

  const email = 'wizard@example.com';
  const codes = await registerThroughWizard(page, service, email, (step) => shootThemes(page, step));
  expect(codes).toEqual(await service.control<{ codes: string[] }>('/recovery-codes', { email }).then((a) => a.codes));
  expect(codes.length).toBeGreaterThan(0);
  // The codes stay behind the check box.
  const finish = screen.getByRole('button', { name: 'Turn On Sync' });
  await expect(finish).toBeDisabled();
  await screen.getByLabel('I have saved these recovery codes.').check();
  await finish.click();
  await expect(chip(page)).toHaveText(NO_FOLDERS_CHIP, { timeout: 20_000 });
  await expect(screen.getByTestId('account-card')).toContainText(email);
  await expect(screen.getByText(codes[0]!)).toHaveCount(0);
  await shootThemes(page, 'sync-signed-in');

  // Nothing secret is kept by the page.
  const stored = await page.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }));
  expect(stored).not.toContain(PASSWORD_TEXT);
  for (const code of codes) expect(stored).not.toContain(code);

  await page.reload();
  await expect(page.locator('[data-workspace-ready="true"]')).toBeVisible({ timeout: 15_000 });
  // Signed in with no folder marked: the header says so rather than "Synced".
  await expect(page.getByTestId('sync-status-button')).toContainText(NO_FOLDERS_CHIP);
  await openSyncScreen(page);
  await expect(chip(page)).toHaveText(NO_FOLDERS_CHIP);
  await expect(page.getByRole('region', { name: 'Sync' }).getByText(codes[0]!)).toHaveCount(0);
});

const PASSWORD_TEXT = 'correct horse battery';

test('a second data folder signs in to the same account with its own keyring', async ({ page, browser }) => {
  const first = await device();
  await openDevice(page, first);
  const email = 'two@example.com';
  await registerThroughWizard(page, service, email);
  await page.getByLabel('I have saved these recovery codes.').check();
  await page.getByRole('button', { name: 'Turn On Sync' }).click();
  await expect(chip(page)).toHaveText(NO_FOLDERS_CHIP, { timeout: 20_000 });

  const second = await device();
  const other = await browser.newPage();
  try {
    await openDevice(other, second);
    await signInThroughPanel(other, service, email, (step) => shootThemes(other, step));
    await expect(other.getByTestId('account-card')).toContainText(email);
    // The header's button appears with the sign-in and runs a sync on a click; this device has no
    // folder marked yet, so it says that rather than "Synced".
    await other.keyboard.press('Escape');
    const button = other.getByTestId('sync-status-button');
    await expect(button).toBeVisible({ timeout: 10_000 });
    await button.click();
    await expect(button).toHaveText(new RegExp(NO_FOLDERS_CHIP), { timeout: 20_000 });
    await expect(button).toHaveAttribute('title', 'Sync now');
    await shootThemes(other, 'sync-header');
  } finally {
    await other.close();
  }
});

async function registered(page: import('@playwright/test').Page, d: Device, email: string): Promise<string[]> {
  await openDevice(page, d);
  const codes = await registerThroughWizard(page, service, email);
  await page.getByLabel('I have saved these recovery codes.').check();
  await page.getByRole('button', { name: 'Turn On Sync' }).click();
  await expect(chip(page)).toHaveText(NO_FOLDERS_CHIP, { timeout: 20_000 });
  return codes;
}

test('a locked keyring shows only the Unlock panel, and Retry reads the status again', async ({ page }) => {
  const first = await device();
  await registered(page, first, 'locked@example.com');
  first.lockKeyring();
  const again = await first.restart();
  devices.push(again);
  await openDevice(page, again);
  const screen = await openSyncScreen(page);
  await expect(chip(page)).toHaveText('Locked');
  const panel = screen.getByRole('group', { name: 'Unlock Required' });
  await expect(panel).toBeVisible();
  // No action of the status card while locked, and no header button.
  await expect(screen.getByTestId('sync-status-card').getByRole('button')).toHaveCount(0);
  await expect(page.getByTestId('sync-status-button')).toHaveCount(0);
  await shootThemes(page, 'sync-locked');
  await panel.getByRole('button', { name: 'Retry' }).click();
  await expect(panel.getByRole('alert')).toHaveText('Still locked. Unlock your OS keyring or keychain, then retry.');
  await expect(chip(page)).toHaveText('Locked');
});

test('an account reset shows its countdown and turns to "No active reset" when it is cancelled elsewhere', async ({ page, browser }) => {
  const first = await device();
  const email = 'reset@example.com';
  const codes = await registered(page, first, email);

  const second = await device();
  const other = await browser.newPage();
  try {
    await openDevice(other, second);
    // The page polls the reset often here, so the cancellation shows at once.
    await other.evaluate(() => Object.assign((window as unknown as { vellumlyTimings: Record<string, number> }).vellumlyTimings, { syncResetPollMs: 300 }));
    const screen = await openSyncScreen(other);
    await screen.getByRole('button', { name: 'Sign In', exact: true }).click();
    await screen.getByRole('button', { name: "Can't sign in? Reset your account" }).click();
    const card = screen.getByRole('group', { name: 'Reset your account' });
    await card.getByLabel('Email', { exact: true }).fill(email);
    await card.getByLabel('Recovery code', { exact: true }).first().fill('not-a-code');
    await card.getByRole('button', { name: 'Start Reset' }).click();
    await expect(card.getByRole('alert')).toHaveText('Something went wrong. Try again.');
    await card.getByLabel('Recovery code', { exact: true }).first().fill(codes[0]!);
    await card.getByRole('button', { name: 'Start Reset' }).click();
    await expect(card.getByRole('heading', { name: 'Reset in progress' })).toBeVisible();
    await expect(card.getByTestId('reset-countdown')).toContainText(/about \d+ days?, \d+ hours? from now/);
    await shootThemes(other, 'sync-reset-pending');
    const resetId = await card.getByLabel('Reset code', { exact: true }).inputValue();
    await service.control('/reset-status', { reset_id: resetId, status: 'cancelled' });
    await expect(card.getByRole('heading', { name: 'No active reset' })).toBeVisible();
    await shootThemes(other, 'sync-reset-none');
  } finally {
    await other.close();
  }
});

test('the Explorer marks a library folder for sync, shows its badge and unmarks it', async ({ page }) => {
  const first = await device();
  mkdirSync(join(first.library, 'Inner'), { recursive: true });
  await openDevice(page, first);
  const root = page.locator(`[data-testid="library-root"][data-path="${first.library}"]`);
  const header = root.getByRole('group', { name: `${LIBRARY} library folder` });
  // Signed out, adding is offered but greyed with the way to sign in.
  await header.click({ button: 'right' });
  await expect(page.getByRole('menuitem', { name: /^Add to Sync/ })).toBeDisabled();
  await expect(page.getByRole('menuitem', { name: /^Add to Sync/ })).toContainText('Sign in to sync (Settings > Sync)');
  await page.keyboard.press('Escape');

  await registered(page, first, 'explorer@example.com');
  await page.keyboard.press('Escape');
  // The menu is built when it opens: wait until the window knows the account is signed in.
  await expect(page.getByTestId('sync-status-button')).toBeVisible({ timeout: 15_000 });
  await header.click({ button: 'right' });
  await page.getByRole('menuitem', { name: /^Add to Sync/ }).click();
  await expect(header.getByText('Synced', { exact: true })).toBeVisible({ timeout: 15_000 });
  await expect(header).toHaveAttribute('title', `${first.library}\n\nThis folder syncs to your account. Right-click for folder actions.`);
  await shootThemes(page, 'explorer-synced');

  // A folder inside it syncs through it.
  await root.getByRole('treeitem').filter({ hasText: 'Inner' }).click({ button: 'right' });
  await expect(page.getByRole('menuitem', { name: 'Synced via parent folder' })).toBeDisabled();
  await page.keyboard.press('Escape');

  const screen = await openSyncScreen(page);
  await expect(screen.getByTestId('synced-root')).toHaveAttribute('data-path', first.library);
  await shootThemes(page, 'sync-folders');
  await page.keyboard.press('Escape');

  await header.click({ button: 'right' });
  await page.getByRole('menuitem', { name: 'Remove from Sync' }).click();
  await expect(page.getByText(`Stop syncing "${LIBRARY}"? Local files stay on this device.`)).toBeVisible();
  await page.getByRole('button', { name: 'Stop Syncing', exact: true }).click();
  await expect(header.getByText('Synced', { exact: true })).toHaveCount(0, { timeout: 15_000 });
  expect(existsSync(first.library)).toBe(true);
});

test('the Sync screen adds the workspace folder, pauses it, and revoking this device asks for a new sign-in', async ({ page }) => {
  const first = await device();
  const email = 'devices@example.com';
  await registered(page, first, email);
  const screen = page.getByRole('region', { name: 'Sync' });
  const folders = screen.getByTestId('synced-folders');
  await expect(folders.getByText('No Folders Marked Yet')).toBeVisible();
  await folders.getByRole('button', { name: `Use "${LIBRARY}" (Your Workspace Folder)` }).click();
  await expect(folders.getByRole('heading', { name: 'Add This Folder To Sync' })).toBeVisible();
  await folders.getByRole('button', { name: 'Add Folder', exact: true }).click();
  const row = folders.getByTestId('synced-root');
  await expect(row).toContainText(LIBRARY);
  // With a folder marked the card no longer says there is none.
  await expect(chip(page)).toHaveText('Synced');
  await expect(screen.getByTestId('sync-status-card')).not.toContainText('Nothing syncs until you mark a folder below.');
  await row.getByRole('switch', { name: `Pause syncing ${LIBRARY} on this device` }).click();
  await expect(row.getByText('Paused')).toBeVisible();
  await expect(row.getByRole('switch', { name: `Resume syncing ${LIBRARY} on this device` })).not.toBeChecked();

  const devicesCard = screen.getByTestId('devices-card');
  const own = devicesCard.getByTestId('device-row');
  await expect(own).toHaveCount(1);
  await expect(own).toContainText('This device');
  await shootThemes(page, 'sync-devices');
  await own.getByRole('button', { name: 'Sign Out This Device' }).click();
  const confirmButton = own.getByRole('button', { name: 'Confirm' });
  await own.getByLabel('Enter your two-factor code to confirm.').fill('12345');
  await expect(confirmButton).toBeDisabled();
  const { code } = await service.control<{ code: string }>('/totp', { email });
  await own.getByLabel('Enter your two-factor code to confirm.').fill(code);
  await confirmButton.click();
  await expect(chip(page)).toHaveText('Sign In Needed', { timeout: 15_000 });
  await expect(screen.getByRole('button', { name: 'Forget this account on this device' })).toBeVisible();
  await shootThemes(page, 'sync-session-expired');
});

test('a run that could not take a file says which and why on the Sync screen and in the header', async ({ page }) => {
  const first = await device();
  await registered(page, first, 'warnings@example.com');
  const screen = page.getByRole('region', { name: 'Sync' });
  const folders = screen.getByTestId('synced-folders');
  await folders.getByRole('button', { name: `Use "${LIBRARY}" (Your Workspace Folder)` }).click();
  await folders.getByRole('button', { name: 'Add Folder', exact: true }).click();
  await expect(folders.getByTestId('synced-root')).toContainText(LIBRARY);
  // A name every other device would read as a folder and a file: reported, never sent.
  writeFileSync(join(first.library, 'draft\\v2.md'), 'kept here\n');
  writeFileSync(join(first.library, 'plain.md'), 'sent\n');
  await screen.getByRole('button', { name: 'Sync Now' }).click();
  const warnings = screen.getByTestId('sync-warnings');
  await expect(warnings).toBeVisible({ timeout: 30_000 });
  await expect(warnings.getByRole('listitem')).toHaveText([
    `'draft\\v2.md' has a name other devices cannot use; not synced`,
  ]);
  await expect(warnings).toContainText('1 warning from the last sync');
  await expect(screen.getByTestId('sync-outcome')).toContainText('uploaded');
  await expect(page.getByTestId('sync-status-button')).toContainText(/Synced .*, 1 warning/);
  await shootThemes(page, 'sync-warnings');
});
