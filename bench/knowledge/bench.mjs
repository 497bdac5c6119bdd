#!/usr/bin/env node
// The Knowledge Health scan from the page against a plain script issuing the same commands, and
// the note map opened to its first drawn frame against sigma.js + graphology drawing the same
// graph alone in a bare page (ForceAtlas2 in a worker), with the longest task and the JS heap.
//
//   node bench/knowledge/bench.mjs --library DIR [--rounds N] [--scan-only | --map-only] [--ours-only] [--at-rest] [--profile FILE] [--trace FILE]
//
// --profile writes CPU profiles of one more opening of each side and of its pan and zoom
// (FILE.ours.cpuprofile, FILE.ours-pan.cpuprofile, FILE.peer…, for Chromium's DevTools); --trace a
// performance trace of one more opening of ours and its pan and zoom. Every task over 50 ms of
// each round, opening and pan, is printed with its start, to tell which stage it was.
// --scan-only leaves the note map out; --map-only the scan; --ours-only the peer's drawing (no
// ratio). The library is indexed first either way (the map reads its links from the index, as it
// does once a folder has been opened).
import { mkdirSync, mkdtempSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { arg, bundlePageScript, chromium, median, pageProfiler, repoRoot as root, serveVellumly, stopServed } from '../common/vellumly.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const library = arg('--library', null);
const rounds = Number(arg('--rounds', '5'));
const scanOnly = process.argv.includes('--scan-only');
const mapOnly = process.argv.includes('--map-only');
const profile = arg('--profile', null);
// --ours-only leaves the peer's drawing out: for looking into our own rounds, no ratio printed.
const oursOnly = process.argv.includes('--ours-only');
// --trace FILE writes a performance trace (Chromium's, for its DevTools or a script) of one more
// opening of ours and its pan and zoom.
const trace = arg('--trace', null);
// --at-rest also times ours once its layout has stopped (the peer's never does): the tasks while
// it comes to rest, the same pan and zoom, and drawing the map whole after it.
const restToo = process.argv.includes('--at-rest');
if (!library) throw new Error('usage: bench.mjs --library DIR [--rounds N] [--scan-only | --map-only]');
// The scripted pan and zoom: drags of this many mouse steps, each followed by wheel turns in and out.
const PAN_ROUNDS = 3;
const PAN_STEPS = 30;
const WHEEL_STEPS = 10;
// Where each drag starts (CSS pixels from the top left): off the notes, which gather about the
// middle of the fitted map, so that a drag moves the camera and not a note (a press on a note of
// ours drags that note).
const PAN_FROM = { x: 160, y: 160 };
const binary = process.env.VELLUMLY_BIN ?? join(root, 'build', 'release', 'vellumly');

const home = mkdtempSync(join(tmpdir(), 'vellumly-knowledge-bench-'));
mkdirSync(join(home, '.local', 'share'), { recursive: true });
mkdirSync(join(home, 'run'), { recursive: true });
const v = await serveVellumly(binary, home);
const code = await bundlePageScript(join(here, 'entry.ts'), 'VellumlyKnowledgeBench', root);
const browser = await chromium.launch({ executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium', args: ['--no-sandbox', '--js-flags=--expose-gc', '--enable-precise-memory-info'] });
try {
  const page = await (await browser.newContext({ bypassCSP: true, viewport: { width: 1280, height: 800 } })).newPage();
  await page.goto(v.url);
  await page.setContent('<!doctype html><title>knowledge bench</title><body></body>');
  await page.addScriptTag({ content: code });
  page.on('pageerror', (e) => console.error('page error:', e.message));
  const bench = async (name, ...args) => {
    process.stderr.write(`${name}... `);
    const r = await page.evaluate(({ name, args }) => window.knowledgeBench[name](...args), { name, args });
    process.stderr.write('done\n');
    return r;
  };
  await bench('index', library);
  // A scripted pan and zoom over the open drawing: frames counted in the page meanwhile.
  const panZoom = async (close = true) => {
    await page.evaluate(() => window.knowledgeBench.countFrames());
    const started = Date.now();
    await page.mouse.move(PAN_FROM.x, PAN_FROM.y);
    for (let round = 0; round < PAN_ROUNDS; round++) {
      await page.mouse.down();
      for (let i = 1; i <= PAN_STEPS; i++) await page.mouse.move(PAN_FROM.x + (i * 300) / PAN_STEPS, PAN_FROM.y + (i * 120) / PAN_STEPS);
      await page.mouse.up();
      for (let i = 0; i < WHEEL_STEPS; i++) await page.mouse.wheel(0, i < WHEEL_STEPS / 2 ? -120 : 120);
      await page.mouse.move(PAN_FROM.x, PAN_FROM.y);
    }
    const r = await page.evaluate(() => window.knowledgeBench.framesCounted());
    if (close) await page.evaluate(() => window.knowledgeBench.closeDrawing());
    return { ...r, ms: Date.now() - started };
  };
  // Ours once the layout has stopped: coming to rest, the same pan and zoom, and drawing the map
  // whole after it.
  const atRest = async () => {
    const toRest = await bench('untilAtRest');
    const move = await panZoom(false);
    const after = await bench('untilAtRest');
    await page.evaluate(() => window.knowledgeBench.closeDrawing());
    return { toRest, move, after };
  };

  const scan = [];
  const plain = [];
  const map = [];
  const alone = [];
  let graph = null;
  // Each timing starts on a collected heap: the indexing before and the other side's answers
  // (tens of megabytes at 10,000 notes) are then never collected on the next one's clock, while
  // what a side allocates itself still is.
  const collect = () => page.evaluate(() => window.gc?.());
  const scanRound = async (name) => {
    await collect();
    return bench(name);
  };
  for (let i = 0; i < rounds; i++) {
    // Alternate who goes first so neither always meets a warm cache.
    if (mapOnly) {
      // no scan
    } else if (i % 2 === 0) {
      scan.push(await scanRound('healthScan'));
      plain.push(await scanRound('plainScan'));
    } else {
      plain.push(await scanRound('plainScan'));
      scan.push(await scanRound('healthScan'));
    }
    if (scanOnly) continue;
    // Each drawing starts on a collected heap, so neither pays for the other's garbage.
    await collect();
    const m = await bench('mapOpen', library);
    graph = m;
    map.push({ ...m, move: await panZoom(!restToo), rest: restToo ? await atRest() : null });
    if (oursOnly) continue;
    await collect();
    const p = await bench('sigmaAlone', library);
    alone.push({ ...p, move: await panZoom() });
  }
  if (profile && !scanOnly) {
    const record = await pageProfiler(page, profile);
    for (const who of oursOnly ? ['ours'] : ['ours', 'peer']) {
      await collect();
      await record(who, () => bench(who === 'ours' ? 'mapOpen' : 'sigmaAlone', library));
      // And its pan and zoom.
      await record(`${who}-pan`, () => panZoom());
    }
  }
  if (trace && !scanOnly) {
    await collect();
    await browser.startTracing(page, { path: trace, categories: ['devtools.timeline', 'disabled-by-default-devtools.timeline', 'toplevel', 'blink', 'v8.execute', 'gpu', 'cc', 'viz', 'benchmark'] });
    await bench('mapOpen', library);
    await panZoom(!restToo);
    if (restToo) await atRest();
    await browser.stopTracing();
  }
  if (!scanOnly) {
    const list = (m) => m.tasks.map((x) => `${x.ms}@${x.at}`).join(' ');
    for (const m of map) console.log(`ours: first frame ${m.ms.toFixed(0)} ms (read ${m.readMs.toFixed(0)}), tasks over 50 ms (length@start, ms): ${list(m)}`);
    for (const m of alone) console.log(`peer: first frame ${m.ms.toFixed(0)} ms, tasks over 50 ms (length@start, ms): ${list(m)}`);
    const rest = (m) => (m.move.restAt === null ? 'settling throughout' : `at rest from ${m.move.restAt} ms`);
    for (const m of map) console.log(`ours panning: ${m.move.fps.toFixed(0)} frames/s over ${m.move.ms} ms, ${rest(m)}, tasks over 50 ms: ${list(m.move)}`);
    for (const m of map.filter((x) => x.rest)) {
      const { toRest, move, after } = m.rest;
      // A wait that timed out never saw the map at rest (a small library's cola map never is).
      const waited = (r) => (r.timedOut ? `timed out after ${r.ms} ms` : `${r.ms} ms`);
      console.log(`ours coming to rest: ${waited(toRest)}, tasks over 50 ms: ${list(toRest)}`);
      console.log(`ours panning at rest: ${move.fps.toFixed(0)} frames/s over ${move.ms} ms (longest frame gap ${move.longestGapMs.toFixed(0)} ms), tasks over 50 ms: ${list(move)}`);
      console.log(`ours drawn whole after it: ${waited(after)}, tasks over 50 ms: ${list(after)}`);
    }
    for (const m of alone) console.log(`peer panning: ${m.move.fps.toFixed(0)} frames/s over ${m.move.ms} ms, tasks over 50 ms: ${list(m.move)}`);
  }
  if (!mapOnly) console.log(`scan rounds: ${scan.map((x) => x.toFixed(0)).join(' ')} ms; plain: ${plain.map((x) => x.toFixed(0)).join(' ')} ms`);
  const row = (what, ours, peer, goal) =>
    console.log(`| ${what} | ${median(ours).toFixed(0)} ms | ${median(peer).toFixed(0)} ms | ${(median(ours) / median(peer)).toFixed(2)} | ${goal} |`);
  const size = graph ? `${graph.nodes} notes, ${graph.edges} links` : 'note map left out';
  console.log(`library: ${library}, ${size}, ${rounds} rounds, medians, load average ${loadavg().map((x) => x.toFixed(1)).join(' ')}`);
  console.log('| Measure | Vellumly | Peer | Ratio | Goal |');
  console.log('|---|---|---|---|---|');
  if (!mapOnly) row('Knowledge Health scan (six index queries, rows, score)', scan, plain, '≤ 1.3');
  if (!scanOnly) {
    if (!oursOnly) row(`note map to its first drawn frame (${graph.large ? 'WebGL, layout in a worker' : 'cola'})`, map.map((m) => m.ms), alone.map((m) => m.ms), '≤ 1.5');
    console.log(`of which the graph read from the index: ${median(map.map((m) => m.readMs)).toFixed(0)} ms`);
    const fps = (xs) => xs.map((x) => x.move.fps.toFixed(0)).join(' ');
    const gap = (xs) => (xs.length ? Math.max(...xs.map((x) => x.move.longestGapMs)).toFixed(0) : '-');
    console.log(`pan and zoom: ours ${fps(map)} frames/s (longest frame gap ${gap(map)} ms), peer ${fps(alone)} frames/s (${gap(alone)} ms) (goal ≥ 30)`);
    const worst = (xs, key) => (xs.length ? Math.max(...xs.map((x) => x[key] ?? 0)).toFixed(0) : '-');
    console.log(`longest task: ours ${worst(map, 'longestTaskMs')} ms, peer ${worst(alone, 'longestTaskMs')} ms (goal ≤ 200 ms); ` +
      `JS heap after: ours ${worst(map, 'heapMiB')} MiB, peer ${worst(alone, 'heapMiB')} MiB`);
  }
} finally {
  await browser.close();
  await stopServed(v, home);
}
