// The AI test bed: the real back end with the engine stand-in installed, a chat model and the
// search model in place, the cloud stand-in behind every provider address and a real Secret
// Service in a private D-Bus session. Both stand-ins answer from reply rules written here and
// log every request, so tests assert on the prompt that was really sent.
import { spawn, spawnSync, type ChildProcess } from 'node:child_process';
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { expect, type Page } from '@playwright/test';
import { binary, openApp, startBackend, START_TIMEOUT_MS, type Backend, type StartOptions } from './backend';
import { writeNotes } from './pages';

export const tools = dirname(binary);
export const CHAT_MODEL_FILE = 'gemma-4-E2B-it-qat-UD-Q4_K_XL.gguf';
export const EMBEDDING_MODEL_FILE = 'embeddinggemma-300M-Q8_0.gguf';
/** The library folder in the test's home that holds the notes given. */
export const LIBRARY_FOLDER = 'Notes';
const KEYRING_PASSWORD = 'e2e-password';
const KEYRING_POLL_MS = 50;

/** One scripted reply: the first rule whose match occurs in the request's messages answers. */
export interface ReplyRule {
  match: string;
  content?: string;
  reasoning?: string;
  chunks?: number;
  finish?: string;
  delayMs?: number;
  status?: number;
  /** While this file exists the streamed reply does not start: the test says when it moves on. */
  holdWhile?: string;
}

export interface AiOptions extends StartOptions {
  replies?: ReplyRule[];
  /** Further behaviour of the engine stand-in (rungs, scripts), beside the replies. */
  engine?: Record<string, unknown>;
  cloudReplies?: ReplyRule[];
  /** Without them the engine is not installed and no model is in place. */
  installEngine?: boolean;
  installChatModel?: boolean;
  installEmbeddingModel?: boolean;
  /** Written into the library folder before the start. */
  notes?: Record<string, string>;
  /** Files the model host stand-in serves, by path under its root ("repo/file"). */
  hostFiles?: Record<string, Buffer>;
  /** Runs before each command of the page reaches the back end (to change a file meanwhile). */
  beforeCall?: (cmd: string, args: Record<string, unknown>) => void;
}

export interface AiBackend extends Backend {
  engineLog: () => Record<string, unknown>[];
  cloudLog: () => Record<string, unknown>[];
  cloudUrl: string;
  modelsDir: string;
  /** Rewrites the model host's knobs (read again at each request). */
  setHostKnobs: (knobs: Record<string, unknown>) => void;
  /** Rewrites the reply rules; both stand-ins read them at each request. */
  setReplies: (replies: ReplyRule[], cloudReplies?: ReplyRule[]) => void;
}

function readLog(file: string): Record<string, unknown>[] {
  if (!existsSync(file)) return [];
  return readFileSync(file, 'utf8')
    .split('\n')
    .filter(Boolean)
    .map((l) => JSON.parse(l) as Record<string, unknown>);
}

/** Chat requests the engine stand-in received, their bodies parsed. */
export function chatRequests(backend: AiBackend): { messages: { role: string; content: string }[]; [k: string]: unknown }[] {
  return backend
    .engineLog()
    .filter((e) => e.path === '/v1/chat/completions')
    .map((e) => JSON.parse(String(e.body)))
    .filter((b) => b.max_tokens !== 1 && b.messages?.some((m: { role: string }) => m.role === 'user'));
}

export async function untilLine(child: ChildProcess, pattern: RegExp, what: string): Promise<RegExpMatchArray> {
  return new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`${what} did not start:\n${out}`)), START_TIMEOUT_MS);
    child.stdout?.on('data', (d) => {
      out += d.toString();
      const m = out.match(pattern);
      if (m) {
        clearTimeout(timer);
        resolve(m);
      }
    });
    child.on('exit', (code) => reject(new Error(`${what} exited with ${code}:\n${out}`)));
  });
}

export async function stopChild(child: ChildProcess | null): Promise<void> {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((r) => child.once('exit', r));
  child.kill('SIGTERM');
  await exited;
}

/** A session bus and an unlocked keyring of the test's own; nothing of the user's is touched. */
export async function privateSecretService(root: string): Promise<{ address: string; stop: () => Promise<void> }> {
  const bus = spawn('dbus-daemon', ['--session', '--nofork', '--nopidfile', '--print-address=1'], { stdio: ['ignore', 'pipe', 'ignore'] });
  const address = (await untilLine(bus, /^(.+)\n/, 'dbus-daemon'))[1].trim();
  const keyringHome = join(root, 'keyring');
  mkdirSync(keyringHome, { recursive: true, mode: 0o700 });
  const env = { ...process.env, HOME: keyringHome, XDG_DATA_HOME: keyringHome, XDG_RUNTIME_DIR: keyringHome, DBUS_SESSION_BUS_ADDRESS: address };
  const keyring = spawn('gnome-keyring-daemon', ['--foreground', '--unlock', '--components=secrets'], { env, stdio: ['pipe', 'ignore', 'ignore'] });
  keyring.stdin?.end(KEYRING_PASSWORD);
  const deadline = Date.now() + START_TIMEOUT_MS;
  for (;;) {
    const owned = spawnSync(
      'dbus-send',
      ['--session', '--print-reply', '--dest=org.freedesktop.DBus', '/', 'org.freedesktop.DBus.NameHasOwner', 'string:org.freedesktop.secrets'],
      { env, encoding: 'utf8' },
    );
    if (owned.stdout?.includes('boolean true')) break;
    if (Date.now() > deadline) throw new Error('the Secret Service did not start');
    await new Promise((r) => setTimeout(r, KEYRING_POLL_MS));
  }
  return {
    address,
    stop: async () => {
      await stopChild(keyring);
      await stopChild(bus);
    },
  };
}

const GGUF = Buffer.concat([Buffer.from('GGUF'), Buffer.alloc(60)]);

export async function startAiBackend(options: AiOptions = {}): Promise<AiBackend> {
  const root = options.root ?? mkdtempSync(join(tmpdir(), 'vellumly-ai-'));
  const files = join(root, 'stand-ins');
  mkdirSync(files, { recursive: true });
  const engineLog = join(files, 'engine.log');
  const cloudLog = join(files, 'cloud.log');
  const engineBehaviour = join(files, 'engine.json');
  const cloudBehaviour = join(files, 'cloud.json');
  const setReplies = (replies: ReplyRule[], cloudReplies: ReplyRule[] = replies) => {
    writeFileSync(engineBehaviour, JSON.stringify({ ...(options.engine ?? {}), replies }));
    writeFileSync(cloudBehaviour, JSON.stringify(cloudReplies));
  };
  setReplies(options.replies ?? [], options.cloudReplies ?? options.replies ?? []);

  const hostRoot = join(files, 'model-host');
  const hostKnobs = join(files, 'host-knobs.json');
  const setHostKnobs = (knobs: Record<string, unknown>) => writeFileSync(hostKnobs, JSON.stringify(knobs));
  setHostKnobs({});
  for (const [path, bytes] of Object.entries(options.hostFiles ?? {})) {
    mkdirSync(dirname(join(hostRoot, path)), { recursive: true });
    writeFileSync(join(hostRoot, path), bytes);
  }
  mkdirSync(hostRoot, { recursive: true });
  let host: ChildProcess | null = null;
  let cloud: ChildProcess | null = null;
  let secrets: Awaited<ReturnType<typeof privateSecretService>> | null = null;
  try {
    secrets = await privateSecretService(root);
    cloud = spawn(join(tools, 'fake-cloud'), ['--port', '0', '--log', cloudLog, '--behaviour', cloudBehaviour], { stdio: ['ignore', 'pipe', 'inherit'] });
    const cloudPort = (await untilLine(cloud, /listening (\d+)/, 'fake-cloud'))[1];
    const cloudUrl = `http://127.0.0.1:${cloudPort}`;
    host = spawn(join(tools, 'fake-model-host'), ['--root', hostRoot, '--port', '0', '--log', join(files, 'host.log'), '--knobs', hostKnobs], {
      stdio: ['ignore', 'pipe', 'inherit'],
    });
    const hostPort = (await untilLine(host, /listening (\d+)/, 'fake-model-host'))[1];
    const dataDirOf = (home: string) => join(home, '.local', 'share', 'com.tolemlabs.vellumly');
    const backend = await startBackend({
      ...options,
      root,
      env: {
        DBUS_SESSION_BUS_ADDRESS: secrets.address,
        FAKE_LLAMA_BEHAVIOUR: engineBehaviour,
        FAKE_LLAMA_LOG: engineLog,
        VELLUMLY_OPENAI_URL: `${cloudUrl}/v1`,
        VELLUMLY_ANTHROPIC_URL: `${cloudUrl}/anthropic/v1`,
        VELLUMLY_GEMINI_URL: `${cloudUrl}/gemini/v1`,
        VELLUMLY_OPENROUTER_URL: `${cloudUrl}/openrouter/v1`,
        VELLUMLY_SEARCH_URL: cloudUrl,
        VELLUMLY_MODEL_HOST_URL: `http://127.0.0.1:${hostPort}`,
        ...options.env,
      },
      prepare: (home) => {
        const data = dataDirOf(home);
        if (options.installEngine !== false) {
          mkdirSync(join(data, 'engine'), { recursive: true });
          const server = join(data, 'engine', 'llama-server');
          copyFileSync(join(tools, 'fake-llama-server'), server);
          chmodSync(server, 0o755);
        }
        mkdirSync(join(data, 'models'), { recursive: true });
        if (options.installChatModel !== false) writeFileSync(join(data, 'models', CHAT_MODEL_FILE), GGUF);
        if (options.installEmbeddingModel !== false) writeFileSync(join(data, 'models', EMBEDDING_MODEL_FILE), GGUF);
        mkdirSync(join(home, LIBRARY_FOLDER), { recursive: true });
        if (options.notes) writeNotes(join(home, LIBRARY_FOLDER), options.notes);
        options.prepare?.(home);
      },
    });
    const stopBackend = backend.stop;
    const ownSecrets = secrets;
    const ownCloud = cloud;
    const ownHost = host;
    return {
      ...backend,
      cloudUrl,
      modelsDir: join(backend.dataDir, 'models'),
      engineLog: () => readLog(engineLog),
      cloudLog: () => readLog(cloudLog),
      setReplies,
      setHostKnobs,
      stop: async () => {
        await stopBackend();
        await stopChild(ownCloud);
        await stopChild(ownHost);
        await ownSecrets.stop();
        if (!options.root) rmSync(root, { recursive: true, force: true });
      },
    };
  } catch (e) {
    await stopChild(cloud);
    await stopChild(host);
    await secrets?.stop();
    if (!options.root) rmSync(root, { recursive: true, force: true });
    throw e;
  }
}

const CATALOGUE = [
  { tier_id: 'balanced', label: 'Balanced', file: CHAT_MODEL_FILE, approx_size_gb: 2.62, min_ram_gb: 6, recommended_ram_gb: 8, kind: 'chat' },
  { tier_id: 'high', label: 'High Quality', file: 'gemma-4-E4B-it-qat-UD-Q4_K_XL.gguf', approx_size_gb: 4.22, min_ram_gb: 10, recommended_ram_gb: 16, kind: 'chat' },
  { tier_id: 'embedding', label: 'Chat with your notes (embeddings)', file: EMBEDDING_MODEL_FILE, approx_size_gb: 0.33, min_ram_gb: 2, recommended_ram_gb: 4, kind: 'embedding' },
];

/**
 * Answers the engine's install and catalogue questions from the files on disk while the back end
 * of this build cannot: only answers that say a command is not built are replaced, so once the
 * commands exist every answer comes from the back end itself.
 */
export async function shimMissingEngineCommands(page: Page, backend: AiBackend, beforeCall?: AiOptions['beforeCall']): Promise<void> {
  const engineFile = join(backend.dataDir, 'engine', 'llama-server');
  const answer = (cmd: string, args: Record<string, unknown>): unknown => {
    const installed = (file: string) => existsSync(join(backend.modelsDir, file));
    switch (cmd) {
      case 'engine_status':
        return { installed: existsSync(engineFile) };
      case 'gpu_status':
        return { name: null, free_vram_mib: null };
      case 'model_status':
        return CATALOGUE.map(({ file, ...t }) => ({ ...t, installed: installed(file), is_custom: false, source_label: null, has_chat_template: null }));
      case 'model_path_for_tier': {
        const tier = CATALOGUE.find((t) => t.tier_id === args.tierId && installed(t.file));
        const chat = CATALOGUE.find((t) => t.kind === 'chat' && installed(t.file));
        const found = tier ?? chat;
        return found ? join(backend.modelsDir, found.file) : null;
      }
    }
    return undefined;
  };
  await page.routeWebSocket('**/ws', (ws) => {
    const server = ws.connectToServer();
    const asked = new Map<number, { cmd: string; args: Record<string, unknown> }>();
    ws.onMessage((message) => {
      if (typeof message === 'string') {
        const m = JSON.parse(message) as { kind?: string; id?: number; cmd?: string; args?: Record<string, unknown> };
        if (m.kind === 'call' && typeof m.id === 'number' && m.cmd) {
          asked.set(m.id, { cmd: m.cmd, args: m.args ?? {} });
          beforeCall?.(m.cmd, m.args ?? {});
        }
      }
      server.send(message);
    });
    type Reply = { kind?: string; id?: number; ok?: unknown; error?: unknown };
    const shimmed = (m: Reply): Reply => {
      const call = m.kind === 'answer' && typeof m.id === 'number' ? asked.get(m.id) : undefined;
      if (call && typeof m.id === 'number') asked.delete(m.id);
      const replacement = call && String(m.error ?? '').includes('not available in this build') ? answer(call.cmd, call.args) : undefined;
      return replacement !== undefined ? { kind: 'answer', id: m.id, ok: replacement } : m;
    };
    server.onMessage((message) => {
      if (typeof message !== 'string') return ws.send(message);
      // A frame may hold several messages (an array), which the page takes in order.
      const m = JSON.parse(message) as Reply | Reply[];
      const out = Array.isArray(m) ? m.map(shimmed) : shimmed(m);
      ws.send(out === m ? message : JSON.stringify(out));
    });
  });
}

/** Local storage the page starts with: the chosen model and anything else a test presets. */
export async function presetStorage(page: Page, values: Record<string, string>): Promise<void> {
  await page.addInitScript((v) => {
    if (sessionStorage.getItem('vellumly-e2e-preset')) return; // only on the first load
    sessionStorage.setItem('vellumly-e2e-preset', '1');
    for (const [k, value] of Object.entries(v)) localStorage.setItem(k, value);
  }, values);
}

/** Starts the AI test bed, opens the page with the storage given, runs the body, always stops. */
export async function withAi(page: Page, options: AiOptions & { storage?: Record<string, string> }, body: (backend: AiBackend) => Promise<void>): Promise<void> {
  const backend = await startAiBackend(options);
  try {
    // Any stored key makes the start a later one, so the library is named here too.
    const library = JSON.stringify([join(backend.home, LIBRARY_FOLDER)]);
    await shimMissingEngineCommands(page, backend, options.beforeCall);
    await presetStorage(page, { 'vellumly-library': library, 'vellumly-model-tier': 'balanced', ...(options.storage ?? {}) });
    await openApp(page, backend.url);
    await body(backend);
  } finally {
    await page.context().close();
    await backend.stop();
  }
}

/** The assistant panel, its message box, and opening it once its chat history is ready. */
export const assistantPanel = (page: Page) => page.getByTestId('assistant-panel');
export const assistantComposer = (page: Page) => assistantPanel(page).getByRole('textbox', { name: 'Message' });

export async function openAssistant(page: Page): Promise<void> {
  await page.keyboard.press('Control+j');
  await expect(assistantPanel(page).locator('[data-session-ready="true"]')).toBeVisible();
}

export async function askAssistant(page: Page, question: string): Promise<void> {
  await assistantComposer(page).fill(question);
  await assistantComposer(page).press('Enter');
}
