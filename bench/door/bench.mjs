#!/usr/bin/env node
// A command's own cost: `POST /ipc/is_debug_build` from a keep-alive C client (client.c, cheaper
// than the call itself) against the back end, and the same client against a minimal Node.js HTTP
// server answering `true` (the peer). Rounds alternate between the two; prints p50 and p99 of
// every round and the worst round's ratio. Not part of the test run.
//
//   node bench/door/bench.mjs --client PATH [--calls N] [--rounds N]
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { arg, repoRoot, serveVellumly } from '../common/vellumly.mjs';

const client = arg('--client', null);
const calls = Number(arg('--calls', '20000'));
const rounds = Number(arg('--rounds', '5'));
const warmup = 2000;
if (!client) throw new Error('usage: bench.mjs --client PATH [--calls N] [--rounds N]');
const binary = process.env.VELLUMLY_BIN ?? join(repoRoot, 'build', 'release', 'vellumly');

const home = mkdtempSync(join(tmpdir(), 'vellumly-door-bench-'));
mkdirSync(join(home, '.local', 'share'), { recursive: true });
mkdirSync(join(home, 'run'), { recursive: true });
const v = await serveVellumly(binary, home);
const url = new URL(v.url);
const token = new URLSearchParams(url.hash.slice(1)).get('token');

const peer = createServer((req, res) => {
  req.resume();
  req.on('end', () => {
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end('true');
  });
});
await new Promise((resolve) => peer.listen(0, '127.0.0.1', resolve));

const pct = (xs, p) => xs[Math.min(xs.length - 1, Math.floor((xs.length * p) / 100))];
// The peer runs in this process, so the client runs as a child and this process waits for it.
async function measure(port, auth) {
  const { spawn } = await import('node:child_process');
  const child = spawn(client, [String(port), '/ipc/is_debug_build', auth, String(calls), String(warmup)]);
  let out = '';
  child.stdout.on('data', (d) => (out += d));
  child.stderr.pipe(process.stderr);
  const code = await new Promise((resolve) => child.on('exit', resolve));
  if (code !== 0) throw new Error(`client exited with ${code}`);
  const us = out.trim().split('\n').map(Number).sort((a, b) => a - b);
  return { p50: pct(us, 50) / 1000, p99: pct(us, 99) / 1000 };
}

const rows = [];
try {
  for (let r = 0; r < rounds; r++) {
    const ours = await measure(Number(url.port), token);
    const theirs = await measure(peer.address().port, 'none');
    rows.push({ ours, theirs });
  }
} finally {
  peer.close();
  v.child.kill('SIGTERM');
  await new Promise((r) => v.child.once('exit', r));
  rmSync(home, { recursive: true, force: true });
}

const ms = (x) => `${x.toFixed(3)} ms`;
console.log(`${calls} calls per round, ${rounds} rounds, keep-alive C client (${execFileSync('uname', ['-m']).toString().trim()})`);
console.log('| round | vellumly p50 / p99 | Node.js peer p50 / p99 | ratio p50 |');
console.log('|---|---|---|---|');
rows.forEach((r, i) => console.log(`| ${i + 1} | ${ms(r.ours.p50)} / ${ms(r.ours.p99)} | ${ms(r.theirs.p50)} / ${ms(r.theirs.p99)} | ${(r.ours.p50 / r.theirs.p50).toFixed(2)} |`));
const worst = rows.reduce((a, b) => (b.ours.p50 / b.theirs.p50 > a.ours.p50 / a.theirs.p50 ? b : a));
console.log(`worst round: vellumly p50 ${ms(worst.ours.p50)}, peer p50 ${ms(worst.theirs.p50)}, ratio ${(worst.ours.p50 / worst.theirs.p50).toFixed(2)}`);
