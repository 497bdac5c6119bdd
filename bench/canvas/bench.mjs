#!/usr/bin/env node
// A canvas of many cards and connections from its file to the first drawn frame, through the
// canvas tab's own component, against the flow library drawing the same cards alone in a bare page.
//
//   node bench/canvas/bench.mjs [--cards N] [--connections N] [--rounds N] [--interactions N] [--shots DIR] [--profile FILE] [--trace FILE]
//
// --profile writes CPU profiles (FILE.ours.cpuprofile and FILE.peer.cpuprofile, for Chromium's
// DevTools) of one more drawing by each side, --trace a performance trace of one more drawing of
// ours and of the interactions (for DevTools' Performance panel); VELLUMLY_BENCH_MINIFY=0 keeps the names readable.
import { mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { arg, bundlePageScript, chromium, median, pageProfiler, repoRoot as root, serveVellumly, stopServed } from '../common/vellumly.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const cards = Number(arg('--cards', '2000'));
const connections = Number(arg('--connections', '2000'));
const rounds = Number(arg('--rounds', '5'));
const shots = arg('--shots', null);
const profile = arg('--profile', null);
const trace = arg('--trace', null);
// Interaction rounds (`--interactions 0` times the drawing only), and how long the page is
// watched after each interaction's last input.
const INTERACTION_ROUNDS = Number(arg('--interactions', '3'));
const REST_MS = 1000;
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
  const after = { ours: 0, peer: 0 };
  let drawn = null;
  for (let i = 0; i < rounds; i++) {
    // Alternate who goes first so neither always meets a warm cache.
    const order = i % 2 === 0 ? ['ours', 'peer'] : ['peer', 'ours'];
    for (const who of order) {
      await collect();
      const r = who === 'ours' ? await bench('ours', library, file, cards, connections) : await bench('peer', file, cards, connections);
      (who === 'ours' ? ours : peer).push(r.ms);
      longest[who] = Math.max(longest[who], r.longest);
      after[who] = Math.max(after[who], r.after);
      if (r.nodes !== cards || r.edges !== connections) throw new Error(`${who} drew ${r.nodes} cards and ${r.edges} connections`);
      drawn ??= r;
    }
  }
  // Interactions on a drawn canvas with the real pointer: each watched for its longest task and
  // the frames drawn. A copy of the file takes the drag, so the opened one stays as it was.
  const copy = join(library, 'Interact.canvas');
  writeFileSync(copy, text, { mode: 0o600 });
  const moves = {};
  let recording = true;
  const frames = (n = 2) => page.evaluate((n) => new Promise((r) => { const f = (k) => (k ? requestAnimationFrame(() => f(k - 1)) : r()); f(n); }), n);
  const rest = () => page.evaluate((ms) => new Promise((r) => setTimeout(r, ms)), REST_MS);
  const watched = async (who, name, act) => {
    await page.evaluate(() => window.canvasBench.watchStart());
    await act();
    await frames();
    await rest();
    const r = await page.evaluate(() => window.canvasBench.watchStop());
    if (recording) ((moves[name] ??= { ours: [], peer: [] })[who]).push(r);
  };
  // The middle of the pane, and a spot of bare pane beside the cards to grab it by.
  const spots = () => page.evaluate(() => {
    const pane = document.querySelector('.svelte-flow__pane').getBoundingClientRect();
    let bare = null;
    for (let x = pane.left + 4; x < pane.right && !bare; x += 8)
      for (let y = pane.top + 4; y < pane.bottom && !bare; y += 8) if (document.elementFromPoint(x, y)?.classList.contains('svelte-flow__pane')) bare = { x, y };
    return { centre: { x: pane.left + pane.width / 2, y: pane.top + pane.height / 2 }, bare };
  });
  const cardAt = (p) => page.evaluate(({ x, y }) => {
    const hit = [...document.querySelectorAll('.svelte-flow__node')].map((n) => n.getBoundingClientRect()).find((r) => r.left < x && r.right > x && r.top < y && r.bottom > y)
      ?? [...document.querySelectorAll('.svelte-flow__node')].map((n) => n.getBoundingClientRect()).sort((a, b) => Math.hypot(a.x - x, a.y - y) - Math.hypot(b.x - x, b.y - y))[0];
    return { x: hit.left + hit.width / 2, y: hit.top + hit.height / 2 };
  }, p);
  // Draws the copy with the side's canvas, left on the page, and drives each interaction on it.
  const interact = async (who) => {
    await collect();
    await (who === 'ours' ? bench('ours', library, copy, cards, connections, true) : bench('peer', copy, cards, connections, true));
    const { centre, bare } = await spots();
    await watched(who, 'pan', async () => {
      await page.mouse.move(bare.x, bare.y);
      await page.mouse.down();
      await page.mouse.move(bare.x + 240, bare.y + 120, { steps: 30 });
      await page.mouse.up();
    });
    await watched(who, 'zoom in', async () => {
      await page.mouse.move(centre.x, centre.y);
      for (let k = 0; k < 12; k++) {
        await page.mouse.wheel(0, -200);
        await frames(1);
      }
    });
    const card = await cardAt(centre);
    await watched(who, 'select a card', () => page.mouse.click(card.x, card.y));
    await watched(who, 'drag a card', async () => {
      await page.mouse.move(card.x, card.y);
      await page.mouse.down();
      await page.mouse.move(card.x + 120, card.y + 80, { steps: 30 });
      await page.mouse.up();
    });
    await page.evaluate(() => window.canvasBench.takeDown());
  };
  for (let i = 0; i < Math.min(rounds, INTERACTION_ROUNDS); i++) for (const who of i % 2 === 0 ? ['ours', 'peer'] : ['peer', 'ours']) await interact(who);
  // What each side drew, to look at: the timed drawings are taken down at once.
  if (shots) {
    mkdirSync(shots, { recursive: true });
    await bench('ours', library, file, cards, connections, true);
    await page.screenshot({ path: join(shots, 'ours.png') });
    await bench('peer', file, cards, connections, true);
    await page.screenshot({ path: join(shots, 'peer.png') });
  }
  if (profile) {
    const record = await pageProfiler(page, profile);
    for (const who of ['ours', 'peer']) {
      await collect();
      await record(who, () => (who === 'ours' ? bench('ours', library, file, cards, connections) : bench('peer', file, cards, connections)));
    }
    // And one more round of interactions on ours.
    recording = false;
    await record('interactions', () => interact('ours'));
    recording = true;
  }
  if (trace) {
    await collect();
    await browser.startTracing(page, { path: trace, categories: ['devtools.timeline', 'disabled-by-default-devtools.timeline', 'toplevel', 'blink', 'v8.execute'] });
    await bench('ours', library, file, cards, connections);
    recording = false;
    await interact('ours');
    await browser.stopTracing();
  }
  // Opening and closing a canvas must leave its file as it was.
  if (readFileSync(file, 'utf8') !== text) throw new Error('the canvas file changed while it was only opened');
  const o = median(ours);
  const p = median(peer);
  console.log(`canvas: ${cards} cards, ${connections} connections, ${(text.length / 1024).toFixed(0)} KiB, ${rounds} rounds, medians`);
  console.log('| Measure | Vellumly | Peer | Ratio |');
  console.log('|---|---|---|---|');
  console.log(`| canvas of ${cards.toLocaleString('en')} cards and ${connections.toLocaleString('en')} connections to its first drawn frame | ${o.toFixed(0)} ms | ${p.toFixed(0)} ms | ${(o / p).toFixed(2)} |`);
  console.log(`| longest task while drawing | ${longest.ours.toFixed(0)} ms | ${longest.peer.toFixed(0)} ms | |`);
  console.log(`| longest task in the ${3} s after the first frame | ${after.ours.toFixed(0)} ms | ${after.peer.toFixed(0)} ms | |`);
  for (const [name, m] of Object.entries(moves)) {
    const worst = (l) => Math.max(...l.map((r) => r.longest)).toFixed(0);
    const fps = (l) => median(l.map((r) => r.fps)).toFixed(0);
    console.log(`| ${name}: longest task; frames per second | ${worst(m.ours)} ms; ${fps(m.ours)} | ${worst(m.peer)} ms; ${fps(m.peer)} | |`);
  }
  console.log(`(a longest task of 0 ms: none over 50 ms) load average ${loadavg().map((l) => l.toFixed(1)).join(' ')}`);
} finally {
  await browser.close();
  await stopServed(v, home);
}
