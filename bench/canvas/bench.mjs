#!/usr/bin/env node
// A canvas of many cards and connections from its file to the first drawn frame, through the
// canvas tab's own component, against the flow library drawing the same cards alone in a bare page.
//
//   node bench/canvas/bench.mjs [--cards N] [--connections N] [--rounds N] [--shots DIR] [--profile FILE]
//
// --profile writes CPU profiles (FILE.ours.cpuprofile and FILE.peer.cpuprofile, for Chromium's
// DevTools) of one more drawing by each side; VELLUMLY_BENCH_MINIFY=0 keeps the names readable.
import { mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { arg, bundlePageScript, chromium, median, repoRoot as root, serveVellumly, stopServed } from '../common/vellumly.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const cards = Number(arg('--cards', '2000'));
const connections = Number(arg('--connections', '2000'));
const rounds = Number(arg('--rounds', '5'));
const shots = arg('--shots', null);
const profile = arg('--profile', null);
const binary = process.env.VELLUMLY_BIN ?? join(root, 'build', 'release', 'vellumly');

const home = mkdtempSync(join(tmpdir(), 'vellumly-canvas-bench-'));
mkdirSync(join(home, '.local', 'share'), { recursive: true, mode: 0o700 });
mkdirSync(join(home, 'run'), { recursive: true, mode: 0o700 });
const library = join(home, 'Library');
mkdirSync(library, { mode: 0o700 });
const file = join(library, 'Bench.canvas');

const v = await serveVellumly(binary, home);
const code = await bundlePageScript(join(here, 'entry.ts'), 'VellumlyCanvasBench', root, { svelte: true });
const browser = await chromium.launch({ executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium', args: ['--no-sandbox', '--js-flags=--expose-gc'] });
try {
  const page = await (await browser.newContext({ bypassCSP: true, viewport: { width: 1280, height: 800 } })).newPage();
  page.on('pageerror', (e) => console.error('page error:', e.message));
  await page.goto(v.url);
  await page.setContent('<!doctype html><title>canvas bench</title><body style="margin:0"></body>');
  await page.addScriptTag({ content: code });
  const bench = async (name, ...args) => {
    process.stderr.write(`${name}... `);
    const r = await page.evaluate(({ name, args }) => window.canvasBench[name](...args), { name, args });
    process.stderr.write('done\n');
    return r;
  };
  // The file is written with the canvas module's own writer, so it is what the program would save.
  const text = await bench('generate', cards, connections);
  writeFileSync(file, text, { mode: 0o600 });

  const collect = () => page.evaluate(() => window.gc?.());
  const ours = [];
  const peer = [];
  const longest = { ours: 0, peer: 0 };
  let drawn = null;
  for (let i = 0; i < rounds; i++) {
    // Alternate who goes first so neither always meets a warm cache.
    const order = i % 2 === 0 ? ['ours', 'peer'] : ['peer', 'ours'];
    for (const who of order) {
      await collect();
      const r = who === 'ours' ? await bench('ours', library, file, cards, connections) : await bench('peer', file, cards, connections);
      (who === 'ours' ? ours : peer).push(r.ms);
      longest[who] = Math.max(longest[who], r.longest);
      if (r.nodes !== cards || r.edges !== connections) throw new Error(`${who} drew ${r.nodes} cards and ${r.edges} connections`);
      drawn ??= r;
    }
  }
  // What each side drew, to look at: the timed drawings are taken down at once.
  if (shots) {
    mkdirSync(shots, { recursive: true });
    await bench('ours', library, file, cards, connections, true);
    await page.screenshot({ path: join(shots, 'ours.png') });
    await bench('peer', file, cards, connections, true);
    await page.screenshot({ path: join(shots, 'peer.png') });
  }
  if (profile) {
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Profiler.enable');
    await cdp.send('Profiler.setSamplingInterval', { interval: 200 });
    for (const who of ['ours', 'peer']) {
      await collect();
      await cdp.send('Profiler.start');
      await (who === 'ours' ? bench('ours', library, file, cards, connections) : bench('peer', file, cards, connections));
      const { profile: p } = await cdp.send('Profiler.stop');
      writeFileSync(profile.replace(/(\.cpuprofile)?$/, `.${who}.cpuprofile`), JSON.stringify(p));
    }
  }
  // Opening and closing a canvas must leave its file as it was.
  if (readFileSync(file, 'utf8') !== text) throw new Error('the canvas file changed while it was only opened');
  const o = median(ours);
  const p = median(peer);
  console.log(`canvas: ${cards} cards, ${connections} connections, ${(text.length / 1024).toFixed(0)} KiB, ${rounds} rounds, medians`);
  console.log('| Measure | Vellumly | Peer | Ratio |');
  console.log('|---|---|---|---|');
  console.log(`| canvas of ${cards.toLocaleString('en')} cards and ${connections.toLocaleString('en')} connections to its first drawn frame | ${o.toFixed(0)} ms | ${p.toFixed(0)} ms | ${(o / p).toFixed(2)} |`);
  console.log(`longest task: ours ${longest.ours.toFixed(0)} ms, peer ${longest.peer.toFixed(0)} ms; load average ${loadavg().map((l) => l.toFixed(1)).join(' ')}`);
} finally {
  await browser.close();
  await stopServed(v, home);
}
