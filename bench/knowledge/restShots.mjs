#!/usr/bin/env node
// Screenshots of the note map at rest over a library, in the light and the dark theme, its layout
// stopped at once so that two builds of the drawing can be compared byte for byte:
//
//   node bench/knowledge/restShots.mjs --library DIR --out FOLDER
//
// writes FOLDER/rest-light.png and FOLDER/rest-dark.png (the library is indexed first, as the map
// reads its links from the index); with --links-only the notes' and names' layers are hidden for
// the screenshot, which then shows the links alone (at 10,000 notes the notes cover them).
import { mkdirSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { arg, bundlePageScript, chromium, repoRoot as root, serveVellumly, stopServed } from '../common/vellumly.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const library = arg('--library', null);
const out = arg('--out', null);
const linksOnly = process.argv.includes('--links-only');
if (!library || !out) throw new Error('usage: restShots.mjs --library DIR --out FOLDER');
mkdirSync(out, { recursive: true });
const binary = process.env.VELLUMLY_BIN ?? join(root, 'build', 'release', 'vellumly');
const home = mkdtempSync(join(tmpdir(), 'vellumly-rest-shots-'));
mkdirSync(join(home, '.local', 'share'), { recursive: true });
mkdirSync(join(home, 'run'), { recursive: true });
const v = await serveVellumly(binary, home);
const code = await bundlePageScript(join(here, 'restShots.ts'), 'VellumlyRestShots', root);
const browser = await chromium.launch({ executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium', args: ['--no-sandbox'] });
try {
  const page = await (await browser.newContext({ bypassCSP: true, viewport: { width: 1280, height: 800 } })).newPage();
  page.on('pageerror', (e) => console.error('page error:', e.message));
  await page.goto(v.url);
  await page.setContent('<!doctype html><title>note map at rest</title><body></body>');
  await page.addScriptTag({ content: code });
  await page.evaluate((lib) => window.restShots.index(lib), library);
  for (const theme of ['light', 'dark']) {
    await page.evaluate(([lib, t]) => window.restShots.drawAtRest(lib, t), [library, theme]);
    // Two frames after the last change, so that the picture is the one at rest.
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    if (linksOnly) {
      await page.evaluate(() => {
        for (const c of document.querySelectorAll('canvas')) if (!c.className.startsWith('sigma-edges')) c.style.visibility = 'hidden';
      });
    }
    await page.screenshot({ path: join(out, `rest-${theme}.png`) });
  }
} finally {
  await browser.close();
  await stopServed(v, home);
}
