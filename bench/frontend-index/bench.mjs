#!/usr/bin/env node
// The first full index of a note library from the page, in notes per second, against two peers:
// the exact calls the page sent during that index (names and arguments, recorded from its socket
// and its HTTP calls) replayed one after another from a plain client into a fresh data folder,
// and a plain loop of index_upsert calls from the same page; then a second start over the same
// data folder, which must send no upsert at all. Prints a table; not part of the test run.
//
//   node bench/frontend-index/bench.mjs --library DIR [--rounds N]
import { mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { arg, bundlePageScript, chromium, repoRoot as root, serveVellumly } from '../common/vellumly.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const library = arg('--library', null);
const rounds = Number(arg('--rounds', '1'));
if (!library) throw new Error('usage: bench.mjs --library DIR [--rounds N]');
const binary = process.env.VELLUMLY_BIN ?? join(root, 'build', 'release', 'vellumly');

function makeHome() {
  const home = mkdtempSync(join(tmpdir(), 'vellumly-index-bench-'));
  mkdirSync(join(home, '.local', 'share'), { recursive: true });
  mkdirSync(join(home, 'run'), { recursive: true });
  return home;
}

function startVellumly(home) {
  return serveVellumly(binary, home);
}

async function stopVellumly(v) {
  const exited = new Promise((r) => v.child.once('exit', r));
  v.child.kill('SIGTERM');
  await exited;
}

// One page on the back end's origin holding only the indexer bundle; counts the upserts it sends.
// Resident memory of the program, in MiB.
const rssMiB = (pid) => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) / 1024;
// How long the program idles after the first index before its memory is read again.
const IDLE_MS = Number(process.env.VELLUMLY_BENCH_IDLE_MS ?? 10000);
// A CPU profile of the page during the first index of the first round, written to this file
// when it is set (open it in Chromium's DevTools, Performance panel).
const PROFILE = process.env.VELLUMLY_BENCH_PROFILE ?? '';

// Every call the page makes, in the order it made them, whichever way it went. Socket calls are
// tagged with their socket: the application's own page, replaced by the bench page, has one too.
function recordCalls(page) {
  const calls = [];
  let sockets = 0;
  page.on('request', (r) => {
    const path = new URL(r.url()).pathname;
    if (r.method() === 'POST' && path.startsWith('/ipc/')) calls.push({ cmd: decodeURIComponent(path.slice(5)), args: JSON.parse(r.postData() || '{}') });
  });
  page.on('websocket', (ws) => {
    const socket = ++sockets;
    ws.on('framesent', (frame) => {
      // Calls whose arguments the page encoded in advance come as the same JSON in bytes.
      const parsed = JSON.parse(typeof frame.payload === 'string' ? frame.payload : frame.payload.toString('utf8'));
      for (const m of Array.isArray(parsed) ? parsed : [parsed]) if (m.kind === 'call') calls.push({ cmd: m.cmd, args: m.args ?? {}, socket });
    });
  });
  return { calls, lastSocket: () => sockets };
}

// The recorded calls sent again over HTTP by a plain client, each awaited before the next, into a
// fresh data folder: what the back end alone needs for the page's index.
async function replay(calls) {
  const home = makeHome();
  const v = await startVellumly(home);
  try {
    const base = new URL(v.url);
    const token = new URLSearchParams(base.hash.slice(1)).get('token');
    const t0 = performance.now();
    const byCommand = {};
    for (const { cmd, args } of calls) {
      const t = performance.now();
      const res = await fetch(`${base.origin}/ipc/${encodeURIComponent(cmd)}`, {
        method: 'POST',
        headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
        body: JSON.stringify(args),
      });
      await res.arrayBuffer();
      // A refusal costs what it cost the page; anything else means the replay is not the same work.
      if (res.status !== 200 && res.status !== 400) throw new Error(`replayed ${cmd} answered ${res.status}`);
      byCommand[cmd] = (byCommand[cmd] ?? 0) + performance.now() - t;
    }
    return { ms: performance.now() - t0, byCommand };
  } finally {
    await stopVellumly(v);
    rmSync(home, { recursive: true, force: true });
  }
}

async function withPage(browser, home, code, run, profile = '') {
  const v = await startVellumly(home);
  const memory = { start: rssMiB(v.child.pid) };
  const context = await browser.newContext({ bypassCSP: true });
  const page = await context.newPage();
  const recorder = recordCalls(page);
  const calls = recorder.calls;
  try {
    await page.goto(v.url);
    await page.setContent('<!doctype html><title>index bench</title>');
    await page.addScriptTag({ content: code });
    const before = calls.length;
    let cdp = null;
    if (profile) {
      cdp = await context.newCDPSession(page);
      await cdp.send('Profiler.enable');
      await cdp.send('Profiler.setSamplingInterval', { interval: 200 });
      await cdp.send('Profiler.start');
    }
    const result = await run(page);
    if (cdp) writeFileSync(profile, JSON.stringify((await cdp.send('Profiler.stop')).profile));
    const made = calls.slice(before).filter((c) => c.socket === undefined || c.socket === recorder.lastSocket());
    memory.afterIndex = rssMiB(v.child.pid);
    await new Promise((r) => setTimeout(r, IDLE_MS));
    memory.idle = rssMiB(v.child.pid);
    const upserts = made.filter((c) => /^index_upsert(_batch)?$/.test(c.cmd)).length;
    return { ...result, upserts, memory, calls: made };
  } finally {
    await context.close();
    await stopVellumly(v);
  }
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const code = await bundlePageScript(join(here, 'entry.ts'), 'VellumlyIndexBench');
const browser = await chromium.launch({ executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium', args: ['--no-sandbox'] });
const ours = [];
const peer = [];
const replayed = [];
const oursMs = [];
const longestTasks = [];
let recorded = [];
let replayTimes = {};
const second = [];
let notes = 0;
let phases = {};
let firstMs = 0;
let memory = {};
try {
  for (let i = 0; i < rounds; i++) {
    const home = makeHome();
    try {
      const first = await withPage(browser, home, code, (p) => p.evaluate((dir) => window.indexBench.scan(dir), library), i === 0 ? PROFILE : '');
      notes = first.indexed;
      phases = first.phases;
      firstMs = first.ms;
      memory = first.memory;
      ours.push((first.indexed / first.ms) * 1000);
      oursMs.push(first.ms);
      longestTasks.push(first.longestTaskMs);
      recorded = first.calls;
      if (process.env.VELLUMLY_BENCH_TRACE === '1') console.log(`calls of the first index (ms from its start): ${first.trace.join(', ')}`);
      const replayedRun = await replay(first.calls);
      replayed.push(replayedRun.ms);
      replayTimes = replayedRun.byCommand;
      const again = await withPage(browser, home, code, (p) => p.evaluate((dir) => window.indexBench.scan(dir), library));
      second.push({ ms: again.ms, upserts: again.upserts, indexed: again.indexed, unchanged: again.unchanged });
    } finally {
      rmSync(home, { recursive: true, force: true });
    }
    const peerHome = makeHome();
    try {
      const loop = await withPage(browser, peerHome, code, (p) => p.evaluate((dir) => window.indexBench.plainLoop(dir), library));
      peer.push((loop.indexed / loop.ms) * 1000);
    } finally {
      rmSync(peerHome, { recursive: true, force: true });
    }
  }
} finally {
  await browser.close();
}

console.log(`first scan ${firstMs.toFixed(0)} ms; time in each service (ms): ${Object.entries(phases).map(([k, v]) => `${k} ${v.toFixed(0)}`).join(', ')}`);
const last = second[second.length - 1];
console.log(`resident memory: ${memory.start.toFixed(0)} MiB at start, ${memory.afterIndex.toFixed(0)} MiB after the first index, ${memory.idle.toFixed(0)} MiB after ${IDLE_MS / 1000} s idle`);
console.log(`library: ${library} (${notes} notes), rounds: ${rounds}`);
const byCommand = new Map();
for (const c of recorded) byCommand.set(c.cmd, (byCommand.get(c.cmd) ?? 0) + 1);
console.log(`calls the page made: ${[...byCommand].map(([k, n]) => `${k} ${n}`).join(', ')}`);
console.log(`time in each command of the replay (ms): ${Object.entries(replayTimes).map(([k, v]) => `${k} ${v.toFixed(0)}`).join(', ')}`);
console.log(`first index, from the page  ${median(oursMs).toFixed(0).padStart(8)} ms`);
console.log(`same calls, plain replay    ${median(replayed).toFixed(0).padStart(8)} ms`);
console.log(`ratio (page / replay)       ${(median(oursMs) / median(replayed)).toFixed(2).padStart(8)}x   (load ${loadavg().map((l) => l.toFixed(1)).join(' ')})`);
console.log(`longest main-thread task during the first index ${Math.max(...longestTasks).toFixed(0)} ms (worst round; 0: none over 50 ms)`);
console.log(`first index, batch scan     ${median(ours).toFixed(0).padStart(8)} notes/s`);
console.log(`first index, index_upsert loop ${median(peer).toFixed(0).padStart(5)} notes/s`);
console.log(`ratio (ours / loop)         ${(median(ours) / median(peer)).toFixed(2).padStart(8)}x`);
console.log(`second start                ${median(second.map((s) => s.ms)).toFixed(0).padStart(8)} ms, ${last.upserts} upsert calls, ${last.indexed} indexed, ${last.unchanged} unchanged`);
if (second.some((s) => s.upserts !== 0)) process.exitCode = 1;
