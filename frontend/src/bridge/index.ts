// The only way from the page to the back end: named commands, events, per-call channels,
// asset URLs for local files, and the shell's plugin operations.

import { registerCallback, unregisterCallback } from './callbacks';
import { Channel } from './channel';
import { send } from './transport';

export { Channel } from './channel';
export { PAGE_REPLACED_EVENT, isReplaced, connect, testHooksEnabled } from './transport';

export type InvokeArgs = Record<string, unknown>;

export function invoke<T = unknown>(name: string, args: InvokeArgs = {}): Promise<T> {
  return send(name, args) as Promise<T>;
}

// Any rejection as text: an error's message, an object's `message`, else its string form.
export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === 'string') return error;
  if (error && typeof error === 'object' && typeof (error as { message?: unknown }).message === 'string') {
    return (error as { message: string }).message;
  }
  return String(error);
}

export interface BackendEvent<T> {
  event: string;
  id: number;
  payload: T;
}

export type EventTarget = { kind: 'Any' } | { kind: 'AnyLabel'; label: string };
export type UnlistenFn = () => void;

export async function listenEvent<T = unknown>(
  event: string,
  handler: (e: BackendEvent<T>) => void,
  options: { target?: string } = {},
): Promise<UnlistenFn> {
  const target: EventTarget = options.target ? { kind: 'AnyLabel', label: options.target } : { kind: 'Any' };
  const callbackId = registerCallback((e) => handler(e as BackendEvent<T>));
  let eventId: number;
  try {
    eventId = await invoke<number>('plugin:event|listen', { event, target, handler: callbackId });
  } catch (e) {
    unregisterCallback(callbackId);
    throw e;
  }
  return () => {
    unregisterCallback(callbackId);
    void invoke('plugin:event|unlisten', { event, eventId }).catch(() => {});
  };
}

// A URL the page can load a local file from (only files in the asset scope are served).
export function assetUrl(path: string): string {
  return `/asset/${encodeURIComponent(path)}`;
}

export function appVersion(): Promise<string> {
  return invoke<string>('plugin:app|version');
}

export const HOME_DIRECTORY = 21;
export function homeDir(): Promise<string> {
  return invoke<string>('plugin:path|resolve_directory', { directory: HOME_DIRECTORY });
}

// For the end-to-end tests, which drive the real bridge from inside the page.
export const bridgeForTests = { invoke, listenEvent, Channel, assetUrl, errorText };
