// The connection to the back end through the browser door: commands are POSTed to /ipc/NAME,
// and one long-lived response on /events carries events and channel messages to this page as
// lines of JSON. See docs/browser-door.md.

import { runCallback } from './callbacks';

export const PAGE_HEADER = 'X-Vellumly-Page';
export const PAGE_REPLACED_EVENT = 'vellumly-page-replaced';

type StreamMessage =
  | { kind: 'hello'; page: string; testHooks?: boolean; door?: Door }
  | { kind: 'event'; handler: number; event: string; id: number; payload: unknown }
  | { kind: 'channel'; id: number; index: number; message?: unknown; end?: true }
  | { kind: 'replaced' };

export const pageId: string =
  typeof crypto !== 'undefined' && 'randomUUID' in crypto
    ? crypto.randomUUID()
    : `page-${Date.now()}-${Math.random().toString(16).slice(2)}`;

let ready: Promise<void> | undefined;
let replaced = false;
let testHooks = false;

// Which door serves the page: the native window, or a browser on the loopback address.
export type Door = 'native' | 'browser';
let door: Door = 'browser';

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

function handle(message: StreamMessage, onHello: () => void): void {
  switch (message.kind) {
    case 'hello':
      testHooks = message.testHooks === true;
      door = message.door === 'native' ? 'native' : 'browser';
      onHello();
      break;
    case 'event':
      runCallback(message.handler, { event: message.event, id: message.id, payload: message.payload });
      break;
    case 'channel':
      runCallback(message.id, message.end ? { index: message.index, end: true } : { index: message.index, message: message.message });
      break;
    case 'replaced':
      replaced = true;
      window.dispatchEvent(new CustomEvent(PAGE_REPLACED_EVENT));
      break;
  }
}

async function readStream(onHello: () => void, onFail: (e: unknown) => void): Promise<void> {
  let response: Response;
  try {
    response = await fetch(`/events?page=${encodeURIComponent(pageId)}`, { cache: 'no-store' });
  } catch (e) {
    onFail(e);
    return;
  }
  if (!response.ok || !response.body) {
    onFail(new Error(`The back end refused the page (${response.status}).`));
    return;
  }
  const reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
  let buffer = '';
  for (;;) {
    const { value, done } = await reader.read();
    if (done) break;
    buffer += value;
    let newline: number;
    while ((newline = buffer.indexOf('\n')) >= 0) {
      const line = buffer.slice(0, newline);
      buffer = buffer.slice(newline + 1);
      if (line.trim() === '') continue; // keep-alive
      try {
        handle(JSON.parse(line) as StreamMessage, onHello);
      } catch (e) {
        console.error('vellumly: a message from the back end could not be handled:', e);
      }
    }
  }
}

// Resolves once this page's stream is attached, so events and channel messages can reach it.
export function connect(): Promise<void> {
  if (!ready) {
    ready = new Promise<void>((resolve, reject) => {
      void readStream(resolve, reject);
    });
  }
  return ready;
}

export type CommandFailure = unknown;

// Sends one call; resolves with its JSON result (or bytes), rejects with its failure value.
export async function send(name: string, args: unknown): Promise<unknown> {
  await connect();
  const response = await fetch(`/ipc/${encodeURIComponent(name)}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', [PAGE_HEADER]: pageId },
    body: JSON.stringify(args ?? {}),
    cache: 'no-store',
  });
  const type = response.headers.get('Content-Type') ?? '';
  if (response.ok) {
    if (type.startsWith('application/octet-stream')) return new Uint8Array(await response.arrayBuffer());
    return response.json();
  }
  if (type.startsWith('application/json')) throw await response.json();
  throw (await response.text()).trim() || `The back end answered ${response.status}.`;
}
