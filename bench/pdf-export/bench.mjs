// Export to PDF of a 1 MB note through the real page (menu, page groups, html2pdf.js, the write
// in slices): wall time and the page's peak JS heap, against `chromium --headless --print-to-pdf`
// of the same note exported as HTML, in the same run. Also checks that no canvas the export draws
// is taller than 7,680 CSS pixels at scale 2. Prints a table, and per round on standard error when
// the last group was drawn and when the write began; not part of the test run.
// `--bytes N` sizes the note (1,000,000 by default).
import { execFileSync, spawnSync } from 'node:child_process';
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { arg, chromium, median, openNoteInPage, serveVellumly } from '../common/vellumly.mjs';

const ROUNDS = Number(arg('--rounds', '3'));
const TARGET_BYTES = Number(arg('--bytes', '1000000'));
// `--keep DIR` copies the first round's PDF and the peer's there, to look at their pages.
const KEEP = arg('--keep', '');
// `--profile FILE` writes the page's CPU profile of the first round's PDF export there.
const PROFILE = arg('--profile', '');
const MAX_CANVAS_HEIGHT = 7680 * 2;
const HEAP_POLL_MS = 50;
// Renderer memory is read from /proc this often, whatever the page is doing.
const RSS_POLL_MS = 250;
// How often a long export prints where it is (to standard error).
const PROGRESS_LOG_MS = 15_000;

/** A deterministic note of about 1 MB: headings, paragraphs, lists, tables and code. */
function sampleNote() {
  const words = 'plan budget venue printer draft review launch notes model result sample error bound table chart idea'.split(' ');
  let seed = 1;
  const rnd = () => ((seed = (seed * 1103515245 + 12345) % 2 ** 31) / 2 ** 31);
  const sentence = (n) => Array.from({ length: n }, () => words[Math.floor(rnd() * words.length)]).join(' ');
  const parts = ['# Sample\n'];
  let size = 0;
  for (let i = 1; size < TARGET_BYTES; i++) {
    const block =
      i % 7 === 0
        ? `| a | b | c |\n|---|---|---|\n${Array.from({ length: 5 }, () => `| ${sentence(2)} | ${sentence(2)} | ${sentence(2)} |`).join('\n')}\n`
        : i % 5 === 0
          ? `\`\`\`js\n${Array.from({ length: 6 }, (_, k) => `const v${k} = '${sentence(3)}';`).join('\n')}\n\`\`\`\n`
          : i % 3 === 0
            ? `${Array.from({ length: 4 }, () => `- ${sentence(8)}`).join('\n')}\n`
            : i % 20 === 1
              ? `## Part ${i}\n`
              : `${sentence(60)}.\n`;
    parts.push(block);
    size += block.length + 1;
  }
  return parts.join('\n');
}

/** Resident memory of the renderer processes under the process `root`, read from outside:
 * the page's own timers and the inspector both wait while the page runs one long task (the PDF
 * writer's output). */
function rendererRss(root) {
  const parent = new Map();
  for (const pid of readdirSync('/proc')) {
    if (!/^\d+$/.test(pid)) continue;
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
      parent.set(Number(pid), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch {
      // the process ended
    }
  }
  const under = (pid) => {
    for (let p = pid; p > 1; p = parent.get(p) ?? 0) if (p === root) return true;
    return false;
  };
  let total = 0;
  for (const pid of parent.keys()) {
    if (!under(pid)) continue;
    try {
      if (!readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes('--type=renderer')) continue;
      total += Number(/VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))?.[1] ?? 0) * 1024;
    } catch {
      // the process ended
    }
  }
  return total;
}

const pages = (file) => Number(/Pages:\s+(\d+)/.exec(execFileSync('pdfinfo', [file]).toString())?.[1]);

const work = mkdtempSync(join(tmpdir(), 'vellumly-bench-pdf-'));
const home = join(work, 'home');
mkdirSync(join(home, 'Notes'), { recursive: true });
mkdirSync(join(home, 'run'), { recursive: true });
const notePath = join(home, 'Notes', 'Sample.md');
writeFileSync(notePath, sampleNote());
const { url, child } = await serveVellumly(process.env.VELLUMLY_BIN, home, ['--test-hooks']);
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--enable-precise-memory-info'] });
// Chromium runs as a child of this process.
const browserPid = process.pid;
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  // The first-start setup guide would cover the window.
  await page.addInitScript(() => localStorage.setItem('vellumly-onboarding-v3-complete', 'true'));
  // Every canvas height the page sets, to check the export's rasters stay within the limit.
  await page.addInitScript(() => {
    const desc = Object.getOwnPropertyDescriptor(HTMLCanvasElement.prototype, 'height');
    window.__maxCanvasHeight = 0;
    Object.defineProperty(HTMLCanvasElement.prototype, 'height', {
      get() {
        return desc.get.call(this);
      },
      set(v) {
        window.__maxCanvasHeight = Math.max(window.__maxCanvasHeight, Number(v));
        desc.set.call(this, v);
      },
    });
  });
  const call = await openNoteInPage(page, url, notePath);

  const cdp = await page.context().newCDPSession(page);
  page.on('console', (m) => m.type() === 'error' && console.error(`page: ${m.text()}`));
  page.on('crash', () => console.error('page: crashed'));
  const exportAs = async (item, target) => {
    await call('plugin:vellumly-test|dialog_answers', { answers: [target] });
    await page.keyboard.press('Control+e');
    await page.getByRole('menuitem', { name: item }).click();
    const start = performance.now();
    const phases = { groups: 0, writing: 0, peakHeap: 0, peakRss: 0 };
    const rssTimer = setInterval(() => (phases.peakRss = Math.max(phases.peakRss, rendererRss(browserPid))), RSS_POLL_MS);
    let lastShown = start;
    while (true) {
      // The inspector answers even while the page runs one long task (the PDF writer's output),
      // which a timer in the page would miss.
      const heap = await cdp.send('Runtime.getHeapUsage').catch(() => ({ usedSize: 0 }));
      phases.peakHeap = Math.max(phases.peakHeap, heap.usedSize);
      if (!phases.groups && item === 'Export to PDF') {
        const line = await page.getByTestId('progress-overlay').locator('.line').textContent({ timeout: 1000 }).catch(() => '');
        if (/^100%/.test(line ?? '')) phases.groups = performance.now() - start;
      }
      if (!phases.writing && readdirSync(dirname(target)).some((name) => name.startsWith('.tmp'))) phases.writing = performance.now() - start;
      if (performance.now() - lastShown > PROGRESS_LOG_MS) {
        lastShown = performance.now();
        const line = await page.getByTestId('progress-overlay').locator('.line').textContent({ timeout: 1000 }).catch(() => 'no overlay');
        const alert = await page.getByRole('dialog').textContent({ timeout: 1000 }).catch(() => '');
        console.error(`${item}: ${line}${alert ? ` / dialog: ${alert}` : ''}`);
      }
      // A plain selector first: a role query walks the whole page's accessibility tree on the
      // page's thread every poll, time the export it measures then loses.
      if ((await page.locator('[role="dialog"]').count()) > 0) {
        const failed = page.getByRole('dialog', { name: 'Export failed' });
        if ((await failed.count()) > 0) throw new Error(`${item} failed: ${await failed.textContent()}`);
      }
      try {
        if (statSync(target).size > 0 && (await page.getByTestId('progress-overlay').count()) === 0) {
          clearInterval(rssTimer);
          return { ...phases, total: performance.now() - start };
        }
      } catch {
        // not written yet
      }
      await new Promise((r) => setTimeout(r, HEAP_POLL_MS));
    }
  };

  const html = join(work, 'Sample.html');
  await exportAs('Export to HTML', html);

  const ours = [];
  const heaps = [];
  const rss = [];
  const peer = [];
  let ourPages = 0;
  let peerPages = 0;
  for (let round = 0; round < ROUNDS; round++) {
    const target = join(work, `Sample-${round}.pdf`);
    await cdp.send('HeapProfiler.collectGarbage');
    const profiling = PROFILE && round === 0;
    if (profiling) {
      await cdp.send('Profiler.enable');
      await cdp.send('Profiler.setSamplingInterval', { interval: 500 });
      await cdp.send('Profiler.start');
    }
    const run = await exportAs('Export to PDF', target);
    if (profiling) writeFileSync(PROFILE, JSON.stringify((await cdp.send('Profiler.stop')).profile));
    ours.push(run.total);
    heaps.push(run.peakHeap);
    rss.push(run.peakRss);
    ourPages = pages(target);
    const s = (v) => (v ? `${(v / 1000).toFixed(1)} s` : '?');
    console.error(`round ${round + 1}: ${s(run.total)}; last group drawn by ${s(run.groups)}, writing from ${s(run.writing)}; ${(statSync(target).size / 2 ** 20).toFixed(1)} MiB`);

    const printed = join(work, `Peer-${round}.pdf`);
    const peerStart = performance.now();
    const printing = spawnSync('/usr/bin/chromium', ['--headless', '--no-sandbox', '--disable-gpu', '--no-pdf-header-footer', `--print-to-pdf=${printed}`, `file://${html}`], { stdio: 'ignore' });
    if (printing.status !== 0) throw new Error('chromium --print-to-pdf failed');
    peer.push(performance.now() - peerStart);
    peerPages = pages(printed);
    if (KEEP && round === 0) {
      mkdirSync(KEEP, { recursive: true });
      copyFileSync(target, join(KEEP, 'vellumly.pdf'));
      copyFileSync(printed, join(KEEP, 'chromium.pdf'));
    }
  }
  const maxCanvas = await page.evaluate(() => window.__maxCanvasHeight);
  const ms = (v) => `${(v / 1000).toFixed(2)} s`;
  console.log(`PDF export of a ${(statSync(notePath).size / 1e6).toFixed(2)} MB note, ${ROUNDS} rounds, medians`);
  console.log(`| Vellumly (page) | ${ms(median(ours))} | ${ourPages} pages | peak JS heap ${(median(heaps) / 2 ** 20).toFixed(0)} MiB between tasks, renderer resident ${(median(rss) / 2 ** 20).toFixed(0)} MiB |`);
  console.log(`| chromium --print-to-pdf | ${ms(median(peer))} | ${peerPages} pages | |`);
  console.log(`ratio ${(median(ours) / median(peer)).toFixed(2)} (informational); tallest canvas ${maxCanvas} px (limit ${MAX_CANVAS_HEIGHT}) ${maxCanvas <= MAX_CANVAS_HEIGHT ? 'ok' : 'EXCEEDED'}`);
  if (maxCanvas > MAX_CANVAS_HEIGHT) process.exitCode = 1;
} finally {
  await browser.close();
  child.kill('SIGTERM');
  rmSync(work, { recursive: true, force: true });
}
