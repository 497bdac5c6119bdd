#!/usr/bin/env node
// A local chat reply of N one-token deltas, from the stand-in inference server through the
// program to a page in headless Chromium (chat_stream and its channel), against curl -N reading
// the same server's stream directly in the same run. Prints the added time per token.
//
//   node bench/llm/stream.mjs [--tokens 100000] [--rounds 5]
import { mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { arg, chromium, repoRoot, serveVellumly, reportStream, timeCurlStream, timePageStream } from '../common/vellumly.mjs';

const TOKENS = Number(arg('--tokens', 100000));
const ROUNDS = Number(arg('--rounds', 5));
const binary = process.env.VELLUMLY_BIN ?? join(repoRoot, 'build', 'release', 'vellumly');
const fake = process.env.FAKE_LLAMA_BIN ?? join(repoRoot, 'build', 'release', 'fake-llama-server');

const home = mkdtempSync(join(tmpdir(), 'vellumly-bench-llm-'));
const data = join(home, '.local', 'share', 'com.tolemlabs.vellumly');
mkdirSync(join(data, 'engine'), { recursive: true });
mkdirSync(join(home, 'run'), { recursive: true });
symlinkSync(fake, join(data, 'engine', 'llama-server'));
const model = join(home, 'model.gguf');
writeFileSync(model, 'GGUF bench');
const behaviour = join(home, 'behaviour.json');
writeFileSync(behaviour, JSON.stringify({ rungs: { cpu: { tokens: TOKENS } } }));
const log = join(home, 'llama.jsonl');
process.env.FAKE_LLAMA_BEHAVIOUR = behaviour;
process.env.FAKE_LLAMA_LOG = log;
delete process.env.FAKE_LLAMA_DEVICES;


const v = await serveVellumly(binary, home, ['--test-hooks']);
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] });
try {
  const page = await browser.newPage();
  await page.goto(v.url);
  await page.waitForFunction(() => window.vellumlyBridge !== undefined);
  const args = { modelPath: model, ctxSize: 4096, thinking: false, messages: [{ role: 'user', content: 'go' }] };
  // The first call starts the server; it is not timed.
  await page.evaluate((a) => window.vellumlyBridge.invoke('verify_engine', a), args);

  const door = [];
  for (let r = 0; r < ROUNDS; r++) door.push(await timePageStream(page, 'chat_stream', args, TOKENS));

  // The same stream straight from the server: its port from its command line, its key from its
  // environment (both ours to read).
  const start = readFileSync(log, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)).find((e) => e.argv);
  const port = start.argv[start.argv.indexOf('--port') + 1];
  const env = readFileSync(`/proc/${start.pid}/environ`, 'utf8').split('\0');
  const key = env.find((e) => e.startsWith('LLAMA_API_KEY=')).slice('LLAMA_API_KEY='.length);
  const body = JSON.stringify({ messages: args.messages, stream: true, max_tokens: 1024 });
  const peer = [];
  for (let r = 0; r < ROUNDS; r++) {
    peer.push(timeCurlStream(`http://127.0.0.1:${port}/v1/chat/completions`,
      [`Authorization: Bearer ${key}`, 'Content-Type: application/json'], body, /"content":"x"/g, TOKENS));
  }
  reportStream('token', TOKENS, ROUNDS, door, peer);
} finally {
  await browser.close();
  v.child.kill('SIGTERM');
  await new Promise((r) => v.child.once('exit', r));
  rmSync(home, { recursive: true, force: true });
}
