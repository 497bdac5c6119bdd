#!/usr/bin/env node
// A cloud chat answer of 10,000 events, from the stand-in provider through the program to a page
// in headless Chromium (chat_stream_cloud and its channel), against curl -N reading the same
// stand-in's stream directly in the same run. Prints the added time per event. Run it through
// run.sh, which gives it a Secret Service for the key vault.
//
//   node bench/cloud/stream.mjs [--rounds 5]
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { arg, chromium, repoRoot, serveVellumly, reportStream, timeCurlStream, timePageStream } from '../common/vellumly.mjs';

const EVENTS = 10000;
const ROUNDS = Number(arg('--rounds', 5));
const binary = process.env.VELLUMLY_BIN ?? join(repoRoot, 'build', 'release', 'vellumly');
const fakeBin = process.env.FAKE_CLOUD_BIN ?? join(repoRoot, 'build', 'release', 'fake-cloud');

const home = mkdtempSync(join(tmpdir(), 'vellumly-bench-cloud-'));
mkdirSync(join(home, 'run'), { recursive: true });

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
  const args = { providerId: 'openai', messages: [{ role: 'user', content: 'go' }], maxTokens: null, thinking: false };
  for (let r = 0; r < ROUNDS; r++) door.push(await timePageStream(page, 'chat_stream_cloud', args, EVENTS));

  const body = JSON.stringify({ model: 'm+long', messages: [{ role: 'user', content: 'go' }], stream: true, max_tokens: 4096 });
  const peer = [];
  for (let r = 0; r < ROUNDS; r++) {
    peer.push(timeCurlStream(`${base}/chat/completions`, ['Authorization: Bearer sk-bench', 'Content-Type: application/json'],
      body, /"content":"w/g, EVENTS));
  }
  reportStream('event', EVENTS, ROUNDS, door, peer);
} finally {
  await browser.close();
  v.child.kill('SIGTERM');
  await new Promise((r) => v.child.once('exit', r));
  fake.kill('SIGTERM');
  rmSync(home, { recursive: true, force: true });
}
