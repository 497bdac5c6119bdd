#!/usr/bin/env node
// Command round trips from a page in headless Chromium to the release build of Vellumly, against
// a minimal Node.js HTTP server answering the same calls from a page of its own (the peer: what
// the browser and loopback HTTP cost by themselves). The page's calls go over its socket; the same
// calls over HTTP POST (the path of clients that are not pages) run in the same page for
// comparison. Also: trivial calls while 20 slow asynchronous calls are in flight, and the
// program's memory before and after a long run of calls. Prints a table.
//
//   node bench/ipc.mjs [--calls N] [--big-calls N] [--busy-calls N] [--slow N] [--rss-calls N]
//
// Needs the release build (scripts/run builds it; or cmake --build build/release).
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { mkdtempSync, mkdirSync, readFileSync, rmSync } from 'node:fs';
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
const BUSY_CALLS = arg('--busy-calls', 1000);
const SLOW = arg('--slow', 20);
const RSS_CALLS = arg('--rss-calls', 2_000_000);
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

// Times `n` sequential calls inside the page; returns per-call milliseconds. `fn`: 'bridge' (the
// page's socket), 'fetch' (HTTP POST with the bearer token `token`) or 'peer'.
async function timeCalls(page, fn, name, args, n, token = '') {
  return page.evaluate(
    async ([fnName, name, args, n, token]) => {
      const viaFetch = async (a, b) => {
        const r = await fetch('/ipc/' + encodeURIComponent(a), {
          method: 'POST',
          headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
          body: JSON.stringify(b ?? {}),
        });
        return r.json();
      };
      const call =
        fnName === 'bridge' ? (a, b) => window.vellumlyBridge.invoke(a, b) : fnName === 'fetch' ? viaFetch : window.call;
      for (let i = 0; i < 20; i++) await call(name, args); // warm-up
      const times = [];
      for (let i = 0; i < n; i++) {
        const t = performance.now();
        await call(name, args);
        times.push(performance.now() - t);
      }
      return times;
    },
    [fn, name, args, n, token],
  );
}

// The program's resident memory in KiB (Linux).
function rssKiB(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(/VmRSS:\s+(\d+)/.exec(status)?.[1] ?? NaN);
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
const token = new URLSearchParams(new URL(v.url).hash.slice(1)).get('token');
const small = await timeCalls(page, 'bridge', 'is_debug_build', {}, CALLS);
const viaFetch = await timeCalls(page, 'fetch', 'is_debug_build', {}, CALLS, token);
const large = await timeCalls(page, 'bridge', 'plugin:vellumly-test|blob', { size: MIB, json: true }, BIG_CALLS);
const largeFetch = await timeCalls(page, 'fetch', 'plugin:vellumly-test|blob', { size: MIB, json: true }, BIG_CALLS, token);

// Trivial calls while slow asynchronous calls (chat streams, downloads) are in flight.
await page.evaluate((n) => {
  window.slowCalls = Array.from({ length: n }, () => window.vellumlyBridge.invoke('plugin:vellumly-test|hold', { key: 'bench' }));
}, SLOW);
const busy = await timeCalls(page, 'bridge', 'is_debug_build', {}, BUSY_CALLS);
await page.evaluate(async () => {
  await window.vellumlyBridge.invoke('plugin:vellumly-test|release', { key: 'bench' });
  await Promise.all(window.slowCalls);
});

// Memory over a long run of calls, 64 in flight at a time.
const rssStart = rssKiB(v.child.pid);
await page.evaluate(async (n) => {
  const { invoke } = window.vellumlyBridge;
  for (let done = 0; done < n; done += 64) {
    await Promise.all(Array.from({ length: Math.min(64, n - done) }, () => invoke('is_debug_build')));
  }
}, RSS_CALLS);
const rssEnd = rssKiB(v.child.pid);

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
const raw = await timeRaw(new URL(v.url).origin, token, '/ipc/is_debug_build', CALLS);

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
  ['trivial command p50, the page over HTTP POST (same back end)', fmt(pct(viaFetch, 50)), fmt(pct(peerSmall, 50)), (pct(viaFetch, 50) / pct(peerSmall, 50)).toFixed(2)],
  ['trivial command p99, the page over HTTP POST (same back end)', fmt(pct(viaFetch, 99)), fmt(pct(peerSmall, 99)), (pct(viaFetch, 99) / pct(peerSmall, 99)).toFixed(2)],
  [`trivial command p99 with ${SLOW} slow async calls in flight (goal: within 2x of idle)`, fmt(pct(busy, 99)), fmt(pct(small, 99)) + ' idle', (pct(busy, 99) / pct(small, 99)).toFixed(2)],
  ['trivial command p50, plain HTTP client (no browser)', fmt(pct(raw, 50)), fmt(pct(peerRaw, 50)), (pct(raw, 50) / pct(peerRaw, 50)).toFixed(2)],
  ['1 MiB reply p50', fmt(pct(large, 50)), fmt(pct(peerLarge, 50)), (pct(large, 50) / pct(peerLarge, 50)).toFixed(2)],
  ['1 MiB reply p99', fmt(pct(large, 99)), fmt(pct(peerLarge, 99)), (pct(large, 99) / pct(peerLarge, 99)).toFixed(2)],
  ['1 MiB reply p50, the page over HTTP POST (same back end)', fmt(pct(largeFetch, 50)), fmt(pct(peerLarge, 50)), (pct(largeFetch, 50) / pct(peerLarge, 50)).toFixed(2)],
  [`resident memory growth over ${RSS_CALLS} calls (goal: under 10 MB)`, `${((rssEnd - rssStart) / 1024).toFixed(1)} MB`, '', ''],
  ['cold start (exec to first answer in the page), median', fmt(pct(colds, 50)), '', ''],
  ['  of which: exec to serving (address printed), median', fmt(pct(coldReady, 50)), '', ''],
  ['  of which: exec to the page\'s load event, median', fmt(pct(coldLoaded, 50)), '', ''],
];
console.log('| measure | vellumly | node http peer | ratio |');
console.log('|---|---|---|---|');
for (const r of rows) console.log(`| ${r.join(' | ')} |`);
