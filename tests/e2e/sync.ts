// The sync test bed: the account service stand-in on 127.0.0.1, and back ends that talk to it,
// each with a private D-Bus session and keyring of its own, so two "devices" never share a key.
import { spawn, spawnSync, type ChildProcess } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { expect, type Page } from '@playwright/test';
import { openApp, startBackend, type Backend } from './backend';
import { presetStorage, privateSecretService, stopChild, untilLine } from './ai';

const SERVICE = resolve(__dirname, '..', 'standins', 'fake-sync-service', 'main.mjs');
export const LIBRARY = 'Notes';
export const PASSWORD = 'correct horse battery';

export interface SyncService {
  url: string;
  control: <T = Record<string, unknown>>(path: string, body: unknown) => Promise<T>;
  stop: () => Promise<void>;
}

export async function startSyncService(): Promise<SyncService> {
  const child: ChildProcess = spawn(process.execPath, [SERVICE, '--port', '0'], { stdio: ['pipe', 'pipe', 'inherit'] });
  const [, service, control] = await untilLine(child, /listening (\d+) control (\d+)/, 'fake-sync-service');
  return {
    url: `http://127.0.0.1:${service}`,
    control: async (path, body) => {
      const answer = await fetch(`http://127.0.0.1:${control}${path}`, { method: 'POST', body: JSON.stringify(body) });
      if (!answer.ok) throw new Error(`control ${path}: ${answer.status}`);
      return answer.json();
    },
    stop: async () => {
      child.stdin?.end();
      await stopChild(child);
    },
  };
}

export interface Device extends Backend {
  library: string;
  /** Locks the device's keyring, as a desktop does when its session locks. */
  lockKeyring: () => void;
  /** Ends the back end but keeps its folders and keyring for a restart. */
  halt: () => Promise<void>;
  restart: () => Promise<Device>;
  destroy: () => Promise<void>;
}

/** One device: a back end with its own home, keyring and library folder "Notes". */
export async function startDevice(service: SyncService, root = mkdtempSync(join(tmpdir(), 'vellumly-sync-')), secrets?: Awaited<ReturnType<typeof privateSecretService>>): Promise<Device> {
  const keyring = secrets ?? (await privateSecretService(root));
  const backend = await startBackend({
    root,
    env: { VELLUMLY_SYNC_URL: service.url, DBUS_SESSION_BUS_ADDRESS: keyring.address },
    prepare: (home) => mkdirSync(join(home, LIBRARY), { recursive: true }),
  });
  const device: Device = {
    ...backend,
    library: join(backend.home, LIBRARY),
    lockKeyring: () => {
      const locked = spawnSync(
        'dbus-send',
        ['--session', '--print-reply', '--dest=org.freedesktop.secrets', '/org/freedesktop/secrets', 'org.freedesktop.Secret.Service.Lock', 'array:objpath:/org/freedesktop/secrets/aliases/default'],
        { env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: keyring.address }, encoding: 'utf8', timeout: 10_000 },
      );
      if (locked.status !== 0) throw new Error(`locking the keyring failed: ${locked.stderr}`);
    },
    halt: () => backend.stop(),
    restart: async () => {
      await backend.stop();
      return startDevice(service, root, keyring);
    },
    destroy: async () => {
      await backend.stop();
      await keyring.stop();
      rmSync(root, { recursive: true, force: true });
    },
  };
  return device;
}

/** Opens the page of a device with its library folder in the Explorer. */
export async function openDevice(page: Page, device: Device): Promise<void> {
  await presetStorage(page, { 'vellumly-library': JSON.stringify([device.library]) });
  await openApp(page, device.url);
}

export async function openSyncScreen(page: Page) {
  if (!(await page.getByRole('dialog', { name: 'Settings' }).isVisible())) {
    await page.getByRole('button', { name: 'Settings', exact: true }).click();
  }
  await page.getByRole('navigation', { name: 'Settings Sections' }).getByText('Sync', { exact: true }).click();
  const screen = page.getByRole('region', { name: 'Sync' });
  await expect(screen.getByTestId('sync-status-card')).toBeVisible();
  return screen;
}

export const chip = (page: Page) => page.getByTestId('sync-chip');
/** The chip of a signed-in account that has no folder marked for sync yet. */
export const NO_FOLDERS_CHIP = 'No Folders Marked';

/** Registers an account through the wizard, with the codes the stand-in hands out. */
export async function registerThroughWizard(page: Page, service: SyncService, email: string, shots?: (step: string) => Promise<void>): Promise<string[]> {
  const screen = await openSyncScreen(page);
  await screen.getByRole('button', { name: 'Create Account' }).click();
  const wizard = screen.getByRole('group', { name: 'Create Your Sync Account' });
  await wizard.getByLabel('Email').fill(email);
  await shots?.('wizard-email');
  await wizard.getByRole('button', { name: 'Continue' }).click();
  await expect(wizard.getByRole('heading', { name: 'Check Your Email' })).toBeVisible();
  const { code } = await service.control<{ code: string }>('/mailbox', { email });
  await wizard.getByLabel('Verification Code').fill(code);
  await shots?.('wizard-code');
  await wizard.getByRole('button', { name: 'Verify' }).click();
  await expect(wizard.getByRole('heading', { name: 'Set Your Sync Password' })).toBeVisible();
  await wizard.getByLabel('Password', { exact: true }).fill(PASSWORD);
  await wizard.getByLabel('Confirm Password').fill(PASSWORD);
  await shots?.('wizard-password');
  await wizard.getByRole('button', { name: 'Continue' }).click();
  await expect(wizard.getByRole('img', { name: 'Two-factor authentication QR code' })).toBeVisible({ timeout: 20_000 });
  await shots?.('wizard-authenticator');
  const totp = await service.control<{ code: string }>('/totp', { email });
  await wizard.getByLabel('6-Digit Code').fill(totp.code);
  await wizard.getByRole('button', { name: 'Verify' }).click();
  const list = wizard.getByRole('list', { name: 'Recovery codes' });
  await expect(list).toBeVisible();
  await shots?.('wizard-recovery');
  const codes = await list.getByRole('listitem').allTextContents();
  return codes;
}

/** Signs an existing account in through the sign-in panel. */
export async function signInThroughPanel(page: Page, service: SyncService, email: string, shots?: (step: string) => Promise<void>): Promise<void> {
  const screen = await openSyncScreen(page);
  await screen.getByRole('button', { name: 'Sign In', exact: true }).click();
  const panel = screen.getByRole('group', { name: 'Sign In' });
  await panel.getByLabel('Email').fill(email);
  await panel.getByLabel('Password', { exact: true }).fill(PASSWORD);
  await shots?.('signin-credentials');
  await panel.getByRole('button', { name: 'Continue' }).click();
  await expect(panel.getByRole('heading', { name: 'Enter Your Two-Factor Code' })).toBeVisible({ timeout: 20_000 });
  await expect(chip(page)).toHaveText('Signing In');
  await shots?.('signin-totp');
  const totp = await service.control<{ code: string }>('/totp', { email });
  await panel.getByLabel('6-Digit Code').fill(totp.code);
  await panel.getByRole('button', { name: 'Verify' }).click();
  await expect(chip(page)).toHaveText(NO_FOLDERS_CHIP, { timeout: 20_000 });
}
