// `rag_query` over the browser door: a keep-alive HTTP client posting to the program's /ipc, over
// the vectors.db that `rag_bench knn` wrote under HOME, asking its question.
// Usage: node bench/rag/knn_door.mjs BINARY HOME [rounds]
import http from 'node:http';
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { serveVellumly } from '../common/vellumly.mjs';

const [binary, home, roundsText] = process.argv.slice(2);
const rounds = Number(roundsText ?? 7);
mkdirSync(join(home, 'run'), { recursive: true, mode: 0o700 });
const embedding = JSON.parse(readFileSync(join(home, 'query.json'), 'utf8'));
const { url, child } = await serveVellumly(binary, home);
const { hostname, port } = new URL(url);
const token = new URLSearchParams(new URL(url).hash.slice(1)).get('token');
const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });

function query(k) {
  const body = JSON.stringify({ embedding, k });
  return new Promise((resolve, reject) => {
    const req = http.request(
      { hostname, port, path: '/ipc/rag_query', method: 'POST', agent, headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' } },
      (res) => {
        let text = '';
        res.on('data', (d) => (text += d));
        res.on('end', () => (res.statusCode === 200 ? resolve(JSON.parse(text)) : reject(new Error(`${res.statusCode} ${text}`))));
      },
    );
    req.on('error', reject);
    req.end(body);
  });
}

const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
try {
  for (const k of [6, 50]) {
    await query(k);
    const times = [];
    for (let i = 0; i < rounds; i++) {
      const t = performance.now();
      const hits = await query(k);
      times.push(performance.now() - t);
      if (hits.length !== k) throw new Error(`expected ${k} hits, got ${hits.length}`);
    }
    console.log(`rag_query k ${k}, over the door (ms)                 vellumly ${median(times).toFixed(2).padStart(10)} ms`);
  }
} finally {
  agent.destroy();
  child.kill('SIGTERM');
}
