// The only way from the page to the back end: named commands, events, per-call channels,
// asset URLs for local files, and the shell's plugin operations.

import { registerCallback, unregisterCallback } from './callbacks';
import { Channel } from './channel';
import { send, sendEncoded, currentAssetKey, currentDoor, testHooksEnabled } from './transport';
import { dialogTitle, promptForPath, type ListedEntry, type OpenDialogOptions, type PathDialogKind, type SaveDialogOptions } from './dialogs';

export { Channel } from './channel';
export { PAGE_REPLACED_EVENT, isReplaced, connect, testHooksEnabled, currentDoor, maxMessageBytes } from './transport';
export type { DialogFilter, OpenDialogOptions, SaveDialogOptions } from './dialogs';

export type InvokeArgs = Record<string, unknown>;

export function invoke<T = unknown>(name: string, args: InvokeArgs = {}): Promise<T> {
  return send(name, args) as Promise<T>;
}

/** A call whose arguments are already one JSON object in UTF-8 (the pieces in order), sent as they are. */
export function invokeEncoded<T = unknown>(name: string, argsJson: readonly Uint8Array[]): Promise<T> {
  return sendEncoded(name, argsJson) as Promise<T>;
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

// A URL the page can load a local file from (only files in the asset scope are served, and
// only under this launch's asset key, which the page learns when its socket opens).
export function assetUrl(path: string): string {
  return `/asset/${currentAssetKey()}/${encodeURIComponent(path)}`;
}

export function appVersion(): Promise<string> {
  return invoke<string>('plugin:app|version');
}

export const HOME_DIRECTORY = 21;
export function homeDir(): Promise<string> {
  return invoke<string>('plugin:path|resolve_directory', { directory: HOME_DIRECTORY });
}

export const DOWNLOAD_DIRECTORY = 7;
export function downloadDir(): Promise<string> {
  return invoke<string>('plugin:path|resolve_directory', { directory: DOWNLOAD_DIRECTORY });
}

export function relaunch(): Promise<void> {
  return invoke<void>('plugin:process|restart');
}

/** An update the shell's updater found; its `rid` names it for the download. */
export interface UpdateHandle {
  rid: number;
  currentVersion: string;
  version: string;
  date: string | null;
  body: string | null;
  rawJson: unknown;
}

export function checkForUpdate(): Promise<UpdateHandle | null> {
  return invoke<UpdateHandle | null>('plugin:updater|check');
}

/** Downloads, verifies and installs; the progress channel has no handler. */
export function downloadAndInstallUpdate(rid: number): Promise<void> {
  return invoke<void>('plugin:updater|download_and_install', { onEvent: new Channel(), rid });
}

// The desktop's file dialogs in the window; in a browser the page asks for the path itself
// (the back end answers dialogs there only from a test script).
function useBackendDialogs(): boolean {
  return currentDoor() === 'native' || testHooksEnabled();
}

// The page's own dialog browses with the same listing the Explorer uses.
async function pagePathDialog(title: string, defaultPath: string, kind: PathDialogKind): Promise<string | null> {
  const home = await homeDir().catch(() => null);
  const list = (folder: string) => invoke<ListedEntry[]>('read_dir', { path: folder });
  return promptForPath(title, defaultPath, { kind, list, home: home ?? undefined });
}

export function openDialog(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  const frozen = Object.freeze({ ...options });
  if (!useBackendDialogs()) {
    return pagePathDialog(dialogTitle(frozen, false), frozen.defaultPath ?? '', frozen.directory ? 'folder' : 'open').then((path) =>
      path !== null && frozen.multiple ? [path] : path,
    );
  }
  return invoke<string | string[] | null>('plugin:dialog|open', { options: frozen });
}

export function saveDialog(options: SaveDialogOptions = {}): Promise<string | null> {
  const frozen = Object.freeze({ ...options });
  if (!useBackendDialogs()) return pagePathDialog(dialogTitle(frozen, true), frozen.defaultPath ?? '', 'save');
  return invoke<string | null>('plugin:dialog|save', { options: frozen });
}

// The interface zoom: the window zooms its web view; a browser page zooms itself.
export const MAIN_WEBVIEW = 'main';
// The start-up restore and a zoom key pressed meanwhile are answered in either order; only the
// latest request may set the page's zoom.
let zoomRequests = 0;
export async function setZoom(factor: number): Promise<void> {
  const request = ++zoomRequests;
  await invoke('plugin:webview|set_webview_zoom', { label: MAIN_WEBVIEW, value: factor });
  if (request === zoomRequests && currentDoor() === 'browser') {
    (document.documentElement.style as CSSStyleDeclaration & { zoom: string }).zoom = String(factor);
  }
}

// Files dragged over the window, with their real paths (the window only).
export const DRAG_ENTER_EVENT = 'vellumly://drag-enter';
export const DRAG_OVER_EVENT = 'vellumly://drag-over';
export const DRAG_DROP_EVENT = 'vellumly://drag-drop';
export const DRAG_LEAVE_EVENT = 'vellumly://drag-leave';
export interface DragPosition {
  x: number;
  y: number;
}
export type DragDropEvent =
  | { type: 'enter'; paths: string[]; position: DragPosition }
  | { type: 'over'; position: DragPosition }
  | { type: 'drop'; paths: string[]; position: DragPosition }
  | { type: 'leave' };

export async function onDragDropEvent(handler: (e: DragDropEvent) => void): Promise<UnlistenFn> {
  const options = { target: MAIN_WEBVIEW };
  const offs = await Promise.all([
    listenEvent<{ paths: string[]; position: DragPosition }>(DRAG_ENTER_EVENT, (e) => handler({ type: 'enter', ...e.payload }), options),
    listenEvent<{ position: DragPosition }>(DRAG_OVER_EVENT, (e) => handler({ type: 'over', ...e.payload }), options),
    listenEvent<{ paths: string[]; position: DragPosition }>(DRAG_DROP_EVENT, (e) => handler({ type: 'drop', ...e.payload }), options),
    listenEvent(DRAG_LEAVE_EVENT, () => handler({ type: 'leave' }), options),
  ]);
  return () => offs.forEach((off) => off());
}

// The page's one database, "sqlite:chat_history.db": values are bound to $1, $2, ... never
// spliced into the text.
export const CHAT_HISTORY_DB = 'sqlite:chat_history.db';
export interface QueryResult {
  rowsAffected: number;
  lastInsertId: number;
}

// Each source (the chat, the saved versions) names itself: its statements run in call order on a
// connection of their own, so a slow statement of one never holds up another's.
export type DatabaseSource = 'chat' | 'versions';

export class Database {
  private constructor(
    readonly path: string,
    readonly source: DatabaseSource,
  ) {}

  static async load(path: string, source: DatabaseSource): Promise<Database> {
    await invoke<string>('plugin:sql|load', { db: path, source });
    return new Database(path, source);
  }

  async execute(query: string, values: unknown[] = []): Promise<QueryResult> {
    const [rowsAffected, lastInsertId] = await invoke<[number, number]>('plugin:sql|execute', {
      db: this.path,
      source: this.source,
      query,
      values,
    });
    return { rowsAffected, lastInsertId };
  }

  select<T = Record<string, unknown>>(query: string, values: unknown[] = []): Promise<T[]> {
    return invoke<T[]>('plugin:sql|select', { db: this.path, source: this.source, query, values });
  }
}

// For the end-to-end tests, which drive the real bridge from inside the page.
export const bridgeForTests = {
  invoke,
  listenEvent,
  Channel,
  assetUrl,
  errorText,
  openDialog,
  saveDialog,
  setZoom,
  Database,
  currentDoor,
  promptForPath,
  pagePathDialog,
};
