#!/usr/bin/env node
// Command round trips from a page in headless Chromium to the release build of Vellumly, against
// a minimal Node.js HTTP server answering the same calls from a page of its own (the peer: what
// the browser and loopback HTTP cost by themselves). Prints a table.
//
//   node bench/ipc.mjs [--calls N] [--big-calls N]
//
// Needs the release build (scripts/run builds it; or cmake --build build/release).
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { performance } from 'node:perf_hooks';
import { serveVellumly } from './common/vellumly.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const require = createRequire(join(root, 'tests', 'e2e', 'package.json'));
const { chromium } = require('playwright-core');

const arg = (name, fallback) => {
  const i = process.argv.indexOf(name);
  return i >= 0 ? Number(process.argv[i + 1]) : fallback;
};
const CALLS = arg('--calls', 2000);
const BIG_CALLS = arg('--big-calls', 100);
const COLD_STARTS = arg('--cold-starts', 5);
const MIB = 1 << 20;
const binary = process.env.VELLUMLY_BIN ?? join(root, 'build', 'release', 'vellumly');

async function startVellumly() {
  const t0 = performance.now();
  const home = mkdtempSync(join(tmpdir(), 'vellumly-bench-'));
  mkdirSync(join(home, '.local', 'share'), { recursive: true });
  mkdirSync(join(home, 'run'), { recursive: true });
  return { t0, home, ...(await serveVellumly(binary, home, ['--test-hooks'])) };
}

async function stopVellumly(v) {
  const exited = new Promise((r) => v.child.once('exit', r));
  v.child.kill('SIGTERM');
  await exited;
  rmSync(v.home, { recursive: true, force: true });
}

// The peer: the same routes, answered by Node's own HTTP server.
function startPeer() {
  const big = JSON.stringify('x'.repeat(MIB));
  const page = `<!doctype html><script>
    window.call = async (name, args) => {
      const r = await fetch('/ipc/' + encodeURIComponent(name), { method: 'POST', headers: {'Content-Type': 'application/json'}, body: JSON.stringify(args ?? {}) });
      return r.json();
    };</script>`;
  const server = createServer((req, res) => {
    if (req.method === 'GET') {
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end(page);
      return;
    }
    let body = '';
    req.on('data', (d) => (body += d));
    req.on('end', () => {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(req.url.includes('blob') ? big : 'true');
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// Times `n` sequential calls inside the page; returns per-call milliseconds.
async function timeCalls(page, fn, name, args, n) {
  return page.evaluate(
    async ([fnName, name, args, n]) => {
      const call = fnName === 'bridge' ? (a, b) => window.vellumlyBridge.invoke(a, b) : window.call;
      for (let i = 0; i < 20; i++) await call(name, args); // warm-up
      const times = [];
      for (let i = 0; i < n; i++) {
        const t = performance.now();
        await call(name, args);
        times.push(performance.now() - t);
      }
      return times;
    },
    [fn, name, args, n],
  );
}

const pct = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
};
const fmt = (ms) => `${ms.toFixed(3)} ms`;

const browser = await chromium.launch({
  executablePath: process.env.VELLUMLY_CHROMIUM ?? '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'],
});

// Cold start: from exec to the first command answered inside a freshly loaded page.
const colds = [];
const coldReady = [];
const coldLoaded = [];
for (let i = 0; i < COLD_STARTS; i++) {
  const page = await browser.newPage();
  const v = await startVellumly();
  coldReady.push(performance.now() - v.t0);
  await page.goto(v.url);
  coldLoaded.push(performance.now() - v.t0);
  await page.waitForFunction(() => window.vellumlyBridge !== undefined);
  await page.evaluate(() => window.vellumlyBridge.invoke('is_debug_build'));
  colds.push(performance.now() - v.t0);
  await page.context().close();
  await stopVellumly(v);
}

const context = await browser.newContext();
const page = await context.newPage();
const v = await startVellumly();
await page.goto(v.url);
await page.waitForFunction(() => window.vellumlyBridge !== undefined);
const small = await timeCalls(page, 'bridge', 'is_debug_build', {}, CALLS);
const large = await timeCalls(page, 'bridge', 'plugin:vellumly-test|blob', { size: MIB, json: true }, BIG_CALLS);

// The same trivial call from a plain HTTP client (no browser): the back end's own share.
async function timeRaw(origin, token, path, n) {
  const http = await import('node:http');
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const { hostname, port } = new URL(origin);
  const once = () =>
    new Promise((resolve, reject) => {
      const req = http.request(
        { hostname, port, path, method: 'POST', agent, headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' } },
        (res) => {
          res.resume();
          res.on('end', resolve);
        },
      );
      req.on('error', reject);
      req.setNoDelay(true);
      req.end('{}');
    });
  for (let i = 0; i < 50; i++) await once();
  const times = [];
  for (let i = 0; i < n; i++) {
    const t = performance.now();
    await once();
    times.push(performance.now() - t);
  }
  agent.destroy();
  return times;
}
const raw = await timeRaw(new URL(v.url).origin, new URL(v.url).searchParams.get('token'), '/ipc/is_debug_build', CALLS);

const peer = await startPeer();
const peerRaw = await timeRaw(`http://127.0.0.1:${peer.address().port}`, '', '/ipc/is_debug_build', CALLS);
const peerPage = await context.newPage();
await peerPage.goto(`http://127.0.0.1:${peer.address().port}/`);
const peerSmall = await timeCalls(peerPage, 'peer', 'is_debug_build', {}, CALLS);
const peerLarge = await timeCalls(peerPage, 'peer', 'blob', {}, BIG_CALLS);
peer.close();
await context.close();
await stopVellumly(v);
await browser.close();

const sum = (xs) => xs.reduce((a, b) => a + b, 0);
const rows = [
  ['trivial command p50', fmt(pct(small, 50)), fmt(pct(peerSmall, 50)), (pct(small, 50) / pct(peerSmall, 50)).toFixed(2)],
  ['trivial command p99', fmt(pct(small, 99)), fmt(pct(peerSmall, 99)), (pct(small, 99) / pct(peerSmall, 99)).toFixed(2)],
  ['trivial calls per second', (CALLS / (sum(small) / 1000)).toFixed(0), (CALLS / (sum(peerSmall) / 1000)).toFixed(0), ''],
  ['trivial command p50, plain HTTP client (no browser)', fmt(pct(raw, 50)), fmt(pct(peerRaw, 50)), (pct(raw, 50) / pct(peerRaw, 50)).toFixed(2)],
  ['1 MiB reply p50', fmt(pct(large, 50)), fmt(pct(peerLarge, 50)), (pct(large, 50) / pct(peerLarge, 50)).toFixed(2)],
  ['1 MiB reply p99', fmt(pct(large, 99)), fmt(pct(peerLarge, 99)), (pct(large, 99) / pct(peerLarge, 99)).toFixed(2)],
  ['cold start (exec to first answer in the page), median', fmt(pct(colds, 50)), '', ''],
  ['  of which: exec to serving (address printed), median', fmt(pct(coldReady, 50)), '', ''],
  ['  of which: exec to the page\'s load event, median', fmt(pct(coldLoaded, 50)), '', ''],
];
console.log('| measure | vellumly | node http peer | ratio |');
console.log('|---|---|---|---|');
for (const r of rows) console.log(`| ${r.join(' | ')} |`);
