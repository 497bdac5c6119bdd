// Starts the program as a browser door over a given HOME and resolves with the address it prints
// on its first line; and what the page benchmarks share.
import { spawn, spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

export function serveVellumly(binary, home, extraArgs = []) {
  const child = spawn(binary, ['--serve', '--port', '0', ...extraArgs], {
    env: { ...process.env, HOME: home, XDG_DATA_HOME: join(home, '.local', 'share'), XDG_RUNTIME_DIR: join(home, 'run') },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  return new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const nl = out.indexOf('\n');
      if (nl >= 0) resolve({ url: out.slice(0, nl).trim(), child });
    });
    child.on('exit', (c) => reject(new Error(`vellumly exited with ${c}`)));
  });
}

// ---- Page benchmarks: the repository's folders, Chromium, arguments and bundled page scripts.

// Ends a program started by serveVellumly, waiting for it to exit, and removes its home folder.
export async function stopServed(v, home) {
  const exited = new Promise((r) => v.child.once('exit', r));
  v.child.kill('SIGTERM');
  await exited;
  rmSync(home, { recursive: true, force: true });
}

export const repoRoot = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const requireFront = createRequire(join(repoRoot, 'frontend', 'package.json'));
export const { chromium } = createRequire(join(repoRoot, 'tests', 'e2e', 'package.json'))('playwright-core');

/** The value after `--name` on the command line, or the fallback. */
export function arg(name, fallback) {
  const i = process.argv.indexOf(name);
  return i >= 0 ? process.argv[i + 1] : fallback;
}

/**
 * Bundles one page script with the front end's Vite into a single IIFE and returns its code.
 * Bare imports from `packagesFor` are resolved as the front end resolves them; `svelte` compiles
 * `.svelte` components with the front end's plugin and injects their styles into the page.
 */
export async function bundlePageScript(entry, name, packagesFor = null, { svelte = false } = {}) {
  const { build } = await import(requireFront.resolve('vite'));
  const out = mkdtempSync(join(tmpdir(), 'vellumly-bench-js-'));
  const own = svelte ? [(await import(requireFront.resolve('@sveltejs/vite-plugin-svelte'))).svelte()] : [];
  const plugins = packagesFor
    ? [
        {
          name: 'front-end-packages',
          resolveId(id, importer) {
            if (id.startsWith('.') || id.startsWith('/') || !importer?.startsWith(packagesFor)) return null;
            return this.resolve(id, join(repoRoot, 'frontend', 'src', 'main.ts'), { skipSelf: true });
          },
        },
      ]
    : [];
  plugins.push(...own);
  await build({
    configFile: false,
    root: join(repoRoot, 'frontend'),
    logLevel: 'warn',
    plugins,
    // Svelte's client build asks for the mode the way bundlers replace it.
    ...(svelte ? { define: { 'process.env.NODE_ENV': JSON.stringify('production') } } : {}),
    build: { outDir: out, emptyOutDir: true, minify: process.env.VELLUMLY_BENCH_MINIFY !== '0', lib: { entry, formats: ['iife'], name, fileName: () => 'bench.js' } },
  });
  let code = readFileSync(join(out, 'bench.js'), 'utf8');
  // Components' styles come out beside the script; the page gets them with it, before it runs.
  const css = readdirSync(out).filter((f) => f.endsWith('.css')).map((f) => readFileSync(join(out, f), 'utf8')).join('\n');
  if (css) code = `document.head.appendChild(Object.assign(document.createElement('style'), { textContent: ${JSON.stringify(css)} }));\n${code}`;
  rmSync(out, { recursive: true, force: true });
  return code;
}

/** The middle value (the upper one of an even count). */
export const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

/**
 * Milliseconds until the page has received `n` content events of one streamed reply: `command`
 * is invoked with `args` and a channel as `onToken`. Throws when the count is off.
 */
export async function timePageStream(page, command, args, n) {
  const got = await page.evaluate(async ({ command, args, n }) => {
    const { Channel, invoke } = window.vellumlyBridge;
    let count = 0;
    let resolveAll;
    const all = new Promise((res) => (resolveAll = res));
    const t0 = performance.now();
    const channel = new Channel((m) => {
      if (JSON.parse(m).k === 'c' && ++count === n) resolveAll();
    });
    await invoke(command, { ...args, onToken: channel });
    await all;
    return { ms: performance.now() - t0, count };
  }, { command, args, n });
  if (got.count !== n) throw new Error(`the page got ${got.count} of ${n} events`);
  return got.ms;
}

/**
 * Milliseconds for `curl -N` to read one streamed reply (a POST of `body` with `headers`) whose
 * content deltas match `delta` `n` times. Throws when the count is off.
 */
export function timeCurlStream(url, headers, body, delta, n) {
  const t0 = performance.now();
  const out = spawnSync('curl', ['-sN', ...headers.flatMap((h) => ['-H', h]), '--data-binary', body, url], { maxBuffer: 1 << 30 });
  const ms = performance.now() - t0;
  const deltas = (out.stdout.toString().match(delta) ?? []).length;
  if (deltas !== n) throw new Error(`curl got ${deltas} of ${n} events`);
  return ms;
}

/** Prints a stream benchmark's medians and the time the door adds per event. */
export function reportStream(unit, n, rounds, door, peer) {
  const d = median(door);
  const p = median(peer);
  console.log(`${unit}s: ${n}, rounds: ${rounds}`);
  console.log(`page over the door: ${d.toFixed(1)} ms   curl -N: ${p.toFixed(1)} ms   ratio ${(d / p).toFixed(2)}`);
  console.log(`added per ${unit}: ${((d - p) / n).toFixed(4)} ms (goal <= 0.05 ms)`);
}

/**
 * CPU profiles of the page, one per call of the returned `record(name, run)`: each runs `run`
 * under the sampling profiler and writes PROFILE.NAME.cpuprofile beside the path given.
 */
export async function pageProfiler(page, path) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Profiler.enable');
  await cdp.send('Profiler.setSamplingInterval', { interval: 200 });
  return async (name, run) => {
    await cdp.send('Profiler.start');
    await run();
    const { profile } = await cdp.send('Profiler.stop');
    writeFileSync(path.replace(/(\.cpuprofile)?$/, `.${name}.cpuprofile`), JSON.stringify(profile));
  };
}

/**
 * Loads the served page, waits until its workspace is ready and the splash is gone, and opens
 * `notePath` in a tab. Returns `call(name, args)`, which invokes a back-end command from the page.
 */
export async function openNoteInPage(page, url, notePath) {
  await page.goto(url);
  await page.waitForSelector('[data-workspace-ready="true"]', { timeout: 30_000 });
  await page.waitForSelector('.splash', { state: 'detached', timeout: 30_000 });
  const call = (name, args) => page.evaluate(([n, a]) => window.vellumlyBridge.invoke(n, a), [name, args]);
  await call('plugin:vellumly-test|emit', { event: 'open-file', payload: notePath });
  const name = notePath.slice(notePath.lastIndexOf('/') + 1).replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  await page.getByRole('tab', { name: new RegExp(`^${name}`) }).waitFor();
  return call;
}
