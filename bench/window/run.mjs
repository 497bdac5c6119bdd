// The window's start: exec to a usable window (workspace ready, splash gone, a command of the
// page answered) against a bare WebKitGTK window loading a static page, in the same run under
// the same X server; then the resident memory of each (the program and every WebKit process it
// started). Run through run.sh.
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const [vellumly, bare, roundsText = '5'] = process.argv.slice(2);
const rounds = Number(roundsText);
// The time a start may take on a loaded machine, and the wait before memory is read.
const START_LIMIT_MS = 120_000;
const SETTLE_MS = Number(process.env.VELLUMLY_BENCH_SETTLE_MS ?? 3000);

const home = mkdtempSync(join(tmpdir(), 'vellumly-window-bench-'));
const env = { ...process.env, HOME: home, XDG_DATA_HOME: join(home, 'data'), XDG_CONFIG_HOME: join(home, 'config'),
  XDG_CACHE_HOME: join(home, 'cache'), XDG_RUNTIME_DIR: join(home, 'run') };
rmSync(env.XDG_RUNTIME_DIR, { recursive: true, force: true });

function children(pid) {
  const out = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid === pid) out.push(Number(entry));
    } catch {}
  }
  return out;
}
function tree(pid) {
  const all = [pid];
  for (let i = 0; i < all.length; i++) all.push(...children(all[i]));
  return all;
}
// Resident and proportional set sizes (MiB) of a process and everything it started.
function memory(pid) {
  let rss = 0, pss = 0;
  const parts = [];
  for (const p of tree(pid)) {
    try {
      const text = readFileSync(`/proc/${p}/smaps_rollup`, 'utf8');
      const r = Number(/^Rss:\s+(\d+)/m.exec(text)[1]) / 1024;
      const s = Number(/^Pss:\s+(\d+)/m.exec(text)[1]) / 1024;
      const name = readFileSync(`/proc/${p}/comm`, 'utf8').trim();
      rss += r;
      pss += s;
      parts.push(`${name} ${r.toFixed(0)}`);
    } catch {}
  }
  return { rss, pss, parts: parts.join(', ') };
}

function start(argv) {
  return new Promise((resolve, reject) => {
    const t0 = Date.now();
    // WebKit writes the page's console to standard error.
    const child = spawn(argv[0], argv.slice(1), { env, stdio: ['ignore', 'pipe', 'pipe'] });
    const marks = {};
    let buffer = '';
    const timer = setTimeout(() => reject(new Error(`${argv[0]} was not usable in time`)), START_LIMIT_MS);
    const read = (chunk) => {
      buffer += chunk;
      for (const m of buffer.matchAll(/(splash-gone|usable) (\d+)/g)) marks[m[1]] = Number(m[2]) - t0;
      if (marks.usable !== undefined && !marks.done) {
        marks.done = true;
        clearTimeout(timer);
        setTimeout(() => {
          const mem = memory(child.pid);
          child.kill('SIGTERM');
          child.once('exit', () => resolve({ usable: marks.usable, 'splash-gone': marks['splash-gone'], ...mem }));
        }, SETTLE_MS);
      }
    };
    child.stdout.on('data', read);
    child.stderr.on('data', read);
    child.once('error', reject);
  });
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const script = join(here, 'usable.js');
const page = 'file://' + join(here, 'page.html');
const ours = [], peer = [];
// A first start makes the data folders, as the user's first start did; it is not counted.
await start([vellumly, '--port', '0', '--test-hooks', '--test-script', script]);
for (let i = 0; i < rounds; i++) {
  const first = i % 2 === 0;
  if (first) ours.push(await start([vellumly, '--port', '0', '--test-hooks', '--test-script', script]));
  peer.push(await start([bare, page]));
  if (!first) ours.push(await start([vellumly, '--port', '0', '--test-hooks', '--test-script', script]));
  const o = ours.at(-1), p = peer.at(-1);
  console.log(`round ${i + 1}: vellumly usable ${o.usable} ms (splash gone ${o['splash-gone']} ms), ` +
    `rss ${o.rss.toFixed(0)} MiB pss ${o.pss.toFixed(0)} MiB [${o.parts}]; ` +
    `bare ${p.usable} ms, rss ${p.rss.toFixed(0)} MiB pss ${p.pss.toFixed(0)} MiB [${p.parts}]`);
}
const usable = median(ours.map((o) => o.usable));
const afterSplash = median(ours.map((o) => o.usable - o['splash-gone']));
const splash = median(ours.map((o) => o['splash-gone']));
const bareUsable = median(peer.map((p) => p.usable));
const load = readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
console.log(`\nmedians of ${rounds} (load ${load}):`);
console.log(`  vellumly: splash gone ${splash} ms, usable ${usable} ms (${afterSplash} ms after the splash), ` +
  `rss ${median(ours.map((o) => o.rss)).toFixed(0)} MiB, pss ${median(ours.map((o) => o.pss)).toFixed(0)} MiB`);
console.log(`  bare WebKitGTK window: usable ${bareUsable} ms, rss ${median(peer.map((p) => p.rss)).toFixed(0)} MiB, ` +
  `pss ${median(peer.map((p) => p.pss)).toFixed(0)} MiB`);
console.log(`  ratio, usable less the page's 2.5 s splash / bare: ${((usable - 2500) / bareUsable).toFixed(2)}`);
rmSync(home, { recursive: true, force: true });
