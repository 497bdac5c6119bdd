// Exports one note of every kind of block (headings, a table, code, a list, a quote, a diagram,
// an image from data and one from a file next to the note, long paragraphs, a block taller than
// a page group) to PDF through the real page, once in the light and once in the dark theme, and
// leaves both PDFs in a folder, to compare one build's pages with another's:
//   node bench/pdf-export/looks.mjs --out DIR [--note FILE]   (VELLUMLY_BIN names the program)
// then `pdftoppm -r 60 -png DIR/light.pdf DIR/light` and the same for another build's folder.
import { mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { deflateSync } from 'node:zlib';
import { arg, chromium, openNoteInPage, serveVellumly } from '../common/vellumly.mjs';

const OUT = arg('--out', 'pdf-looks');
// `--note FILE` exports that note instead of the one below.
const NOTE = arg('--note', '');
const EXPORT_WAIT_MS = 120_000;
const POLL_MS = 100;

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
const crc32 = (buf) => {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
};
/** An RGB PNG of width x height whose pixel colours come from colour(x, y). */
export function png(width, height, colour) {
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(body));
    return Buffer.concat([len, body, crc]);
  };
  const head = Buffer.alloc(13);
  head.writeUInt32BE(width, 0);
  head.writeUInt32BE(height, 4);
  head[8] = 8;
  head[9] = 2;
  const rows = Buffer.alloc(height * (1 + 3 * width));
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) rows.set(colour(x, y), y * (1 + 3 * width) + 1 + 3 * x);
  }
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', head), chunk('IDAT', deflateSync(rows)), chunk('IEND', Buffer.alloc(0))]);
}

const words = 'plan budget venue printer draft review launch notes model result sample error bound table chart idea'.split(' ');
const paragraph = (n, seed) => Array.from({ length: n }, (_, i) => words[(i * 7 + seed * 3) % words.length]).join(' ') + '.';
const checker = png(160, 120, (x, y) => ((x >> 4) + (y >> 4)) % 2 ? [200, 40, 40] : [40, 90, 200]);
const note = [
  '# Looks of an exported note',
  `${paragraph(120, 1)}`,
  '## A table',
  '| Name | Kind | Count |\n|---|---|---:|\n| venue | place | 3 |\n| printer | device | 12 |\n| budget | money | 7 |',
  '### Code',
  "```js\nfunction total(rows) {\n  // adds the counts\n  return rows.reduce((sum, r) => sum + r.count, 0);\n}\n```",
  '- a list item with `inline code`\n- [x] a task done\n- [ ] a task open\n  1. nested, numbered',
  '> A quote, with **bold** and *italic* and a [link](https://example.org).',
  `![from data](data:image/png;base64,${checker.toString('base64')})`,
  '![from a file](gradient.png)',
  '```mermaid\ngraph LR\n  A[Start] --> B{Choice}\n  B --> C[One]\n  B --> D[Other]\n```',
  ...Array.from({ length: 30 }, (_, i) => (i % 6 === 5 ? `## Section ${i}\n\n${paragraph(60, i)}` : paragraph(90, i))),
  '<div style="height: 9000px; background: linear-gradient(#ffffff, #336699)"></div>',
  '## After the tall block',
  paragraph(200, 99),
].join('\n\n');

const work = mkdtempSync(join(tmpdir(), 'vellumly-pdf-looks-'));
const home = join(work, 'home');
mkdirSync(join(home, 'Notes'), { recursive: true });
mkdirSync(join(home, 'run'), { recursive: true });
const notePath = join(home, 'Notes', 'Looks.md');
writeFileSync(notePath, NOTE ? readFileSync(NOTE) : note);
writeFileSync(join(home, 'Notes', 'gradient.png'), png(300, 200, (x, y) => [x * 0.8, y, 255 - x * 0.8]));
mkdirSync(OUT, { recursive: true });
const { url, child } = await serveVellumly(process.env.VELLUMLY_BIN, home, ['--test-hooks']);
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium' });
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await page.addInitScript(() => localStorage.setItem('vellumly-onboarding-v3-complete', 'true'));
  const call = await openNoteInPage(page, url, notePath);
  for (const [theme, mode] of [['light', 'light'], ['midnight', 'dark']]) {
    await page.evaluate(([t, m]) => {
      document.documentElement.setAttribute('data-theme', t);
      document.documentElement.setAttribute('data-mode', m);
    }, [theme, mode]);
    const target = join(OUT, `${mode}.pdf`);
    rmSync(target, { force: true });
    await call('plugin:vellumly-test|dialog_answers', { answers: [target] });
    await page.keyboard.press('Control+e');
    await page.getByRole('menuitem', { name: 'Export to PDF' }).click();
    const deadline = Date.now() + EXPORT_WAIT_MS;
    for (;;) {
      let done = false;
      try {
        done = statSync(target).size > 0 && (await page.getByTestId('progress-overlay').count()) === 0;
      } catch {
        // not written yet
      }
      if (done) break;
      if ((await page.locator('[role="dialog"]').count()) > 0) throw new Error(`export failed: ${await page.locator('[role="dialog"]').first().textContent()}`);
      if (Date.now() > deadline) throw new Error('export took too long');
      await new Promise((r) => setTimeout(r, POLL_MS));
    }
    console.log(`${target}: ${statSync(target).size} bytes`);
  }
} finally {
  await browser.close();
  child.kill('SIGTERM');
  rmSync(work, { recursive: true, force: true });
}
