import { writeFileSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { expect, openApp, startBackend, test } from './backend';
import { backendQuiet, tryInPage } from './pages';

// Runs invoke inside the page; answers {ok} or {error}.
const call = tryInPage;

// The smallest valid PNG: one transparent pixel.
const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=',
  'base64',
);

test('the page is served from the executable under the release policy and shows the back end answers', async ({ page, backend }) => {
  const policies: string[] = [];
  page.on('response', (r) => {
    if (r.url() === `${backend.origin}/`) policies.push(r.headers()['content-security-policy'] ?? '');
  });
  await openApp(page, backend.url);
  // The token leaves the address bar after the first load.
  expect(page.url()).toBe(`${backend.origin}/`);
  expect(policies.at(-1)).toContain("script-src 'self' 'wasm-unsafe-eval' 'sha256-");
  expect(policies.at(-1)).toContain("frame-ancestors 'none'");
  const specs = (await call(page, 'system_specs')).ok as { os: string; arch: string; cpu_cores: number };
  expect(`${specs.os} ${specs.arch}`).toBe('linux x86_64');
  expect(specs.cpu_cores).toBeGreaterThan(0);
  expect(await call(page, 'get_opened_file')).toEqual({ ok: null });
});

test('the file named on the command line is handed to the page once', async ({ page }) => {
  const backend = await startBackend({
    prepare: (home) => {
      mkdirSync(join(home, 'Notes'), { recursive: true });
      writeFileSync(join(home, 'Notes', 'first.md'), '# first');
      writeFileSync(join(home, 'Notes', 'second.md'), '# second');
    },
    args: (home) => ['-v', join(home, 'missing.md'), join(home, 'Notes'), join(home, 'Notes', 'first.md'), join(home, 'Notes', 'second.md')],
  });
  try {
    await openApp(page, backend.url);
    // The page takes the file once and opens it in a tab.
    await expect(page.getByRole('tab', { name: /first\.md/ })).toBeVisible();
    expect(await call(page, 'get_opened_file')).toEqual({ ok: null });
  } finally {
    await page.context().close();
    await backend.stop();
  }
});

test('commands round-trip and fail with the exact texts', async ({ page, backend }) => {
  await openApp(page, backend.url);
  const specs = (await call(page, 'system_specs')).ok as Record<string, unknown>;
  expect(Object.keys(specs)).toEqual(['total_ram_gb', 'cpu_cores', 'os', 'arch']);
  expect(await call(page, 'is_debug_build')).toEqual({ ok: true });
  for (const name of ['READ_DIR', 'read_dir ', 'read_di', '']) {
    expect(await call(page, name)).toEqual({ error: `Command ${name} not found` });
  }
  expect(await call(page, 'open_external')).toEqual({
    error: 'invalid args `url` for command `open_external`: command open_external missing required key url',
  });
  expect(await call(page, 'open_external', { url: 42 })).toEqual({
    error: 'invalid args `url` for command `open_external`: invalid type: integer `42`, expected a string',
  });
  expect(await call(page, 'open_external', { url: 'ftp://example.org', unused: true })).toEqual({
    error: 'only http(s) links can be opened',
  });
  expect(await call(page, 'plugin:sql|close', { db: 'sqlite:chat_history.db' })).toEqual({
    error: 'Command plugin:sql|close not allowed by ACL',
  });
  expect(await call(page, 'plugin:app|version')).toEqual({ ok: '1.0.9' });
});

test('binary replies arrive as bytes', async ({ page, backend }) => {
  await openApp(page, backend.url);
  const result = await page.evaluate(async () => {
    const bytes = (await window.vellumlyBridge.invoke('plugin:vellumly-test|blob', { size: 5 })) as Uint8Array;
    return { isBytes: bytes instanceof Uint8Array, values: Array.from(bytes) };
  });
  expect(result).toEqual({ isBytes: true, values: [0x5a, 0x5a, 0x5a, 0x5a, 0x5a] });
});

test('channel messages sent out of order are delivered in order, then the channel ends', async ({ page, backend }) => {
  await openApp(page, backend.url);
  await page.evaluate(async () => {
    const got: unknown[] = [];
    (window as unknown as { got: unknown[] }).got = got;
    const { Channel, invoke } = window.vellumlyBridge;
    const channel = new Channel((m) => got.push(m));
    await invoke('plugin:vellumly-test|channel', { channel, messages: ['zero', 'one', 'two'], order: [2, 0, 1] });
    const late = new Channel((m) => got.push(`late ${String(m)}`));
    // The end marker overtakes the last message: the message still comes through.
    await invoke('plugin:vellumly-test|channel', { channel: late, messages: ['a', 'b'], order: [0] });
    await invoke('plugin:vellumly-test|channel', { channel: late, messages: ['x', 'b'], order: [1] });
  });
  // Whatever the back end sent before now has arrived; nothing after the end may show.
  await backendQuiet(page);
  expect(await page.evaluate(() => (window as unknown as { got: unknown[] }).got)).toEqual(['zero', 'one', 'two', 'late a', 'late b']);
});

test('events reach listeners until they unlisten', async ({ page, backend }) => {
  await openApp(page, backend.url);
  const got = () => page.evaluate(() => (window as unknown as { got: unknown[] }).got);
  await page.evaluate(async () => {
    const got: unknown[] = [];
    (window as unknown as { got: unknown[] }).got = got;
    const { listenEvent, invoke } = window.vellumlyBridge;
    (window as unknown as { off: () => void }).off = await listenEvent('workspace-changed', (e) => got.push(e.payload));
    await invoke('plugin:vellumly-test|emit', { event: 'workspace-changed', payload: { n: 1 } });
    await invoke('plugin:vellumly-test|emit', { event: 'other-event', payload: 2 });
  });
  await backendQuiet(page);
  expect(await got()).toEqual([{ n: 1 }]);
  await page.evaluate(async () => {
    (window as unknown as { off: () => void }).off();
    await window.vellumlyBridge.invoke('plugin:vellumly-test|emit', { event: 'workspace-changed', payload: { n: 3 } });
  });
  await backendQuiet(page);
  expect(await got()).toEqual([{ n: 1 }]);
});

test('local files load from the home folder only', async ({ page }) => {
  const backend = await startBackend({
    prepare: (home) => {
      mkdirSync(join(home, 'Notes'), { recursive: true });
      writeFileSync(join(home, 'Notes', 'pic.png'), PNG);
      mkdirSync(join(home, '.secret'), { recursive: true });
      writeFileSync(join(home, '.secret', 'pic.png'), PNG);
    },
  });
  try {
    writeFileSync(join(backend.root, 'outside.png'), PNG);
    mkdirSync(backend.dataDir, { recursive: true });
    writeFileSync(join(backend.dataDir, 'pic.png'), PNG);
    await openApp(page, backend.url);
    const load = (path: string) =>
      page.evaluate(async (p) => {
        const img = new Image();
        img.src = window.vellumlyBridge.assetUrl(p);
        const loaded = await new Promise<boolean>((r) => {
          img.onload = () => r(true);
          img.onerror = () => r(false);
        });
        const status = (await fetch(window.vellumlyBridge.assetUrl(p))).status;
        return { loaded, status };
      }, path);
    expect(await load(join(backend.home, 'Notes', 'pic.png'))).toEqual({ loaded: true, status: 200 });
    expect(await load(join(backend.root, 'outside.png'))).toEqual({ loaded: false, status: 403 });
    expect(await load(join(backend.home, '.secret', 'pic.png'))).toEqual({ loaded: false, status: 403 });
    expect(await load(join(backend.dataDir, 'pic.png'))).toEqual({ loaded: false, status: 403 });
    expect(await load(join(backend.home, 'Notes', '..', '..', 'outside.png'))).toEqual({ loaded: false, status: 403 });
  } finally {
    await page.context().close();
    await backend.stop();
  }
});

test('a newer page takes over and the older one is told', async ({ context, backend }) => {
  const first = await context.newPage();
  await openApp(first, backend.url);
  const second = await context.newPage();
  await openApp(second, `${backend.origin}/`);
  await expect(first.getByTestId('replaced')).toBeVisible();
  await expect(second.getByTestId('replaced')).toHaveCount(0);
  expect(await call(second, 'is_debug_build')).toEqual({ ok: true });
  const stale = await call(first, 'is_debug_build');
  expect(String(stale.error)).toContain('replaced by a newer one');
});

test('a page without the launch token is refused', async ({ page, backend }) => {
  const response = await page.goto(`${backend.origin}/`);
  expect(response?.status()).toBe(403);
  const wrong = await page.goto(`${backend.origin}/?token=${'0'.repeat(64)}`);
  expect(wrong?.status()).toBe(403);
});
