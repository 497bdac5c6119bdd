#!/usr/bin/env node
// A reply of the real engine (the llama-server built at setup, with the tiny random-weight chat
// model) through the program to a page in headless Chromium (chat_stream and its channel),
// against `curl -N` reading a reply of the same length from the same server in the same run,
// rounds alternating. Prints tokens per second of each and their ratio (goal >= 0.95), and the
// time from the call to the first token of each (goal: at most 5 ms added).
//
//   node bench/llm/real.mjs [--tokens 2000] [--rounds 5]
import { spawn, spawnSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { arg, chromium, repoRoot, serveVellumly, stopServed } from '../common/vellumly.mjs';

const TOKENS = Number(arg('--tokens', 2000));
const ROUNDS = Number(arg('--rounds', 5));
const build = process.env.BUILD ?? join(repoRoot, 'build', 'release');
const binary = join(build, 'vellumly');
const engine = existsSync(join(build, 'engine', 'llama-server')) ? join(build, 'engine', 'llama-server') : join(build, 'setup-engine', 'llama-server');
if (!existsSync(engine)) throw new Error(`no engine built at setup beside ${binary} (run scripts/setup, then build)`);

const home = mkdtempSync(join(tmpdir(), 'vellumly-bench-real-'));
mkdirSync(join(home, 'run'), { recursive: true });
const models = join(home, 'models');
const source = join(readFileSync(join(repoRoot, 'build', 'llama-engine'), 'utf8').trim(), '..', 'src');
const made = spawnSync('/usr/bin/python3', [join(repoRoot, 'tests', 'standins', 'tiny-models', 'write_tiny_models.py'), source, models], { stdio: 'inherit' });
if (made.status !== 0) throw new Error('the tiny model writer failed');
const model = join(models, 'tiny-chat.gguf');
process.env.VELLUMLY_LLAMA_SERVER = engine;

const CPU = process.argv.includes('--cpu');
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// The chat server's own account of its last reply ("eval time = … ms / … tokens" in its log): it
// tells a server that generated more slowly apart from time lost on the way to the reader.
function findLog(dir) {
  for (const e of readdirSync(dir, { withFileTypes: true })) {
    const p = join(dir, e.name);
    if (e.isDirectory()) {
      const found = findLog(p);
      if (found) return found;
    } else if (e.name === 'chat-server.log') {
      return p;
    }
  }
  return null;
}
let chatLog = null;
function lastEval() {
  chatLog ??= findLog(home);
  if (!chatLog) return { evals: 0 };
  const lines = [...readFileSync(chatLog, 'utf8').matchAll(/\beval time = +([\d.]+) ms \/ +(\d+) tokens/g)];
  const m = lines.at(-1);
  return m ? { evals: lines.length, ms: Number(m[1]), n: Number(m[2]) } : { evals: lines.length };
}

async function timePage(page, args) {
  return page.evaluate(async (a) => {
    const { Channel, invoke } = window.vellumlyBridge;
    let count = 0;
    let first = 0;
    let done;
    const finished = new Promise((r) => (done = r));
    const t0 = performance.now();
    const channel = new Channel((m) => {
      const e = JSON.parse(m);
      if (e.k === 'c') {
        if (count++ === 0) first = performance.now() - t0;
      } else if (e.k === 'f') done();
    });
    await invoke('chat_stream', { ...a, onToken: channel });
    await finished;
    return { ms: performance.now() - t0, first, count };
  }, args);
}

function timeCurl(url, key, body) {
  return new Promise((resolve, reject) => {
    const t0 = performance.now();
    let first = 0;
    let out = '';
    const curl = spawn('curl', ['-sN', '-H', `Authorization: Bearer ${key}`, '-H', 'Content-Type: application/json', '--data-binary', body, url]);
    curl.stdout.on('data', (d) => {
      out += d;
      if (!first && out.includes('"content":"')) first = performance.now() - t0;
    });
    curl.on('error', reject);
    curl.on('exit', () => {
      const ms = performance.now() - t0;
      const count = (out.match(/"delta":\{"content":"/g) ?? []).length;
      resolve({ ms, first, count });
    });
  });
}

// With --cpu: the CPU time (ms) and the thread switches of each process group over a run, to
// see what a reader's work costs and who wakes how often per token.
function descendants(root) {
  const children = new Map();
  for (const p of readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
    try {
      const stat = readFileSync(`/proc/${p}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(p));
    } catch {
      /* gone meanwhile */
    }
  }
  const out = [root];
  for (let i = 0; i < out.length; i++) out.push(...(children.get(out[i]) ?? []));
  return out;
}
function usage(pids) {
  let ticks = 0;
  let switches = 0;
  for (const pid of pids) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
      const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      ticks += Number(f[11]) + Number(f[12]);
      for (const t of readdirSync(`/proc/${pid}/task`)) {
        const st = readFileSync(`/proc/${pid}/task/${t}/status`, 'utf8');
        switches += Number(/voluntary_ctxt_switches:\s+(\d+)/.exec(st)[1]) + Number(/nonvoluntary_ctxt_switches:\s+(\d+)/.exec(st)[1]);
      }
    } catch {
      /* gone meanwhile */
    }
  }
  return { ms: ticks * 10, switches };
}

// The chat server's port and key: from the one llama-server child of the program (ours to read).
function serverOf(pid) {
  for (const p of readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
    try {
      const stat = readFileSync(`/proc/${p}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid !== pid || !stat.includes('(llama-server)')) continue;
      const argv = readFileSync(`/proc/${p}/cmdline`, 'utf8').split('\0');
      const env = readFileSync(`/proc/${p}/environ`, 'utf8').split('\0');
      if (argv.includes('--embedding')) continue;
      return {
        port: argv[argv.indexOf('--port') + 1],
        parallel: Number(argv[argv.indexOf('--parallel') + 1]),
        key: env.find((e) => e.startsWith('LLAMA_API_KEY=')).slice(14),
      };
    } catch {
      /* a process that ended meanwhile */
    }
  }
  throw new Error('no chat server is running');
}

const v = await serveVellumly(binary, home, ['--test-hooks']);
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] });
try {
  const page = await browser.newPage();
  await page.goto(v.url);
  await page.waitForFunction(() => window.vellumlyBridge !== undefined);
  const messages = [{ role: 'user', content: 'Tell me a long story.' }];
  const args = { modelPath: model, ctxSize: 4096, thinking: false, maxTokens: TOKENS, messages };
  // The first call starts the server and warms it; it is not timed.
  await timePage(page, { ...args, maxTokens: 16 });
  const { port, parallel, key } = serverOf(v.child.pid);
  // The request the program sends, so both ask the server for the same work.
  const request = { messages, stream: true, cache_prompt: true, chat_template_kwargs: { enable_thinking: false }, max_tokens: TOKENS };
  const body = JSON.stringify(parallel >= 2 ? { ...request, id_slot: 0 } : request);
  const url = `http://127.0.0.1:${port}/v1/chat/completions`;
  const door = [];
  const peer = [];
  // Each run followed by the server's eval line for it (the log is written as the reply ends).
  const groups = {
    program: () => [v.child.pid],
    engine: () => descendants(v.child.pid).slice(1),
  };
  // Chromium's processes by their part (browser, renderer, network service, …).
  const chromiumParts = () => {
    const program = new Set(descendants(v.child.pid));
    const parts = {};
    for (const p of descendants(process.pid).slice(1)) {
      if (program.has(p)) continue;
      let cmd = '';
      try {
        cmd = readFileSync(`/proc/${p}/cmdline`, 'utf8');
      } catch {
        continue;
      }
      if (!cmd.includes('chrom')) continue;
      const type = /--type=([a-z-]+)/.exec(cmd)?.[1] ?? 'browser';
      const sub = /--utility-sub-type=([A-Za-z.]+)/.exec(cmd)?.[1]?.split('.')[0] ?? '';
      const name = `chromium-${type}${sub ? `-${sub}` : ''}`;
      (parts[name] ??= []).push(p);
    }
    return parts;
  };
  const snapshot = () => {
    const out = Object.fromEntries(Object.entries(groups).map(([k, f]) => [k, usage(f())]));
    for (const [k, pids] of Object.entries(chromiumParts())) out[k] = usage(pids);
    const own = process.cpuUsage();
    out.bench = { ms: Math.round((own.user + own.system) / 1000), switches: 0 };
    return out;
  };
  const withEval = async (run) => {
    const before = lastEval().evals;
    const cpu0 = CPU ? snapshot() : null;
    const x = await run();
    if (CPU) {
      const cpu1 = snapshot();
      x.cpu = Object.keys(cpu1)
        .map((k) => `${k} ${cpu1[k].ms - (cpu0[k]?.ms ?? 0)} ms/${cpu1[k].switches - (cpu0[k]?.switches ?? 0)} sw`)
        .join(', ');
    }
    const deadline = performance.now() + 2000;
    let e = lastEval();
    while (e.evals === before && performance.now() < deadline) {
      await new Promise((r) => setTimeout(r, 5));
      e = lastEval();
    }
    return { ...x, server: e.evals > before ? (e.n / e.ms) * 1000 : NaN, generated: e.evals > before ? e.n : NaN };
  };
  const onPage = () => withEval(() => timePage(page, args));
  const onCurl = () => withEval(() => timeCurl(url, key, body));
  for (let r = 0; r < ROUNDS; r++) {
    const pair = r % 2 === 0 ? [onPage, onCurl] : [onCurl, onPage];
    const a = await pair[0]();
    const b = await pair[1]();
    const [d, p] = r % 2 === 0 ? [a, b] : [b, a];
    door.push(d);
    peer.push(p);
    console.error(
      `round ${r + 1}: door ${d.count} tokens in ${d.ms.toFixed(0)} ms (first ${d.first.toFixed(1)} ms, server ${d.generated} at ${d.server.toFixed(0)} tokens/s), ` +
        `curl ${p.count} in ${p.ms.toFixed(0)} ms (first ${p.first.toFixed(1)} ms, server ${p.generated} at ${p.server.toFixed(0)} tokens/s)`,
    );
    if (CPU) console.error(`  cpu while the door read: ${d.cpu}\n  cpu while curl read: ${p.cpu}`);
  }
  const rate = (x) => (x.count / x.ms) * 1000;
  const dRate = median(door.map(rate));
  const pRate = median(peer.map(rate));
  const dFirst = median(door.map((x) => x.first));
  const pFirst = median(peer.map((x) => x.first));
  console.log(`tokens: ${TOKENS}, rounds: ${ROUNDS}, load average: ${readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ')}`);
  console.log(`page over the door: ${dRate.toFixed(0)} tokens/s   curl -N: ${pRate.toFixed(0)} tokens/s   ratio ${(dRate / pRate).toFixed(3)} (goal >= 0.95)`);
  console.log(`the server's own generation rate: ${median(door.map((x) => x.server)).toFixed(0)} tokens/s while the door read, ${median(peer.map((x) => x.server)).toFixed(0)} tokens/s while curl read`);
  console.log(`first token: door ${dFirst.toFixed(1)} ms   curl -N ${pFirst.toFixed(1)} ms   added ${(dFirst - pFirst).toFixed(1)} ms (goal <= 5 ms)`);
} finally {
  await browser.close();
  await stopServed(v, home);
}
