#!/usr/bin/env node
// The semantic index of a note library built from the page (the real indexVault over the door,
// with the embedding stand-in), in notes per second, against a plain Node script that sends the
// same commands in the same order over keep-alive HTTP with the same chunker. Then a second run
// of the page after one note changed, which must embed that note only.
//
//   node bench/rag-index/bench.mjs --library DIR [--rounds N]
import http from 'node:http';
import vm from 'node:vm';
import { appendFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync, readdirSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { arg, bundlePageScript, chromium, median, repoRoot, serveVellumly } from '../common/vellumly.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const library = arg('--library', null);
const rounds = Number(arg('--rounds', '1'));
if (!library) throw new Error('usage: bench.mjs --library DIR [--rounds N]');
const binary = process.env.VELLUMLY_BIN ?? join(repoRoot, 'build', 'release', 'vellumly');
const fake = process.env.FAKE_LLAMA_BIN ?? join(repoRoot, 'build', 'release', 'fake-llama-server');
const MODEL_ID = 'embeddinggemma-300M-Q8_0-p2';
const BATCH = 16;

function makeHome() {
  const home = mkdtempSync(join(tmpdir(), 'vellumly-rag-index-bench-'));
  const data = join(home, '.local', 'share', 'com.tolemlabs.vellumly');
  mkdirSync(join(data, 'engine'), { recursive: true });
  mkdirSync(join(home, 'run'), { recursive: true });
  symlinkSync(fake, join(data, 'engine', 'llama-server'));
  const model = join(home, 'embedding.gguf');
  writeFileSync(model, 'GGUF bench');
  const log = join(home, 'llama.jsonl');
  return { home, model, log };
}

async function withVellumly(h, run) {
  process.env.FAKE_LLAMA_LOG = h.log;
  const v = await serveVellumly(binary, h.home, ['--test-hooks']);
  try {
    return await run(v);
  } finally {
    const exited = new Promise((r) => v.child.once('exit', r));
    v.child.kill('SIGTERM');
    await exited;
  }
}

// The texts the embedding stand-in was asked for, request by request.
const embedRequests = (log) => {
  try {
    return readFileSync(log, 'utf8')
      .split('\n')
      .filter((l) => l.includes('"/v1/embeddings"'))
      .map((l) => JSON.parse(JSON.parse(l).body).input);
  } catch {
    return [];
  }
};

// ---- the peer: the same commands, in the same order, from Node over keep-alive HTTP
function client(url) {
  const { hostname, port } = new URL(url);
  const token = new URLSearchParams(new URL(url).hash.slice(1)).get('token');
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  return (cmd, args = {}) =>
    new Promise((resolve, reject) => {
      const body = JSON.stringify(args);
      const req = http.request(
        { hostname, port, path: `/ipc/${cmd}`, method: 'POST', agent, headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) } },
        (res) => {
          let text = '';
          res.setEncoding('utf8');
          res.on('data', (d) => (text += d));
          res.on('end', () => (res.statusCode === 200 ? resolve(text ? JSON.parse(text) : null) : reject(new Error(`${cmd}: ${res.statusCode} ${text}`))));
        },
      );
      req.on('error', reject);
      req.end(body);
    });
}

async function peerIndex(call, chunkNote, roots, modelPath) {
  const t0 = performance.now();
  if (!(await call('rag_try_begin_index'))) throw new Error('index lock held');
  const dim = (await call('embed_texts', { modelPath, texts: ['x'] }))[0].length;
  await call('rag_ensure_identity', { modelId: MODEL_ID, dim });
  const listed = new Map();
  for (const root of roots) for (const e of (await call('list_markdown_listing', { root })).entries) if (!listed.has(e.path)) listed.set(e.path, e.content_sha);
  const stored = new Map((await call('rag_list_hashes')).map((h) => [h.path, h.hash]));
  const hash = (sha) => `1:${MODEL_ID}:${sha}`;
  const removed = [...stored.keys()].filter((p) => !listed.has(p));
  if (removed.length) await call('rag_delete_paths', { paths: removed });
  for (const [path, sha] of listed) {
    if (stored.get(path) === hash(sha)) continue;
    const chunks = chunkNote((await call('read_markdown_file', { path })).content);
    if (!chunks.length) continue;
    const vectors = [];
    for (let i = 0; i < chunks.length; i += BATCH) vectors.push(...(await call('embed_texts', { modelPath, texts: chunks.slice(i, i + BATCH).map((c) => `title: none | text: ${c.text}`) })));
    await call('rag_upsert', { path, items: chunks.map((c, i) => ({ ...c, embedding: vectors[i] })), hash: hash(sha) });
  }
  await call('note_vectors_rebuild');
  await call('rag_end_index');
  const status = await call('rag_status');
  return { ms: performance.now() - t0, ...status };
}

const countNotes = (dir) =>
  readdirSync(dir).reduce((n, name) => {
    const p = join(dir, name);
    return n + (statSync(p).isDirectory() ? countNotes(p) : name.endsWith('.md') ? 1 : 0);
  }, 0);

function firstNote(dir) {
  for (const name of readdirSync(dir).sort().filter((n) => !n.startsWith('.'))) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) {
      const inner = firstNote(p);
      if (inner) return inner;
    } else if (name.endsWith('.md')) return p;
  }
  return null;
}

const code = await bundlePageScript(join(here, 'entry.ts'), 'VellumlyRagIndexBench');
vm.runInThisContext(code);
const { chunkNote } = globalThis.VellumlyRagIndexBench;
const notes = countNotes(library);
const browser = await chromium.launch({ executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium', args: ['--no-sandbox'] });
const ours = [];
const peer = [];
let second = null;
try {
  for (let r = 0; r < rounds; r++) {
    const mine = makeHome();
    await withVellumly(mine, async (v) => {
      const context = await browser.newContext({ bypassCSP: true });
      const page = await context.newPage();
      await page.goto(v.url);
      await page.waitForFunction(() => window.vellumlyBridge !== undefined);
      // The embedding server starts on the first call; neither side pays for it.
      await page.evaluate((m) => window.vellumlyBridge.invoke('embed_texts', { modelPath: m, texts: ['warm'] }), mine.model);
      await page.addScriptTag({ content: code });
      const first = await page.evaluate(([root, m]) => window.VellumlyRagIndexBench.run([root], m), [library, mine.model]);
      ours.push(first);
      if (r === 0) {
        const changed = firstNote(library);
        const before = readFileSync(changed, 'utf8');
        appendFileSync(changed, '\n\nOne more paragraph for the benchmark.\n');
        try {
          const asked = embedRequests(mine.log).length;
          const again = await page.evaluate(([root, m]) => window.VellumlyRagIndexBench.run([root], m), [library, mine.model]);
          const texts = embedRequests(mine.log).slice(asked).flat();
          if (process.env.BENCH_DEBUG) console.log(texts);
          second = { ...again, texts: texts.length, changedOnly: texts.every((t) => t === 'x' || t.includes('One more paragraph') || before.includes(t.replace('title: none | text: ', '').slice(0, 40))) };
        } finally {
          writeFileSync(changed, before);
        }
      }
      await context.close();
    });
    rmSync(mine.home, { recursive: true, force: true });

    const theirs = makeHome();
    await withVellumly(theirs, async (v) => {
      const call = client(v.url);
      await call('embed_texts', { modelPath: theirs.model, texts: ['warm'] });
      peer.push(await peerIndex(call, chunkNote, [library], theirs.model));
    });
    rmSync(theirs.home, { recursive: true, force: true });
  }
} finally {
  await browser.close();
}

const rate = (runs) => notes / (median(runs.map((x) => x.ms)) / 1000);
const oursRate = rate(ours);
const peerRate = rate(peer);
console.log(`notes: ${notes}, chunks: ${ours[0].chunks} (peer ${peer[0].chunks}), rounds: ${rounds}`);
console.log(`indexVault from the page:   ${oursRate.toFixed(0)} notes/s (median ${median(ours.map((x) => x.ms)).toFixed(0)} ms)`);
console.log(`plain Node, same commands:  ${peerRate.toFixed(0)} notes/s (median ${median(peer.map((x) => x.ms)).toFixed(0)} ms)`);
console.log(`ratio (goal >= 0.8):        ${(oursRate / peerRate).toFixed(2)}`);
console.log(`after one changed note:     ${second.ms.toFixed(0)} ms, ${second.texts} text(s) embedded (the probe and the changed note's chunks only: ${second.changedOnly})`);
