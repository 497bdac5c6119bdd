#!/usr/bin/env node
// The first full index of a note library from the page, in notes per second, against a plain
// loop of index_upsert calls from the same page; then a second start over the same data folder,
// which must send no upsert at all. Prints a table; not part of the test run.
//
//   node bench/frontend-index/bench.mjs --library DIR [--rounds N]
import { mkdtempSync, mkdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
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

async function withPage(browser, home, code, run) {
  const v = await startVellumly(home);
  const memory = { start: rssMiB(v.child.pid) };
  const context = await browser.newContext({ bypassCSP: true });
  const page = await context.newPage();
  let upserts = 0;
  page.on('request', (r) => {
    if (/\/ipc\/index_upsert(_batch)?$/.test(new URL(r.url()).pathname)) upserts++;
  });
  try {
    await page.goto(v.url);
    await page.setContent('<!doctype html><title>index bench</title>');
    await page.addScriptTag({ content: code });
    const result = await run(page);
    memory.afterIndex = rssMiB(v.child.pid);
    await new Promise((r) => setTimeout(r, IDLE_MS));
    memory.idle = rssMiB(v.child.pid);
    return { ...result, upserts, memory };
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
const second = [];
let notes = 0;
let phases = {};
let firstMs = 0;
let memory = {};
try {
  for (let i = 0; i < rounds; i++) {
    const home = makeHome();
    try {
      const first = await withPage(browser, home, code, (p) => p.evaluate((dir) => window.indexBench.scan(dir), library));
      notes = first.indexed;
      phases = first.phases;
      firstMs = first.ms;
      memory = first.memory;
      ours.push((first.indexed / first.ms) * 1000);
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
console.log(`first index, batch scan     ${median(ours).toFixed(0).padStart(8)} notes/s`);
console.log(`first index, index_upsert loop ${median(peer).toFixed(0).padStart(5)} notes/s`);
console.log(`ratio (ours / loop)         ${(median(ours) / median(peer)).toFixed(2).padStart(8)}x`);
console.log(`second start                ${median(second.map((s) => s.ms)).toFixed(0).padStart(8)} ms, ${last.upserts} upsert calls, ${last.indexed} indexed, ${last.unchanged} unchanged`);
if (second.some((s) => s.upserts !== 0)) process.exitCode = 1;
