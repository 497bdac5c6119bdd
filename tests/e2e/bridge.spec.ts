import { writeFileSync, mkdirSync } from 'node:fs';
import { createServer } from 'node:http';
import type { AddressInfo } from 'node:net';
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
    args: (home) => [join(home, 'missing.md'), join(home, 'Notes'), join(home, 'Notes', 'first.md'), join(home, 'Notes', 'second.md')],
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
  await openApp(second, backend.url);
  await expect(first.getByTestId('replaced')).toBeVisible();
  await expect(second.getByTestId('replaced')).toHaveCount(0);
  expect(await call(second, 'is_debug_build')).toEqual({ ok: true });
  const stale = await call(first, 'is_debug_build');
  expect(String(stale.error)).toContain('replaced by a newer one');
});

test('a page without the launch token is told how to open Vellumly, and nothing else answers it', async ({ page, backend }) => {
  for (const address of [`${backend.origin}/`, `${backend.origin}/#token=${'0'.repeat(64)}`]) {
    await page.goto('about:blank');
    const response = await page.goto(address);
    expect(response?.status()).toBe(200);
    await expect(page.getByTestId('door-refused')).toHaveText('Open the address that Vellumly printed when it started.');
    expect(await page.evaluate(() => 'vellumlyBridge' in window)).toBe(false);
  }
});

test('a reload keeps the page connected without the token in its address', async ({ page, backend }) => {
  await openApp(page, backend.url);
  expect(page.url()).toBe(`${backend.origin}/`);
  await page.reload();
  await page.waitForFunction(() => (window as unknown as { vellumlyBridge?: unknown }).vellumlyBridge !== undefined);
  expect(await call(page, 'plugin:app|version')).toEqual({ ok: '1.0.9' });
});

test('no cookie is ever set, and another loopback server never sees the token', async ({ page, backend }) => {
  const seen: string[] = [];
  const other = createServer((req, res) => {
    seen.push(JSON.stringify({ url: req.url, headers: req.headers }));
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end('<!doctype html><title>other</title><img src="/pixel.png">');
  });
  await new Promise<void>((r) => other.listen(0, '127.0.0.1', () => r()));
  try {
    const port = (other.address() as AddressInfo).port;
    await openApp(page, backend.url);
    expect(await page.context().cookies()).toEqual([]);
    // The page itself leaves for the other server, as a followed link would.
    await page.evaluate((p) => (location.href = `http://127.0.0.1:${p}/from-the-page`), port);
    await page.waitForURL(`http://127.0.0.1:${port}/from-the-page`);
    await expect.poll(() => seen.length).toBeGreaterThanOrEqual(2);
    expect(seen.join('\n')).not.toContain(backend.token);
    expect(seen.join('\n')).not.toContain('cookie');
    expect(await page.context().cookies()).toEqual([]);
  } finally {
    other.close();
  }
});

test('local files need this launch\'s asset key', async ({ page }) => {
  const backend = await startBackend({
    prepare: (home) => {
      mkdirSync(join(home, 'Notes'), { recursive: true });
      writeFileSync(join(home, 'Notes', 'pic.png'), PNG);
    },
  });
  try {
    await openApp(page, backend.url);
    const path = join(backend.home, 'Notes', 'pic.png');
    const statuses = await page.evaluate(async (p) => {
      const encoded = encodeURIComponent(p);
      const good = window.vellumlyBridge.assetUrl(p);
      const key = good.split('/')[2];
      const status = async (url: string) => (await fetch(url)).status;
      return {
        good: await status(good),
        noKey: await status(`/asset/${encoded}`),
        wrongKey: await status(`/asset/${'0'.repeat(key.length)}/${encoded}`),
      };
    }, path);
    expect(statuses).toEqual({ good: 200, noKey: 403, wrongKey: 403 });
  } finally {
    await page.context().close();
    await backend.stop();
  }
});

test('a runaway query from the page is interrupted and later SQL still works', async ({ page }) => {
  const backend = await startBackend({ env: { VELLUMLY_TEST_DOOR_LIMITS: 'sql_ms=500' } });
  try {
    await openApp(page, backend.url);
    const result = await page.evaluate(async () => {
      const { invoke, errorText } = window.vellumlyBridge as unknown as {
        invoke: (n: string, a?: Record<string, unknown>) => Promise<unknown>;
        errorText: (e: unknown) => string;
      };
      const db = 'sqlite:chat_history.db';
      await invoke('plugin:sql|load', { db });
      const runaway = await invoke('plugin:sql|select', {
        db,
        query: 'WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c',
        values: [],
      }).then(() => 'finished', errorText);
      const after = await invoke('plugin:sql|select', { db, query: 'SELECT $1 AS v', values: [7] });
      return { runaway, after };
    });
    expect(result).toEqual({ runaway: 'error returned from database: interrupted', after: [{ v: 7 }] });
  } finally {
    await page.context().close();
    await backend.stop();
  }
});
