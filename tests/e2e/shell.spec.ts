// The program itself, against the real back end: updates through the update host's stand-in
// (signed with Debian's minisign), the About box, and the problem report through the feedback
// service's stand-in.
import { spawn, spawnSync, type ChildProcess } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import type { Page } from '@playwright/test';
import { binary, expect, openApp, startBackend, START_TIMEOUT_MS, test, type Backend } from './backend';
import { shootThemes } from './pages';

const tools = dirname(binary);

async function untilListening(child: ChildProcess, what: string): Promise<number> {
  return new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`${what} did not start:\n${out}`)), START_TIMEOUT_MS);
    child.stdout?.on('data', (d) => {
      out += d.toString();
      const m = out.match(/listening (\d+)/);
      if (m) {
        clearTimeout(timer);
        resolve(Number(m[1]));
      }
    });
    child.on('exit', (code) => reject(new Error(`${what} exited with ${code}:\n${out}`)));
  });
}

async function stopChild(child: ChildProcess | null) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((r) => child.once('exit', r));
  child.kill('SIGTERM');
  await exited;
}

function run(cmd: string, args: string[], cwd?: string) {
  const r = spawnSync(cmd, args, { cwd, stdio: ['ignore', 'pipe', 'pipe'] });
  if (r.status !== 0) throw new Error(`${cmd} ${args.join(' ')} failed: ${r.stderr?.toString()}`);
}

interface UpdateBed {
  backend: Backend;
  install: string;
  requests: () => string[];
  stop: () => Promise<void>;
}

// A signed release package, the update host serving it in `mode`, and the back end pointed at
// both with its install folder in the test's own folder.
async function withUpdateHost(mode: string, version = '1.1.0', signed = true): Promise<UpdateBed> {
  const work = mkdtempSync(join(tmpdir(), 'vellumly-update-'));
  const release = join(work, 'release');
  mkdirSync(join(release, 'resources'), { recursive: true });
  writeFileSync(join(release, 'vellumly'), 'the new program\n', { mode: 0o755 });
  writeFileSync(join(release, 'resources', 'engine-catalog.json'), '{}\n');
  const pkg = join(work, 'vellumly.tar.gz');
  run('tar', ['-czf', pkg, '-C', release, 'vellumly', 'resources']);
  run('minisign', ['-G', '-W', '-f', '-p', join(work, 'key.pub'), '-s', join(work, 'key.sec')]);
  run('minisign', ['-S', '-s', join(work, 'key.sec'), '-m', pkg, '-x', `${pkg}.minisig`, '-t', `release ${version}`]);
  const install = join(work, 'opt', 'vellumly');
  mkdirSync(install, { recursive: true });
  writeFileSync(join(install, 'vellumly'), 'the old program\n');
  const log = join(work, 'requests.log');
  const host = spawn(
    join(tools, 'fake-update-host'),
    ['--package', pkg, '--signature', `${pkg}.minisig`, '--version', version, '--mode', mode, '--log', log],
    { stdio: ['ignore', 'pipe', 'inherit'] },
  );
  const port = await untilListening(host, 'fake-update-host');
  const backend = await startBackend({
    env: {
      VELLUMLY_UPDATE_ENDPOINT: `http://127.0.0.1:${port}/desktop/latest.json?target={{target}}&arch={{arch}}&current={{current_version}}`,
      VELLUMLY_UPDATE_PUBKEY: signed ? readFileSync(join(work, 'key.pub')).toString('base64') : '',
      VELLUMLY_UPDATE_INSTALL_DIR: install,
    },
  });
  return {
    backend,
    install,
    requests: () => (existsSync(log) ? readFileSync(log, 'utf8').split('\n').filter(Boolean) : []),
    stop: async () => {
      await backend.stop();
      await stopChild(host);
      rmSync(work, { recursive: true, force: true });
    },
  };
}

async function setTheme(page: Page, id: string, mode: 'light' | 'dark') {
  await page.evaluate(
    ([t, m]) => {
      document.documentElement.setAttribute('data-theme', t!);
      document.documentElement.setAttribute('data-mode', m!);
    },
    [id, mode],
  );
}


const settingsDialog = (page: Page) => page.getByRole('dialog', { name: 'Settings' });
async function openSettings(page: Page) {
  await page.getByRole('button', { name: 'Settings', exact: true }).click();
  await expect(settingsDialog(page)).toBeVisible();
}

test('a build without a signing key asks no host and says so in Settings', async ({ page, backend }) => {
  await openApp(page, backend.url);
  await openSettings(page);
  const row = settingsDialog(page).getByTestId('update-row');
  await expect(row).toContainText('Vellumly 1.0.9');
  await expect(row).toContainText('Could not check: Updates are not available for this build of Vellumly.');
  await expect(page.getByTestId('update-banner')).toHaveCount(0);
  await shootThemes(page, 'settings-update-row-no-key');
});

test('no update: "You are up to date.", no banner, and two quick presses ask the host once', async ({ page }) => {
  const bed = await withUpdateHost('none', '1.0.9');
  try {
    await openApp(page, bed.backend.url);
    await openSettings(page);
    const row = settingsDialog(page).getByTestId('update-row');
    await expect(row).toContainText('You are up to date.');
    expect(bed.requests()).toHaveLength(1);
    expect(bed.requests()[0]).toBe('GET /desktop/latest.json?arch=x86_64&current=1.0.9&target=linux');
    // Both presses land before the first check can answer.
    await row.getByRole('button', { name: 'Check for Updates' }).evaluate((button: HTMLElement) => {
      button.click();
      button.click();
    });
    await expect(row).toContainText('You are up to date.');
    await expect(row.getByRole('button', { name: 'Check for Updates' })).toBeEnabled();
    expect(bed.requests()).toHaveLength(2);
    await expect(page.getByTestId('update-banner')).toHaveCount(0);
  } finally {
    await page.context().close();
    await bed.stop();
  }
});

test('an update downloads, verifies, installs and offers "Restart Now"', async ({ page }) => {
  const bed = await withUpdateHost('update');
  try {
    await openApp(page, bed.backend.url);
    const banner = page.getByTestId('update-banner');
    await expect(banner).toContainText('Vellumly 1.1.0 is available.');
    await shootThemes(page, 'update-banner');
    await banner.getByRole('button', { name: 'Update Now' }).click();
    await expect(banner).toContainText('Update installed - restart Vellumly to finish.');
    await expect(banner.getByRole('button', { name: 'Restart Now' })).toBeVisible();
    await shootThemes(page, 'update-banner-ready');
    expect(readFileSync(join(bed.install, 'vellumly'), 'utf8')).toBe('the new program\n');
    expect(readdirSync(dirname(bed.install))).toEqual(['vellumly']);
    await openSettings(page);
    await expect(settingsDialog(page).getByRole('button', { name: 'Restart to Update' })).toBeVisible();
    await shootThemes(page, 'settings-update-row-ready');
  } finally {
    await page.context().close();
    await bed.stop();
  }
});

test('a package that fails its signature keeps the installed copy and says why in the banner', async ({ page }) => {
  const bed = await withUpdateHost('bad-signature');
  try {
    await openApp(page, bed.backend.url);
    const banner = page.getByTestId('update-banner');
    await banner.getByRole('button', { name: 'Update Now' }).click();
    await expect(banner).toContainText("Download failed: The update's signature does not match its contents.");
    await expect(banner.getByRole('button', { name: 'Update Now' })).toBeEnabled();
    expect(readFileSync(join(bed.install, 'vellumly'), 'utf8')).toBe('the old program\n');
    expect(readdirSync(dirname(bed.install))).toEqual(['vellumly']);
    await banner.getByRole('button', { name: 'Dismiss update notice' }).click();
    await expect(banner).toHaveCount(0);
  } finally {
    await page.context().close();
    await bed.stop();
  }
});

test('the About box opens from the brand button and its shortcut, and closes with Escape', async ({ page, backend }) => {
  await openApp(page, backend.url);
  await page.getByRole('button', { name: 'About Vellumly' }).click();
  const about = page.getByRole('dialog', { name: 'About' });
  await expect(about).toContainText('The Private AI Knowledge Workspace (v1.0.9)');
  await expect(about).toContainText('Voice typing uses the NVIDIA Parakeet TDT 0.6B v3 speech model, licensed under CC-BY-4.0.');
  await shootThemes(page, 'about');
  await page.keyboard.press('Escape');
  await expect(about).toHaveCount(0);
  await page.keyboard.press('Control+Shift+A');
  await expect(about).toBeVisible();
  await about.getByRole('button', { name: 'Close' }).click();
  await expect(about).toHaveCount(0);
});

test.describe('the problem report', () => {
  test.setTimeout(240_000);
  test('keeps Send disabled for blanks, shows the real diagnostics and ends with the reference', async ({ page }) => {
    const work = mkdtempSync(join(tmpdir(), 'vellumly-report-'));
    const log = join(work, 'received.log');
    const service = spawn(join(tools, 'fake-feedback-service'), ['--status', '202', '--body', '{"id":"VR-2042"}', '--log', log], {
      stdio: ['ignore', 'pipe', 'inherit'],
    });
    const port = await untilListening(service, 'fake-feedback-service');
    const backend = await startBackend({ env: { VELLUMLY_FEEDBACK_URL: `http://127.0.0.1:${port}` } });
    try {
      await openApp(page, backend.url);
      await page.evaluate(() => window.dispatchEvent(new Event('vellumly:open-report')));
      const dialog = page.getByRole('dialog', { name: 'Report a Problem' });
      await expect(dialog.getByLabel('Diagnostics that will be sent')).toContainText('Vellumly diagnostics (no notes, no file names, no prompts)');
      await expect(dialog.getByLabel('Diagnostics that will be sent')).toContainText('os: linux x86_64');
      const send = dialog.getByRole('button', { name: 'Send Report' });
      await expect(send).toBeDisabled();
      await dialog.getByLabel('Describe the problem you ran into').fill('   \n  ');
      await expect(send).toBeDisabled();
      await dialog.getByLabel('Describe the problem you ran into').fill('  The export hung.  ');
      await expect(send).toBeEnabled();
      await shootThemes(page, 'report-dialog');
      await send.click();
      await expect(dialog.getByTestId('report-thanks')).toContainText(
        'Thank you. Your report was received. If you write to us about it, quote this reference: VR-2042',
        { timeout: 200_000 },
      );
      await shootThemes(page, 'report-thanks');
      const body = JSON.parse(readFileSync(log, 'utf8').split('\t')[1]!);
      expect(body.message).toBe('The export hung.');
      await dialog.getByRole('button', { name: 'Done' }).click();
      await expect(dialog).toHaveCount(0);
    } finally {
      await page.context().close();
      await backend.stop();
      await stopChild(service);
      rmSync(work, { recursive: true, force: true });
    }
  });

  test('"Email Instead" hands a mailto link to the page, since the back end opens only web links', async ({ page, backend }) => {
    await openApp(page, backend.url);
    // The page's navigation is watched instead of followed.
    await page.evaluate(() => {
      (window as unknown as { openedMail: string[] }).openedMail = [];
    });
    await page.route('mailto:*', (route) => route.abort());
    await page.evaluate(() => window.dispatchEvent(new Event('vellumly:open-report')));
    const dialog = page.getByRole('dialog', { name: 'Report a Problem' });
    await dialog.getByLabel('Describe the problem you ran into').fill('It broke & then?');
    const request = page.waitForEvent('request', (r) => r.url().startsWith('mailto:'));
    await dialog.getByRole('button', { name: 'Email Instead' }).click();
    const url = (await request).url();
    expect(url.startsWith('mailto:support@vellumly.app?subject=Vellumly%20problem%20report&body=It%20broke%20%26%20then%3F%0A%0A')).toBe(true);
    await expect(dialog).toBeVisible();
  });
});

test('Help: the search narrows the topics, Troubleshooting opens the report, and the guides render in a frame', async ({ page, backend }, info) => {
  await openApp(page, backend.url);
  await page.getByRole('tablist', { name: 'Open Tabs' }).getByRole('tab', { name: /^Help/ }).click();
  const help = page.getByTestId('help-manual');
  await expect(help.getByRole('heading', { level: 2 })).toHaveText('First launch');
  const nav = help.getByRole('navigation', { name: 'Help topics' });
  const search = help.getByLabel('Search help topics');

  await search.fill('restore caret');
  await expect(nav.getByRole('link')).toHaveText(['Saving and tabs']);
  await expect(help.getByRole('heading', { level: 2 })).toHaveText('Saving and tabs');
  await search.fill('zzz');
  await expect(nav).toContainText('No topics match "zzz".');
  await expect(nav.getByRole('link')).toHaveCount(0);
  await search.fill('');
  await expect(nav.getByRole('link')).toHaveCount(61);

  await nav.getByRole('link', { name: 'Troubleshooting' }).click();
  await help.getByRole('button', { name: 'Report a Problem' }).click();
  const report = page.getByRole('dialog', { name: 'Report a Problem' });
  await expect(report).toBeVisible();
  await page.keyboard.press('Escape');
  await expect(report).toHaveCount(0);

  await nav.getByRole('link', { name: 'Markdown guide' }).click();
  const frame = page.frameLocator('iframe[title="Markdown Guide"]');
  await expect(frame.getByRole('heading', { name: 'Tables' })).toBeVisible();
  const guideColour = (title: string) =>
    page.frameLocator(`iframe[title="${title}"]`).locator('.markdown-body').evaluate((el) => getComputedStyle(el).color);
  // In a dark theme the guide's text is light; each theme is shot once the frame shows it.
  for (const title of ['Markdown Guide', 'Mermaid Guide']) {
    if (title === 'Mermaid Guide') {
      await nav.getByRole('link', { name: 'Mermaid guide' }).click();
      await expect(page.frameLocator('iframe[title="Mermaid Guide"]').locator('svg').first()).toBeVisible();
    }
    for (const [id, mode] of [
      ['light', 'light'],
      ['midnight', 'dark'],
    ] as const) {
      await setTheme(page, id, mode);
      await expect.poll(() => guideColour(title)).toBe(mode === 'dark' ? 'rgb(240, 246, 252)' : 'rgb(31, 35, 40)');
      await page.screenshot({ path: info.outputPath(`help-${title.split(' ')[0]!.toLowerCase()}-${mode}.png`) });
    }
  }
});
