#!/usr/bin/env node
// Typing and opening in the page's editors against bare editors. Key-to-paint latency (p50/p99)
// for 200 characters typed at the end of a 5,000-line note while a 2 MB note is open in another
// tab, in the Editor and the Visual Editor, against a bare CodeMirror 6 page and a bare TipTap
// page holding the same text, served from the same back end in the same run. Then opening the
// 2 MB note: time to an editable view and the longest task. Then switching notes of several sizes
// to the Visual Editor (its size limit raised for the run) against a bare TipTap page loading the
// same text, and the refusal of a note just over the real limit. Prints tables; not part of the
// test run.
//
//   node bench/editor/bench.mjs [--keys 200] [--rounds 1] [--sizes 128,256,384,512,1024,2048] [--switch-only]
import { mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { arg, bundlePageScript, chromium, repoRoot as root, serveVellumly, stopServed } from '../common/vellumly.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const KEYS = Number(arg('--keys', '200'));
const ROUNDS = Number(arg('--rounds', '1'));
/** A folder for CPU profiles of our typing runs (one per mode and round), or null. */
const PROFILE_DIR = arg('--profile', null);
/** Pause between keys, so each key is its own frame (a fast typist's pace). */
const KEY_GAP_MS = 30;
const LONG_NOTE_LINES = 5000;
const BIG_NOTE_BYTES = 2 * 1024 * 1024;
/** Note sizes (KiB) switched to the Visual Editor against bare TipTap. */
const SWITCH_SIZES_KIB = arg('--sizes', '128,256,384,512,1024,2048').split(',').map(Number);
/** Only the switch at several sizes and the refusal, without the typing runs. */
const SWITCH_ONLY = process.argv.includes('--switch-only');
/** The page's own limit for the Visual Editor, read from the front end's source. */
const VISUAL_LIMIT = Number(/VISUAL_EDITOR_MAX_BYTES = ([\d_]+)/.exec(readFileSync(join(root, 'frontend', 'src', 'state', 'tabs', 'modes.ts'), 'utf8'))[1].replaceAll('_', ''));
const NO_LIMIT = Number.MAX_SAFE_INTEGER;
const binary = process.env.VELLUMLY_BIN ?? join(root, 'build', 'release', 'vellumly');

// A note of the usual shapes: headings, paragraphs, lists, tasks, quotes, code and tables.
function noteLines(count, seed) {
  const words = 'plan budget venue printer draft review launch notes model result sample error bound table chart idea'.split(' ');
  let s = seed;
  const word = () => words[(s = (s * 1103515245 + 12345) % 2147483648) % words.length];
  const sentence = (n) => Array.from({ length: n }, word).join(' ');
  const lines = [];
  for (let i = 0; lines.length < count; i++) {
    switch (i % 8) {
      case 0: lines.push(`## Section ${i} ${sentence(3)}`, ''); break;
      case 1: lines.push(`${sentence(14)} **${word()}** and _${word()}_ with [[${word()}]].`, ''); break;
      case 2: lines.push(`- ${sentence(5)}`, `- ${sentence(6)}`, `- [ ] ${sentence(4)}`, ''); break;
      case 3: lines.push(`> ${sentence(10)}`, ''); break;
      case 4: lines.push('```js', `const ${word()} = ${i};`, '```', ''); break;
      case 5: lines.push('| a | b |', '| :-- | --: |', `| ${word()} | ${i} |`, ''); break;
      default: lines.push(sentence(12), sentence(9), '');
    }
  }
  return lines.slice(0, count).join('\n') + '\n';
}

// ASCII only, so characters and bytes agree.
function bigNote(bytes = BIG_NOTE_BYTES) {
  let text = '';
  let seed = 7;
  while (text.length < bytes) text += noteLines(500, seed++);
  return text.slice(0, bytes);
}

// Key-to-paint: from the key event to the first task after the next frame was drawn.
function instrument() {
  window.__latencies = [];
  document.addEventListener(
    'keydown',
    (e) => {
      const t0 = e.timeStamp;
      requestAnimationFrame(() => {
        const channel = new MessageChannel();
        channel.port1.onmessage = () => window.__latencies.push(performance.now() - t0);
        channel.port2.postMessage(0);
      });
    },
    true,
  );
  window.__longest = 0;
  new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) window.__longest = Math.max(window.__longest, entry.duration);
  }).observe({ type: 'longtask', buffered: false });
}

// Samples the page's main thread while `work` runs; writes the profile and prints where the time went.
async function profiled(page, name, work) {
  if (!PROFILE_DIR) return work();
  mkdirSync(PROFILE_DIR, { recursive: true });
  const tracePath = join(PROFILE_DIR, `${name}.trace.json`);
  await page.context().browser().startTracing(page, { path: tracePath, categories: ['devtools.timeline', 'disabled-by-default-devtools.timeline'] });
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Profiler.enable');
  await cdp.send('Profiler.setSamplingInterval', { interval: 200 });
  await cdp.send('Profiler.start');
  const result = await work();
  const { profile } = await cdp.send('Profiler.stop');
  await cdp.detach();
  await page.context().browser().stopTracing();
  // Rendering work the JavaScript profile does not show: style, layout, paint.
  const rendering = new Map();
  const events = JSON.parse(readFileSync(tracePath, 'utf8')).traceEvents ?? [];
  let longestTask = null;
  for (const e of events) {
    if (e.ph === 'X' && e.name === 'RunTask' && (!longestTask || e.dur > longestTask.dur)) longestTask = e;
  }
  for (const e of events) {
    if (e.ph === 'X' && ['UpdateLayoutTree', 'Layout', 'PrePaint', 'Paint', 'Layerize', 'Commit', 'HitTest', 'ParseHTML'].includes(e.name)) {
      rendering.set(e.name, (rendering.get(e.name) ?? 0) + e.dur / 1000);
    }
  }
  console.log(`-- ${name}: rendering, ms  ${[...rendering].map(([k, v]) => `${k} ${v.toFixed(0)}`).join('  ')}`);
  writeFileSync(join(PROFILE_DIR, `${name}.cpuprofile`), JSON.stringify(profile));
  const self = new Map();
  const byId = new Map(profile.nodes.map((n) => [n.id, n]));
  const gaps = profile.timeDeltas ?? [];
  profile.samples.forEach((id, i) => {
    const f = byId.get(id).callFrame;
    const where = `${f.functionName || '(anonymous)'} ${f.url.split('/').pop()}:${f.lineNumber + 1}`;
    self.set(where, (self.get(where) ?? 0) + (gaps[i] ?? 0) / 1000);
  });
  if (longestTask) {
    // Where the longest task's time went: the samples taken inside it.
    const inTask = new Map();
    let t = profile.startTime;
    profile.samples.forEach((id, i) => {
      t += gaps[i] ?? 0;
      if (t < longestTask.ts || t > longestTask.ts + longestTask.dur) return;
      const f = byId.get(id).callFrame;
      const where = `${f.functionName || '(anonymous)'} ${f.url.split('/').pop()}:${f.lineNumber + 1}`;
      inTask.set(where, (inTask.get(where) ?? 0) + (gaps[i] ?? 0) / 1000);
    });
    const rows = [...inTask].sort((a, b) => b[1] - a[1]).slice(0, 15);
    console.log(`-- ${name}: longest task ${(longestTask.dur / 1000).toFixed(0)} ms, self time inside it`);
    for (const [where, ms] of rows) console.log(`${ms.toFixed(1).padStart(9)}  ${where}`);
  }
  const top = [...self].filter(([w]) => !w.startsWith('(idle)') && !w.startsWith('(program)')).sort((a, b) => b[1] - a[1]).slice(0, 25);
  console.log(`-- ${name}: self time, ms`);
  for (const [where, ms] of top) console.log(`${ms.toFixed(1).padStart(9)}  ${where}`);
  return result;
}

async function typeKeys(page) {
  await page.evaluate(() => (window.__latencies = []));
  for (let i = 0; i < KEYS; i++) {
    await page.keyboard.type(i % 20 === 19 ? ' ' : 'abcdefghijklmnopqrs'[i % 19]);
    await page.waitForTimeout(KEY_GAP_MS);
  }
  await page.waitForTimeout(200);
  return page.evaluate(() => window.__latencies);
}

const pct = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
};

// The key the page keeps once its setup guide is done (as the end-to-end tests set it).
const ONBOARDING_COMPLETE_KEY = 'vellumly-onboarding-v3-complete';

// `files`: name to text, written into the notes folder; `timings`: the page's overrides.
async function withVellumly(browser, run, { files = null, timings = {} } = {}) {
  const home = mkdtempSync(join(tmpdir(), 'vellumly-editor-bench-'));
  mkdirSync(join(home, '.local', 'share'), { recursive: true });
  mkdirSync(join(home, 'run'), { recursive: true });
  const notes = join(home, 'Vellumly');
  mkdirSync(notes, { recursive: true });
  for (const [name, text] of Object.entries(files ?? { 'long.md': noteLines(LONG_NOTE_LINES, 1), 'big.md': bigNote() })) {
    writeFileSync(join(notes, name), text);
  }
  const v = await serveVellumly(binary, home, ['--test-hooks']);
  const context = await browser.newContext({ bypassCSP: true, viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  try {
    await page.addInitScript(([guideDone, extra]) => {
      window.vellumlyTimings = { splashHoldMs: 0, splashFadeMs: 0, ...extra };
      // The setup guide covers the window at a first start (and its "Open File" button with it).
      if (localStorage.getItem(guideDone) === null) localStorage.setItem(guideDone, 'true');
    }, [ONBOARDING_COMPLETE_KEY, timings]);
    await page.goto(v.url);
    await page.locator('[data-workspace-ready="true"]').waitFor();
    await page.evaluate(instrument);
    return await run(page, notes, v.url);
  } finally {
    await context.close();
    await stopServed(v, home);
  }
}

async function openNote(page, file) {
  await page.evaluate((p) => window.vellumlyBridge.invoke('plugin:vellumly-test|dialog_answers', { answers: [p] }), file);
  await page.getByRole('button', { name: 'Open File' }).click();
}

let round = 0;
async function ours(browser) {
  round++;
  return withVellumly(browser, async (page, notes) => {
    // Opening the 2 MB note: until its editor takes a key, and the longest task on the way.
    await page.evaluate(() => (window.__longest = 0));
    const t0 = Date.now();
    let openMs = 0;
    await profiled(page, `open-${round}`, async () => {
      await openNote(page, join(notes, 'big.md'));
      await page.locator('.source-pane .cm-content[contenteditable="true"]').waitFor();
      openMs = Date.now() - t0;
      await page.waitForTimeout(500);
    });
    const longest = await page.evaluate(() => window.__longest);

    await openNote(page, join(notes, 'long.md'));
    await page.getByRole('tab', { name: /^long\.md/ }).and(page.locator('[aria-selected="true"]')).waitFor();
    const mode = async (key, selector, name) => {
      await page.keyboard.press(`Control+${key}`);
      await page.locator(selector).waitFor().catch(async (e) => {
        await page.screenshot({ path: join(tmpdir(), 'vellumly-editor-bench-failure.png') });
        throw e;
      });
      await page.locator(selector).click();
      await page.keyboard.press('Control+End');
      await page.waitForTimeout(300);
      return profiled(page, `${name}-${round}`, () => typeKeys(page));
    };
    const visual = await mode('4', '.visual-pane .ProseMirror', 'visual');
    const editor = await mode('3', '.source-pane .cm-content', 'editor');
    return { openMs, longest, visual, editor };
  });
}

async function peer(browser, code, kind) {
  const text = noteLines(LONG_NOTE_LINES, 1);
  return withVellumly(browser, async (page) => {
    await page.setContent('<!doctype html><title>peer</title>');
    await page.addScriptTag({ content: code });
    await page.evaluate(instrument);
    await page.evaluate(([k, t]) => window.peerBench[k](t), [kind, text]);
    // Into the text as in our pages: a click (the pointer then rests over the text, and the
    // browser re-checks what lies under it after every change) and Control+End.
    await page.locator(kind === 'codemirror' ? '.cm-content' : '.ProseMirror').click();
    await page.keyboard.press('Control+End');
    await page.waitForTimeout(300);
    return profiled(page, `${kind}-${round}`, () => typeKeys(page));
  });
}

// CPU seconds the pages' renderer processes have used so far. On a loaded machine the wall time of
// a long task is much of it waiting for a core; its CPU time swings less from run to run.
async function rendererCpu(browser) {
  const cdp = await browser.newBrowserCDPSession();
  try {
    const { processInfo } = await cdp.send('SystemInfo.getProcessInfo');
    return processInfo.filter((p) => p.type === 'renderer').reduce((sum, p) => sum + p.cpuTime, 0);
  } finally {
    await cdp.detach();
  }
}

// A note of `bytes` switched from the Editor to the Visual Editor (the limit raised once the note
// has opened in the Editor): until the document is editable and drawn.
async function oursSwitch(browser, bytes) {
  return withVellumly(
    browser,
    async (page, notes) => {
      await openNote(page, join(notes, 'switch.md'));
      await page.locator('.source-pane .cm-content[contenteditable="true"]').waitFor();
      await page.waitForTimeout(300);
      await page.evaluate((limit) => (window.vellumlyTimings.visualEditorMaxBytes = limit), NO_LIMIT);
      const cpu0 = await rendererCpu(browser);
      const t0 = Date.now();
      await page.keyboard.press('Control+4');
      await page.locator('.visual-pane .ProseMirror[contenteditable="true"]').waitFor({ timeout: 600_000 });
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
      const ms = Date.now() - t0;
      return { ms, cpuMs: ((await rendererCpu(browser)) - cpu0) * 1000 };
    },
    { files: { 'switch.md': bigNote(bytes) }, timings: { visualEditorMaxBytes: 0 } },
  );
}

// A bare TipTap page loading the same text: until it is editable and drawn.
async function peerOpen(browser, code, bytes) {
  return withVellumly(
    browser,
    async (page) => {
      await page.setContent('<!doctype html><title>peer</title>');
      await page.addScriptTag({ content: code });
      await page.evaluate((t) => (window.__text = t), bigNote(bytes));
      const cpu0 = await rendererCpu(browser);
      const ms = await page.evaluate(async () => {
        const t0 = performance.now();
        window.peerBench.tiptap(window.__text);
        await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
        return performance.now() - t0;
      });
      return { ms, cpuMs: ((await rendererCpu(browser)) - cpu0) * 1000 };
    },
    { files: {} },
  );
}

// Opening the 2 MB note in the Editor alone: the yardstick for how much slower this machine is now
// than the idle one the README's editor rows were taken on.
async function openBig(browser) {
  return withVellumly(browser, async (page, notes) => {
    const t0 = Date.now();
    await openNote(page, join(notes, 'big.md'));
    await page.locator('.source-pane .cm-content[contenteditable="true"]').waitFor();
    return Date.now() - t0;
  });
}
/** Opening the 2 MB note in the Editor on the idle machine (the README's row). */
const IDLE_OPEN_MS = 643;

// A note one byte over the real limit: the switch is refused with a notice and the Editor stays.
async function refusal(browser) {
  return withVellumly(
    browser,
    async (page, notes) => {
      await openNote(page, join(notes, 'over.md'));
      await page.locator('.source-pane .cm-content[contenteditable="true"]').waitFor();
      await page.locator('[role="status"]', { hasText: "over the Visual Editor's limit" }).first().waitFor();
      const before = await page.locator('[role="status"]', { hasText: 'stays in the Editor' }).count();
      const t0 = Date.now();
      await page.keyboard.press('Control+4');
      await page.locator('[role="status"]', { hasText: 'stays in the Editor' }).nth(before).waitFor();
      const ms = Date.now() - t0;
      const mode = await page.getByTestId('note-pane').getAttribute('data-mode');
      if (mode !== 'editor') throw new Error(`a note over the limit went to ${mode}`);
      return ms;
    },
    { files: { 'over.md': bigNote(VISUAL_LIMIT + 1) } },
  );
}

const code = await bundlePageScript(join(here, 'peer.ts'), 'VellumlyEditorPeer', here);
const browser = await chromium.launch({ executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium', args: ['--no-sandbox', '--disable-dev-shm-usage'] });
const runs = { editor: [], visual: [], codemirror: [], tiptap: [] };
const opens = [];
const switches = new Map(SWITCH_SIZES_KIB.map((kib) => [kib, { ours: [], tiptap: [] }]));
const refusals = [];
const loads = [loadavg()[0]];
try {
  for (let r = 0; r < ROUNDS; r++) {
    if (!SWITCH_ONLY) {
      const o = await ours(browser);
      runs.editor.push(...o.editor);
      runs.visual.push(...o.visual);
      opens.push(o);
      runs.codemirror.push(...(await peer(browser, code, 'codemirror')));
      runs.tiptap.push(...(await peer(browser, code, 'tiptap')));
    } else {
      opens.push({ openMs: await openBig(browser), longest: 0 });
    }
    for (const kib of SWITCH_SIZES_KIB) {
      // Who goes first alternates by round, so a load that rises during the run hits both sides.
      const row = switches.get(kib);
      const sides = [async () => row.ours.push(await oursSwitch(browser, kib * 1024)), async () => row.tiptap.push(await peerOpen(browser, code, kib * 1024))];
      if (r % 2) sides.reverse();
      for (const side of sides) await side();
      const [o, t] = [row.ours.at(-1), row.tiptap.at(-1)];
      console.error(`round ${r + 1}, ${kib} KiB: ours ${o.ms} ms (CPU ${o.cpuMs.toFixed(0)} ms), TipTap ${t.ms.toFixed(0)} ms (CPU ${t.cpuMs.toFixed(0)} ms), load ${loadavg()[0].toFixed(1)}`);
    }
    refusals.push(await refusal(browser));
    loads.push(loadavg()[0]);
  }
} finally {
  await browser.close();
}

const row = (name, xs) => `${name.padEnd(28)} p50 ${pct(xs, 50).toFixed(1).padStart(6)} ms   p99 ${pct(xs, 99).toFixed(1).padStart(6)} ms   (${xs.length} keys)`;
console.log(`load average (1 min) during the run: ${Math.min(...loads).toFixed(1)}–${Math.max(...loads).toFixed(1)}; rounds: ${ROUNDS}`);
if (!SWITCH_ONLY) {
  console.log(`typing ${KEYS} characters at the end of a ${LONG_NOTE_LINES}-line note, a 2 MB note open in another tab`);
  console.log(row('Editor', runs.editor));
  console.log(row('bare CodeMirror 6', runs.codemirror));
  console.log(row('Visual Editor', runs.visual));
  console.log(row('bare TipTap', runs.tiptap));
  console.log(`ratio Editor / CodeMirror      p50 ${(pct(runs.editor, 50) / pct(runs.codemirror, 50)).toFixed(2)}x   p99 ${(pct(runs.editor, 99) / pct(runs.codemirror, 99)).toFixed(2)}x`);
  console.log(`ratio Visual Editor / TipTap   p50 ${(pct(runs.visual, 50) / pct(runs.tiptap, 50)).toFixed(2)}x   p99 ${(pct(runs.visual, 99) / pct(runs.tiptap, 99)).toFixed(2)}x`);
  const openMs = opens.map((o) => o.openMs);
  const longest = opens.map((o) => o.longest);
  console.log(`opening the 2 MB note: editable after ${pct(openMs, 50).toFixed(0)} ms, longest task ${Math.max(...longest).toFixed(0)} ms`);
}
const slower = pct(opens.map((o) => o.openMs), 50) / IDLE_OPEN_MS;
console.log(`yardstick: opening the 2 MB note in the Editor took ${pct(opens.map((o) => o.openMs), 50).toFixed(0)} ms (${IDLE_OPEN_MS} ms idle): this machine is ${slower.toFixed(1)}x slower now`);
console.log(`switching to the Visual Editor (limit raised for the run; the real limit is ${VISUAL_LIMIT} bytes), medians;`);
console.log('CPU: the renderer processes\' CPU time meanwhile (steadier than the wall time on a loaded machine)');
console.log('idle estimate: the Visual Editor\'s time divided by the yardstick\'s slow-down');
console.log(`${'size'.padStart(9)} ${'Visual Editor'.padStart(14)} ${'(CPU)'.padStart(9)} ${'bare TipTap'.padStart(12)} ${'(CPU)'.padStart(9)} ${'ratio'.padStart(6)} ${'CPU ratio'.padStart(9)} ${'idle est.'.padStart(10)}`);
for (const [kib, r] of switches) {
  const med = (xs, k) => pct(xs.map((x) => x[k]), 50);
  const [o, oc, t, tc] = [med(r.ours, 'ms'), med(r.ours, 'cpuMs'), med(r.tiptap, 'ms'), med(r.tiptap, 'cpuMs')];
  const ms = (x) => `${x.toFixed(0)} ms`;
  console.log(`${`${kib} KiB`.padStart(9)} ${ms(o).padStart(14)} ${ms(oc).padStart(9)} ${ms(t).padStart(12)} ${ms(tc).padStart(9)} ${`${(o / t).toFixed(2)}x`.padStart(6)} ${`${(oc / tc).toFixed(2)}x`.padStart(9)} ${ms(o / slower).padStart(10)}`);
}
console.log(`a note of ${VISUAL_LIMIT + 1} bytes: the switch refused with its notice after ${pct(refusals, 50).toFixed(0)} ms, the Editor kept`);
