// Starts the real back end (`vellumly --serve`) with its own temporary HOME and XDG folders.
import { spawn, type ChildProcess } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { test as base } from '@playwright/test';

export const binary = resolve(process.env.VELLUMLY_BIN ?? join(__dirname, '..', '..', 'build', 'test', 'vellumly'));

// How long the back end may take to print its address.
export const START_TIMEOUT_MS = 15_000;

export interface Backend {
  url: string; // the launch address with the token
  origin: string;
  token: string;
  root: string; // temporary folder holding home
  home: string;
  dataDir: string;
  stderr: () => string;
  stop: () => Promise<void>;
}

export interface StartOptions {
  prepare?: (home: string) => void; // makes files before the back end starts
  args?: (home: string) => string[]; // further command-line arguments
  port?: number; // a fixed port keeps the page's origin (and its local storage) across starts
}

export async function startBackend(options: StartOptions = {}): Promise<Backend> {
  const root = mkdtempSync(join(tmpdir(), 'vellumly-e2e-'));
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
    token: parsed.searchParams.get('token') ?? '',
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
      rmSync(root, { recursive: true, force: true });
    },
  };
}

export const test = base.extend<{ backend: Backend }>({
  backend: async ({ context }, use) => {
    const backend = await startBackend();
    await use(backend);
    // Close the browser's connections first, so the back end can end at once.
    await context.close();
    await backend.stop();
  },
});

export { expect } from '@playwright/test';
