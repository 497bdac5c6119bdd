// Starts the real back end (`vellumly --serve`) with its own temporary HOME and XDG folders.
import { spawn, type ChildProcess } from 'node:child_process';
import { createServer } from 'node:net';
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { expect, test as base, type Page } from '@playwright/test';

export const binary = resolve(process.env.VELLUMLY_BIN ?? join(__dirname, '..', '..', 'build', 'test', 'vellumly'));

// How long the back end may take to print its address.
export const START_TIMEOUT_MS = 15_000;

export interface Backend {
  url: string; // the launch address, the token in its fragment (#token=…)
  origin: string;
  token: string;
  root: string; // temporary folder holding home
  home: string;
  dataDir: string;
  stderr: () => string;
  stop: () => Promise<void>;
}

export interface StartOptions {
  env?: Record<string, string>; // further environment variables
  prepare?: (home: string) => void; // makes files before the back end starts
  args?: (home: string) => string[]; // further command-line arguments
  port?: number; // a fixed port keeps the page's origin (and its local storage) across starts
  root?: string; // an existing folder to use (and keep) instead of a fresh temporary one
}

export async function startBackend(options: StartOptions = {}): Promise<Backend> {
  const root = options.root ?? mkdtempSync(join(tmpdir(), 'vellumly-e2e-'));
  const home = join(root, 'home');
  const dataHome = join(home, '.local', 'share');
  mkdirSync(dataHome, { recursive: true });
  mkdirSync(join(root, 'run'), { recursive: true });
  options.prepare?.(home);
  const args = options.args?.(home) ?? [];
  const child: ChildProcess = spawn(binary, ['--serve', '--port', String(options.port ?? 0), '--test-hooks', ...args], {
    env: {
      ...process.env,
      HOME: home,
      XDG_DATA_HOME: dataHome,
      XDG_RUNTIME_DIR: join(root, 'run'),
      XDG_CONFIG_HOME: join(home, '.config'),
      ASAN_OPTIONS: 'detect_leaks=0',
      ...options.env,
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let err = '';
  child.stderr?.on('data', (d) => (err += d.toString()));
  const url = await new Promise<string>((resolveUrl, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`the back end printed no address:\n${err}`)), START_TIMEOUT_MS);
    child.stdout?.on('data', (d) => {
      out += d.toString();
      const newline = out.indexOf('\n');
      if (newline >= 0) {
        clearTimeout(timer);
        resolveUrl(out.slice(0, newline).trim());
      }
    });
    child.on('exit', (code) => reject(new Error(`the back end exited with ${code}:\n${err}`)));
  });
  const parsed = new URL(url);
  return {
    url,
    origin: parsed.origin,
    token: new URLSearchParams(parsed.hash.slice(1)).get('token') ?? '',
    root,
    home,
    dataDir: join(dataHome, 'com.tolemlabs.vellumly'),
    stderr: () => err,
    stop: async () => {
      if (child.exitCode === null) {
        const exited = new Promise((r) => child.once('exit', r));
        child.kill('SIGTERM');
        await exited;
      }
      if (!options.root) rmSync(root, { recursive: true, force: true });
    },
  };
}

// The setup guide covers the window at a first start; tests see it only when they ask for it.
export const ONBOARDING_COMPLETE_KEY = 'vellumly-onboarding-v3-complete';

export const test = base.extend<{ backend: Backend; onboarding: boolean }>({
  onboarding: [false, { option: true }],
  context: async ({ context, onboarding }, use) => {
    if (!onboarding) {
      await context.addInitScript((key) => {
        try {
          if (localStorage.getItem(key) === null) localStorage.setItem(key, 'true');
        } catch {
          // Pages without storage (about:blank) have no guide either.
        }
      }, ONBOARDING_COMPLETE_KEY);
    }
    await use(context);
  },
  backend: async ({ context }, use) => {
    const backend = await startBackend();
    await use(backend);
    // Close the browser's connections first, so the back end can end at once.
    await context.close();
    await backend.stop();
  },
});

export { expect };

// The page's own delays (splash, debounces), shortened for tests.
export const TEST_TIMINGS = { splashHoldMs: 0, splashFadeMs: 0, workspaceChangedMs: 50, textStatsMs: 0 };

// Opens the page and waits until the workspace has restored its session.
export async function openApp(page: Page, url: string, options: { onboarding?: boolean } = {}): Promise<void> {
  await page.addInitScript((timings) => {
    (window as unknown as { vellumlyTimings: unknown }).vellumlyTimings = timings;
  }, TEST_TIMINGS);
  if (!options.onboarding) {
    await page.addInitScript((key) => {
      try {
        if (localStorage.getItem(key) === null) localStorage.setItem(key, 'true');
      } catch {
        // no storage, no guide
      }
    }, ONBOARDING_COMPLETE_KEY);
  }
  // A launch address that differs from the page's only in its fragment would not load the
  // page again: start from a blank page.
  if (page.url() !== 'about:blank') await page.goto('about:blank');
  await page.goto(url);
  await page.waitForFunction(() => (window as unknown as { vellumlyBridge?: unknown }).vellumlyBridge !== undefined);
  // Readiness includes the first index scan, which a file handed over at start now runs beside:
  // on a loaded machine that takes longer than one expectation's default wait.
  await expect(page.locator('[data-workspace-ready="true"]')).toBeVisible({ timeout: START_TIMEOUT_MS });
}

// A port nobody listens on now, for tests that restart the back end on the same origin.
export function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const address = server.address();
      const port = typeof address === 'object' && address ? address.port : 0;
      server.close(() => resolve(port));
    });
  });
}
