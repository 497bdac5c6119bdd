// What the end-to-end tests do to the page, written once: reach the bridge the page exposes for
// tests, find tabs and tree rows, put notes on disk before a start, hand a path to a file dialog,
// and wait for what the back end sends rather than for a fixed time.
import { mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { test, type Page } from '@playwright/test';
import { expect, openApp, startBackend, type Backend, type StartOptions } from './backend';

/** The bridge the page exposes to tests (`bridgeForTests` in the front end). */
export interface PageBridge {
  invoke: (name: string, args?: Record<string, unknown>) => Promise<unknown>;
  listenEvent: (event: string, handler: (e: { payload: unknown }) => void) => Promise<() => void>;
  Channel: new (onmessage?: (m: unknown) => void) => { id: number; onmessage: (m: unknown) => void };
  assetUrl: (path: string) => string;
  errorText: (e: unknown) => string;
  openDialog: (o?: Record<string, unknown>) => Promise<unknown>;
  saveDialog: (o?: Record<string, unknown>) => Promise<unknown>;
  setZoom: (f: number) => Promise<void>;
  currentDoor: () => string;
  Database: {
    load: (db: string, source: 'chat' | 'versions') => Promise<{
      execute: (q: string, v?: unknown[]) => Promise<{ rowsAffected: number; lastInsertId: number }>;
      select: (q: string, v?: unknown[]) => Promise<unknown[]>;
    }>;
  };
}

declare global {
  interface Window {
    vellumlyBridge: PageBridge;
  }
}

/** Runs a command inside the page; its failure becomes the test's failure. */
export function invokeInPage<T = unknown>(page: Page, name: string, args: Record<string, unknown> = {}): Promise<T> {
  return page.evaluate(([n, a]) => window.vellumlyBridge.invoke(n, a), [name, args] as const) as Promise<T>;
}

/** Runs a command inside the page and answers {ok} or {error}, for tests of failures. */
export function tryInPage(page: Page, name: string, args: Record<string, unknown> = {}): Promise<{ ok?: unknown; error?: unknown }> {
  return page.evaluate(
    async ([n, a]) => {
      try {
        return { ok: await window.vellumlyBridge.invoke(n, a) };
      } catch (error) {
        return { error };
      }
    },
    [name, args] as const,
  );
}

/** Sends an event to the page through the test door, as the back end would. */
export function emitToPage(page: Page, event: string, payload: unknown): Promise<unknown> {
  return invokeInPage(page, 'plugin:vellumly-test|emit', { event, payload });
}

/** The next file dialogs answer with these paths. */
export function answerDialogs(page: Page, answers: string[]): Promise<unknown> {
  return invokeInPage(page, 'plugin:vellumly-test|dialog_answers', { answers });
}

let markers = 0;

/**
 * Waits until everything the back end sent the page before now has arrived: the door delivers
 * events and channel messages in order, so once a marker event sent now is heard, all earlier
 * ones have been handled. Use it where a test must show that something did NOT arrive.
 */
export async function backendQuiet(page: Page): Promise<void> {
  const event = `vellumly-test-marker-${++markers}`;
  await page.evaluate(async (name) => {
    let heard!: () => void;
    const arrived = new Promise<void>((resolve) => (heard = resolve));
    const off = await window.vellumlyBridge.listenEvent(name, () => heard());
    await window.vellumlyBridge.invoke('plugin:vellumly-test|emit', { event: name, payload: null });
    await arrived;
    off();
  }, event);
}

/**
 * Runs `before` as each command of the page leaves for the back end, to change a file between two
 * steps of the page. Set it up before the page opens.
 */
export async function beforeEachCall(page: Page, before: (cmd: string, args: Record<string, unknown>) => void): Promise<void> {
  await page.routeWebSocket('**/ws', (ws) => {
    const server = ws.connectToServer();
    ws.onMessage((message) => {
      if (typeof message === 'string') {
        const m = JSON.parse(message) as { kind?: string; cmd?: string; args?: Record<string, unknown> };
        if (m.kind === 'call' && m.cmd) before(m.cmd, m.args ?? {});
      }
      server.send(message);
    });
    server.onMessage((message) => ws.send(message));
  });
}

let sightings = 0;

/**
 * Starts recording whether an element matching `selector` and holding `text` appears in the page;
 * the answer tells whether it did. For a state the page shows only until a later step replaces
 * it: polling can miss a state that lasts a few milliseconds on a busy machine, an observer of
 * every change of the document cannot.
 */
export async function recordSighting(page: Page, selector: string, text = ''): Promise<() => Promise<boolean>> {
  const key = `vellumly-test-sighting-${++sightings}`;
  await page.evaluate(
    ([k, sel, txt]) => {
      const seen = ((window as unknown as Record<string, Record<string, boolean>>).vellumlySightings ??= {});
      const present = () => [...document.querySelectorAll(sel)].some((el) => el.textContent?.includes(txt));
      seen[k] = present();
      if (seen[k]) return;
      const observer = new MutationObserver(() => {
        if (!present()) return;
        seen[k] = true;
        observer.disconnect();
      });
      observer.observe(document.documentElement, { subtree: true, childList: true, attributes: true, characterData: true });
    },
    [key, selector, text] as const,
  );
  return () => page.evaluate((k) => (window as unknown as Record<string, Record<string, boolean>>).vellumlySightings?.[k] === true, key);
}

export const tabBar = (page: Page) => page.getByRole('tablist', { name: 'Open Tabs' });
export const tab = (page: Page, name: string | RegExp) => tabBar(page).getByRole('tab', { name });
/** A card (or group) of the open canvas, by its id in the file. */
export const canvasCard = (page: Page, id: string) => page.locator(`.svelte-flow__node[data-id="${id}"]`);

/** A tab's accessible name starts with the file name (unsaved tabs say so after it). */
export const tabNamed = (name: string) => new RegExp(`^${name.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}`);

/** Opens a note by clicking it in the Explorer and waits until its tab shows. */
export async function openFromLibrary(page: Page, name: string): Promise<void> {
  await page.getByRole('treeitem', { name, exact: true }).click();
  await expect(tab(page, tabNamed(name))).toHaveAttribute('aria-selected', 'true');
}

/** Opens a note the way a second start of the program hands it over and waits for its tab. */
export async function openHandedOver(page: Page, path: string): Promise<void> {
  await emitToPage(page, 'open-file', path);
  await expect(tab(page, tabNamed(path.slice(path.lastIndexOf('/') + 1)))).toHaveAttribute('aria-selected', 'true');
}

/** Writes notes (names may hold folders) into a folder of the test's home. */
export function writeNotes(folder: string, notes: Record<string, string | Buffer>): void {
  for (const [name, content] of Object.entries(notes)) {
    const file = join(folder, name);
    mkdirSync(dirname(file), { recursive: true });
    writeFileSync(file, content);
  }
}

/** Starts a back end whose Vellumly folder (the library's first folder at a first start) holds the notes. */
export function startWithNotes(notes: Record<string, string | Buffer>, options: StartOptions = {}): Promise<Backend> {
  return startBackend({
    ...options,
    prepare: (home) => {
      mkdirSync(join(home, 'Vellumly'), { recursive: true });
      writeNotes(join(home, 'Vellumly'), notes);
      options.prepare?.(home);
    },
  });
}

/** Starts with the notes, opens the page, runs the body and always stops the back end. */
export async function withNotes(page: Page, notes: Record<string, string | Buffer>, body: (backend: Backend) => Promise<void>, options: StartOptions = {}): Promise<void> {
  const backend = await startWithNotes(notes, options);
  try {
    await openApp(page, backend.url);
    await body(backend);
  } finally {
    await page.context().close();
    await backend.stop();
  }
}

// Types at the end of the note in the source editor (Ctrl+3 switches to it).
export async function typeAtEnd(page: Page, text: string) {
  await page.keyboard.press('Control+3');
  const pane = page.locator('.source-pane');
  await expect(pane).toBeVisible();
  await pane.locator('textarea, [contenteditable="true"]').first().click();
  await page.keyboard.press('Control+End');
  await page.keyboard.type(text);
}

/** Screenshots of the page in a light and a dark theme, in the test's output folder, to look at. */
/** Puts the page in a theme and its light or dark mode, as the theme picker does. */
export async function setTheme(page: Page, theme: string, mode: 'light' | 'dark'): Promise<void> {
  await page.evaluate(
    ([t, m]) => {
      document.documentElement.setAttribute('data-theme', t);
      document.documentElement.setAttribute('data-mode', m);
    },
    [theme, mode] as const,
  );
}

export async function shootThemes(page: Page, name: string): Promise<void> {
  for (const [id, mode] of [
    ['light', 'light'],
    ['midnight', 'dark'],
  ] as const) {
    await setTheme(page, id, mode);
    await page.screenshot({ path: test.info().outputPath(`${name}-${mode}.png`) });
  }
}

/** With VELLUMLY_SCREENSHOTS set to a folder, saves the page in the light and the dark theme. */
export async function shoot(page: Page, name: string): Promise<void> {
  const folder = process.env.VELLUMLY_SCREENSHOTS;
  if (!folder) return;
  for (const theme of ['light', 'dark']) {
    await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme);
    await page.screenshot({ path: join(folder, `${name}-${theme}.png`) });
  }
  await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'light'));
}

/** The Visual Editor's document. */
export const visualDoc = (page: Page) => page.locator('.visual-pane .ProseMirror');

/** Puts the Visual Editor's caret just after the first occurrence of `word`. */
export async function caretAfter(page: Page, word: string) {
  await visualDoc(page).evaluate((root, w) => {
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const i = n.textContent?.indexOf(w) ?? -1;
      if (i < 0) continue;
      (root as HTMLElement).focus();
      const range = document.createRange();
      range.setStart(n, i + w.length);
      range.collapse(true);
      const selection = getSelection();
      selection?.removeAllRanges();
      selection?.addRange(range);
      return;
    }
    throw new Error(`${w} not shown`);
  }, word);
}
