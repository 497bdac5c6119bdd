#!/usr/bin/env node
// A cloud chat answer of 10,000 events, from the stand-in provider through the program to a page
// in headless Chromium (chat_stream_cloud and its channel), against curl -N reading the same
// stand-in's stream directly in the same run. Prints the added time per event. Run it through
// run.sh, which gives it a Secret Service for the key vault.
//
//   node bench/cloud/stream.mjs [--rounds 5]
import { spawn, spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { performance } from 'node:perf_hooks';
import { arg, chromium, repoRoot, serveVellumly } from '../common/vellumly.mjs';

const EVENTS = 10000;
const ROUNDS = Number(arg('--rounds', 5));
const binary = process.env.VELLUMLY_BIN ?? join(repoRoot, 'build', 'release', 'vellumly');
const fakeBin = process.env.FAKE_CLOUD_BIN ?? join(repoRoot, 'build', 'release', 'fake-cloud');

const home = mkdtempSync(join(tmpdir(), 'vellumly-bench-cloud-'));
mkdirSync(join(home, 'run'), { recursive: true });
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const fake = spawn(fakeBin, ['--port', '0', '--log', '/dev/null'], { stdio: ['ignore', 'pipe', 'inherit'] });
const port = await new Promise((resolve) => {
  let out = '';
  fake.stdout.on('data', (d) => {
    out += d;
    const m = out.match(/listening (\d+)\n/);
    if (m) resolve(m[1]);
  });
});
const base = `http://127.0.0.1:${port}/v1`;
process.env.VELLUMLY_OPENAI_URL = base;

const v = await serveVellumly(binary, home, ['--test-hooks']);
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] });
try {
  const page = await browser.newPage();
  await page.goto(v.url);
  await page.waitForFunction(() => window.vellumlyBridge !== undefined);
  await page.evaluate(async () => {
    const { invoke } = window.vellumlyBridge;
    await invoke('cloud_set_key', { id: 'openai', key: 'sk-bench' });
    await invoke('cloud_configure', { id: 'openai', model: 'm+long', enabled: true, supportsThinking: false });
  });

  const door = [];
  for (let r = 0; r < ROUNDS; r++) {
    const got = await page.evaluate(async (n) => {
      const { Channel, invoke } = window.vellumlyBridge;
      let count = 0;
      let resolveAll;
      const all = new Promise((res) => (resolveAll = res));
      const t0 = performance.now();
      const channel = new Channel((m) => {
        if (JSON.parse(m).k === 'c' && ++count === n) resolveAll();
      });
      await invoke('chat_stream_cloud', {
        providerId: 'openai', messages: [{ role: 'user', content: 'go' }], maxTokens: null, thinking: false, onToken: channel,
      });
      await all;
      return { ms: performance.now() - t0, count };
    }, EVENTS);
    if (got.count !== EVENTS) throw new Error(`the page got ${got.count} events`);
    door.push(got.ms);
  }

  const body = JSON.stringify({ model: 'm+long', messages: [{ role: 'user', content: 'go' }], stream: true, max_tokens: 4096 });
  const peer = [];
  for (let r = 0; r < ROUNDS; r++) {
    const t0 = performance.now();
    const out = spawnSync('curl', ['-sN', '-H', 'Authorization: Bearer sk-bench', '-H', 'Content-Type: application/json',
      '--data-binary', body, `${base}/chat/completions`], { maxBuffer: 1 << 30 });
    peer.push(performance.now() - t0);
    const deltas = (out.stdout.toString().match(/"content":"w/g) ?? []).length;
    if (deltas !== EVENTS) throw new Error(`curl got ${deltas} events`);
  }
  const d = median(door);
  const p = median(peer);
  console.log(`events: ${EVENTS}, rounds: ${ROUNDS}`);
  console.log(`page over the door: ${d.toFixed(1)} ms   curl -N: ${p.toFixed(1)} ms   ratio ${(d / p).toFixed(2)}`);
  console.log(`added per event: ${((d - p) / EVENTS).toFixed(4)} ms (goal <= 0.05 ms)`);
} finally {
  await browser.close();
  v.child.kill('SIGTERM');
  await new Promise((r) => v.child.once('exit', r));
  fake.kill('SIGTERM');
  rmSync(home, { recursive: true, force: true });
}
