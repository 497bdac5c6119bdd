#!/usr/bin/env node
// Time to the first audio of a Read Aloud from the page, on a fresh profile with only the
// built-in voice: from the click on "Read Aloud" in the viewer to the page's audio element being
// told to play, against the page invoking `synthesize` for the same first chunk itself (the
// floor: one synthesis and its round trip, nothing of the player). Rounds alternate.
//
//   node bench/tts/first-audio.mjs [--rounds 9]     (VELLUMLY_BIN names the program)
import { mkdirSync, mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { arg, chromium, median, repoRoot as root, serveVellumly, stopServed } from '../common/vellumly.mjs';

const rounds = Number(arg('--rounds', '9'));
const binary = process.env.VELLUMLY_BIN ?? join(root, 'build', 'release', 'vellumly');
// The note's heading is its first chunk: what the player synthesises before the first audio.
const FIRST = 'Notes';
const NOTE = `# ${FIRST}\n\nMorning light came through the window of the old house. We read the letters one by one, slowly, until the evening.\n\nThe river was quiet.\n`;

const home = mkdtempSync(join(tmpdir(), 'vellumly-first-audio-'));
mkdirSync(join(home, '.local', 'share'), { recursive: true });
mkdirSync(join(home, 'run'), { recursive: true });
mkdirSync(join(home, 'Vellumly'), { recursive: true });
const note = join(home, 'Vellumly', 'walk.md');
writeFileSync(note, NOTE);
// Test hooks expose the page's bridge, through which the floor calls `synthesize` itself.
const v = await serveVellumly(binary, home, ['--test-hooks', note]);
const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
  args: ['--no-sandbox', '--autoplay-policy=no-user-gesture-required'],
});
try {
  const page = await (await browser.newContext({ viewport: { width: 1280, height: 800 } })).newPage();
  page.on('pageerror', (e) => console.error('page error:', e.message));
  await page.addInitScript(() => {
    localStorage.setItem('vellumly-onboarding-v3-complete', 'true');
    const play = HTMLMediaElement.prototype.play;
    HTMLMediaElement.prototype.play = function (...a) {
      if (window.benchFirstPlay === null) window.benchFirstPlay = performance.now();
      return play.apply(this, a);
    };
    window.benchFirstPlay = 0;
  });
  await page.goto(v.url);
  await page.waitForSelector('[data-workspace-ready="true"]', { timeout: 60_000 });
  await page.getByRole('group', { name: 'View mode' }).getByRole('button', { name: 'Viewer', exact: true }).click();
  const view = page.locator('.reading-view');
  await view.getByRole('button', { name: 'Read Aloud', exact: true }).waitFor();

  const fromClick = async () => {
    const ms = await page.evaluate(async () => {
      const button = [...document.querySelectorAll('.reading-view button')].find((b) => b.textContent?.trim() === 'Read Aloud' || b.getAttribute('aria-label') === 'Read Aloud');
      window.benchFirstPlay = null;
      const t0 = performance.now();
      button.click();
      while (window.benchFirstPlay === null) await new Promise((r) => setTimeout(r, 1));
      return window.benchFirstPlay - t0;
    });
    await view.getByRole('button', { name: 'Stop Reading' }).click();
    await view.getByRole('button', { name: 'Read Aloud', exact: true }).waitFor();
    return ms;
  };
  const bare = () =>
    page.evaluate(async (text) => {
      const t0 = performance.now();
      await window.vellumlyBridge.invoke('synthesize', { text, voiceId: 'espeak-ng', speed: 1 });
      return performance.now() - t0;
    }, FIRST);

  await fromClick(); // the engine starts once; the rounds measure a warm program
  const ours = [];
  const floor = [];
  for (let i = 0; i < rounds; i++) {
    if (i % 2 === 0) {
      ours.push(await fromClick());
      floor.push(await bare());
    } else {
      floor.push(await bare());
      ours.push(await fromClick());
    }
  }
  const load = (await import('node:fs')).readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
  console.log(`rounds: ${rounds}, load average: ${load}`);
  console.log(`click to first audio: ${ours.map((x) => x.toFixed(0)).join(' ')} ms`);
  console.log(`bare synthesize from the page: ${floor.map((x) => x.toFixed(0)).join(' ')} ms`);
  console.log(`median click to first audio ${median(ours).toFixed(0)} ms (goal <= 150 ms idle), bare synthesize ${median(floor).toFixed(0)} ms, ratio ${(median(ours) / median(floor)).toFixed(2)}`);
} finally {
  await browser.close();
  await stopServed(v, home);
}
