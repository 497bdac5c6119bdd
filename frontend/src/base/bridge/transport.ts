// The connection to the back end: one WebSocket per page at /ws carries every call and its
// answer, events and channel messages. The launch token arrives in the launch address's
// fragment (never sent to a server), is kept in this tab's session storage and is shown once,
// as the socket's first frame. See docs/browser-door.md.

import { concatBytes } from './bytes';
import { runCallback } from './callbacks';

export const PAGE_REPLACED_EVENT = 'vellumly-page-replaced';
export const TOKEN_STORAGE_KEY = 'vellumly-launch-token';
export const SOCKET_PATH = '/ws';

export const REPLACED_TEXT = 'This Vellumly page was replaced by a newer one. Reload it to continue.';
export const NO_TOKEN_TEXT = 'Open the address that Vellumly printed when it started.';
export const LOST_TEXT = 'The connection to Vellumly was lost. Reload the page to continue.';
// The door closes the socket on a message past its limit, which would end every call of the
// page; a call that large is refused here instead, alone.
export const tooLargeText = (bytes: number, limit: number): string =>
  `This request is too large to send to Vellumly (${mib(bytes)}; the limit is ${mib(limit)}).`;
const mib = (bytes: number) => `${(bytes / 2 ** 20).toFixed(1)} MiB`;

// Which door serves the page: the native window, or a browser on the loopback address.
export type Door = 'native' | 'browser';

type ServerMessage =
  | { kind: 'hello'; page: string; testHooks?: boolean; door?: Door; assetKey?: string; maxMessage?: number }
  | { kind: 'answer'; id: number; ok?: unknown; error?: unknown }
  | { kind: 'event'; handler: number; event: string; id: number; payload: unknown }
  | { kind: 'channel'; id: number; index: number; message?: unknown; end?: true }
  | { kind: 'replaced' };

export const pageId: string =
  typeof crypto !== 'undefined' && 'randomUUID' in crypto
    ? crypto.randomUUID()
    : `page-${Date.now()}-${Math.random().toString(16).slice(2)}`;

interface Pending {
  resolve: (value: unknown) => void;
  reject: (reason: unknown) => void;
}

let socket: WebSocket | undefined;
let ready: Promise<void> | undefined;
let replaced = false;
let lost = false;
let testHooks = false;
let door: Door = 'browser';
let assetKey = '';
let maxMessage = Infinity;
let nextCallId = 1;
const pending = new Map<number, Pending>();

export function currentDoor(): Door {
  return door;
}

// True when the back end runs with its test operations (end-to-end tests).
export function testHooksEnabled(): boolean {
  return testHooks;
}

export function isReplaced(): boolean {
  return replaced;
}

// The largest call the door takes (Infinity until the socket is up or when the door does not say).
export function maxMessageBytes(): number {
  return maxMessage;
}

// The UTF-8 length of a frame; a frame of at most limit / 3 code units cannot pass the limit
// and answers its length in code units uncounted.
export function frameBytes(frame: string, limit: number): number {
  if (frame.length * 3 <= limit) return frame.length;
  let bytes = frame.length;
  for (let i = 0; i < frame.length; i++) {
    const c = frame.charCodeAt(i);
    if (c < 0x80) continue;
    if (c < 0x800) bytes += 1;
    else if (c >= 0xd800 && c <= 0xdbff && i + 1 < frame.length) {
      bytes += 2; // a pair: 4 bytes for 2 units
      i++;
    } else bytes += 2;
  }
  return bytes;
}

// The per-launch key of the local-file route (empty until the socket is up).
export function currentAssetKey(): string {
  return assetKey;
}

// Reads `token` from a fragment such as "#token=abc"; none when absent.
export function tokenFromFragment(hash: string): string | null {
  const params = new URLSearchParams(hash.startsWith('#') ? hash.slice(1) : hash);
  const token = params.get('token');
  return token && /^[0-9a-f]{16,128}$/i.test(token) ? token : null;
}

// The launch token: taken from the address once (and removed from it, so it stays out of
// bookmarks and shared links), then from this tab's session storage.
export function launchToken(loc: Location = location, storage: Storage = sessionStorage): string | null {
  const fromAddress = tokenFromFragment(loc.hash);
  if (fromAddress) {
    try {
      storage.setItem(TOKEN_STORAGE_KEY, fromAddress);
    } catch {
      // Without storage a reload needs the launch address again; this load still works.
    }
    history.replaceState(history.state, '', loc.pathname + loc.search);
    return fromAddress;
  }
  try {
    return storage.getItem(TOKEN_STORAGE_KEY);
  } catch {
    return null;
  }
}

function failAll(reason: unknown): void {
  for (const call of pending.values()) call.reject(reason);
  pending.clear();
}

function handle(message: ServerMessage, onHello: () => void): void {
  switch (message.kind) {
    case 'hello':
      testHooks = message.testHooks === true;
      door = message.door === 'native' ? 'native' : 'browser';
      assetKey = message.assetKey ?? '';
      maxMessage = typeof message.maxMessage === 'number' && message.maxMessage > 0 ? message.maxMessage : Infinity;
      onHello();
      break;
    case 'answer': {
      const call = pending.get(message.id);
      if (!call) return;
      pending.delete(message.id);
      if ('error' in message) call.reject(message.error);
      else call.resolve(message.ok);
      break;
    }
    case 'event':
      runCallback(message.handler, { event: message.event, id: message.id, payload: message.payload });
      break;
    case 'channel':
      runCallback(message.id, message.end ? { index: message.index, end: true } : { index: message.index, message: message.message });
      break;
    case 'replaced':
      replaced = true;
      failAll(REPLACED_TEXT);
      window.dispatchEvent(new CustomEvent(PAGE_REPLACED_EVENT));
      break;
  }
}

// An answer in bytes: the call id as 8 bytes (big-endian), then the bytes.
function handleBinary(data: ArrayBuffer): void {
  if (data.byteLength < 8) return;
  const id = Number(new DataView(data).getBigUint64(0));
  const call = pending.get(id);
  if (!call) return;
  pending.delete(id);
  call.resolve(new Uint8Array(data, 8));
}

function open(resolve: () => void, reject: (e: unknown) => void): void {
  const token = launchToken();
  if (!token) {
    reject(NO_TOKEN_TEXT);
    return;
  }
  const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
  const ws = new WebSocket(`${scheme}//${location.host}${SOCKET_PATH}`);
  ws.binaryType = 'arraybuffer';
  socket = ws;
  let greeted = false;
  const onHello = () => {
    greeted = true;
    resolve();
  };
  ws.onopen = () => ws.send(JSON.stringify({ kind: 'hello', token, page: pageId }));
  ws.onmessage = (e: MessageEvent) => {
    if (e.data instanceof ArrayBuffer) {
      handleBinary(e.data);
      return;
    }
    let parsed: unknown;
    try {
      parsed = JSON.parse(e.data as string);
    } catch (error) {
      console.error('vellumly: a message from the back end could not be read:', error);
      return;
    }
    // Messages that queued up while the socket was busy come as one array, in order.
    for (const message of Array.isArray(parsed) ? parsed : [parsed]) {
      try {
        handle(message as ServerMessage, onHello);
      } catch (error) {
        console.error('vellumly: a message from the back end could not be handled:', error);
      }
    }
  };
  ws.onclose = (e: CloseEvent) => {
    socket = undefined;
    if (!greeted) {
      reject(e.reason || NO_TOKEN_TEXT);
      return;
    }
    lost = !replaced;
    // Why it ended, for a problem report: the door's code and reason, or 1006 when the
    // connection itself dropped.
    if (!replaced) console.error(`vellumly: the connection closed (${e.code}${e.reason ? `, ${e.reason}` : ''})`);
    failAll(replaced ? REPLACED_TEXT : LOST_TEXT);
  };
}

// Resolves once this page's socket is open and greeted, so calls, events and channel messages
// can flow.
export function connect(): Promise<void> {
  if (!ready) ready = new Promise<void>((resolve, reject) => open(resolve, reject));
  return ready;
}

export type CommandFailure = unknown;

// Sends one call; resolves with its JSON result (or bytes), rejects with its failure value.
export async function send(name: string, args: unknown): Promise<unknown> {
  // Arguments are serialised first: a value that cannot be sent fails this call alone.
  return sendFrame((id) => JSON.stringify({ kind: 'call', id, cmd: name, args: args ?? {} }));
}

const utf8 = new TextEncoder();
const CLOSE_BRACE = utf8.encode('}');

// Sends one call whose arguments are already a JSON object in UTF-8, in pieces that follow each
// other (the caller encoded them, off the page's thread). The frame holds the same JSON as `send`
// would make for the parsed arguments, in bytes: a binary frame costs the page's thread a copy,
// where a text frame of a few MiB costs it a conversion of the whole string.
export async function sendEncoded(name: string, argsJson: readonly Uint8Array[]): Promise<unknown> {
  return sendFrame((id) => concatBytes([utf8.encode(`{"kind":"call","id":${id},"cmd":${JSON.stringify(name)},"args":`), ...argsJson, CLOSE_BRACE]));
}

async function sendFrame(encode: (id: number) => string | Uint8Array): Promise<unknown> {
  await connect();
  if (replaced) throw REPLACED_TEXT;
  const ws = socket;
  if (lost || !ws || ws.readyState !== WebSocket.OPEN) throw LOST_TEXT;
  const id = nextCallId++;
  const frame = encode(id);
  if (maxMessage !== Infinity) {
    const bytes = typeof frame === 'string' ? frameBytes(frame, maxMessage) : frame.byteLength;
    if (bytes > maxMessage) throw tooLargeText(bytes, maxMessage);
  }
  return new Promise<unknown>((resolve, reject) => {
    pending.set(id, { resolve, reject });
    ws.send(frame);
  });
}

// A new launch address pasted into this tab (the program was started again) starts over.
if (typeof window !== 'undefined') {
  window.addEventListener('hashchange', () => {
    if (tokenFromFragment(location.hash)) location.reload();
  });
}
