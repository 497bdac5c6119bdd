#!/usr/bin/env node
// The Knowledge Health scan from the page against a plain script issuing the same commands, and
// the note map opened to its first laid-out frame against cytoscape drawing the same graph alone.
//
//   node bench/knowledge/bench.mjs --library DIR [--rounds N] [--scan-only]
//
// --scan-only leaves the note map out: at 10,000 notes each of its drawings takes minutes.
import { mkdirSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { arg, bundlePageScript, chromium, median, repoRoot as root, serveVellumly, stopServed } from '../common/vellumly.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const library = arg('--library', null);
const rounds = Number(arg('--rounds', '5'));
const scanOnly = process.argv.includes('--scan-only');
if (!library) throw new Error('usage: bench.mjs --library DIR [--rounds N] [--scan-only]');
const binary = process.env.VELLUMLY_BIN ?? join(root, 'build', 'release', 'vellumly');

const home = mkdtempSync(join(tmpdir(), 'vellumly-knowledge-bench-'));
mkdirSync(join(home, '.local', 'share'), { recursive: true });
mkdirSync(join(home, 'run'), { recursive: true });
const v = await serveVellumly(binary, home);
const code = await bundlePageScript(join(here, 'entry.ts'), 'VellumlyKnowledgeBench', root);
const browser = await chromium.launch({ executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium', args: ['--no-sandbox', '--js-flags=--expose-gc'] });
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
    if (i % 2 === 0) {
      scan.push(await scanRound('healthScan'));
      plain.push(await scanRound('plainScan'));
    } else {
      plain.push(await scanRound('plainScan'));
      scan.push(await scanRound('healthScan'));
    }
    if (scanOnly) continue;
    // A map of thousands of notes holds the layout's square matrices: each drawing's are
    // collected before the next one starts, so neither pays for (or runs out of memory on) the other.
    await collect();
    const m = await bench('mapOpen', library);
    graph = m;
    map.push(m.ms);
    await collect();
    alone.push(await bench('cytoscapeAlone', library));
  }
  console.log(`scan rounds: ${scan.map((x) => x.toFixed(0)).join(' ')} ms; plain: ${plain.map((x) => x.toFixed(0)).join(' ')} ms`);
  const row = (what, ours, peer, goal) =>
    console.log(`| ${what} | ${median(ours).toFixed(0)} ms | ${median(peer).toFixed(0)} ms | ${(median(ours) / median(peer)).toFixed(2)} | ${goal} |`);
  const size = graph ? `${graph.nodes} notes, ${graph.edges} links` : 'note map left out';
  console.log(`library: ${library}, ${size}, ${rounds} rounds, medians`);
  console.log('| Measure | Vellumly | Peer | Ratio | Goal |');
  console.log('|---|---|---|---|---|');
  row('Knowledge Health scan (six index queries, rows, score)', scan, plain, '≤ 1.3');
  if (!scanOnly) row('note map to its first laid-out frame', map, alone, '');
} finally {
  await browser.close();
  await stopServed(v, home);
}
