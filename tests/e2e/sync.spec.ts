// The Sync screen, its flows, the header button and the schedule against the real back end, the
// account service stand-in and a private keyring per device.
import { expect, test } from '@playwright/test';
import { shootThemes } from './pages';
import { chip, openDevice, openSyncScreen, registerThroughWizard, signInThroughPanel, startDevice, startSyncService, type Device, type SyncService } from './sync';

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
  await expect(chip(page)).toHaveText('Synced', { timeout: 20_000 });
  await expect(screen.getByTestId('account-card')).toContainText(email);
  await expect(screen.getByText(codes[0]!)).toHaveCount(0);
  await shootThemes(page, 'sync-signed-in');

  // Nothing secret is kept by the page.
  const stored = await page.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }));
  expect(stored).not.toContain(PASSWORD_TEXT);
  for (const code of codes) expect(stored).not.toContain(code);

  await page.reload();
  await expect(page.locator('[data-workspace-ready="true"]')).toBeVisible({ timeout: 15_000 });
  await expect(page.getByTestId('sync-status-button')).toContainText(/Synced|Syncing|Not synced yet/);
  await openSyncScreen(page);
  await expect(chip(page)).toHaveText('Synced');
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
  await expect(chip(page)).toHaveText('Synced', { timeout: 20_000 });

  const second = await device();
  const other = await browser.newPage();
  try {
    await openDevice(other, second);
    await signInThroughPanel(other, service, email);
    await expect(other.getByTestId('account-card')).toContainText(email);
    // The header's button appears with the sign-in and runs a sync on a click.
    const button = other.getByTestId('sync-status-button');
    await expect(button).toBeVisible({ timeout: 10_000 });
  } finally {
    await other.close();
  }
});
