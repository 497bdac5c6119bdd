// The shell's plugins as the page uses them, in Chromium against the real back end: the
// chat-history database, file dialogs (from the test script), zoom and the door the page is in.
import type { Page } from '@playwright/test';
import { expect, test } from './backend';
import './pages';

async function openApp(page: Page, url: string) {
  await page.goto(url);
  await page.waitForFunction(() => (window as unknown as { vellumlyBridge?: unknown }).vellumlyBridge !== undefined);
}

test('the page keeps chat history through its one database', async ({ page, backend }) => {
  await openApp(page, backend.url);
  const result = await page.evaluate(async () => {
    const b = window.vellumlyBridge;
    const db = await b.Database.load('sqlite:chat_history.db', 'chat');
    const first = await db.execute('INSERT INTO chat_sessions (id, document_path, title) VALUES ($1, $2, $3)', ['s1', '', 'Hello']);
    const rows = await db.select('SELECT $2 AS second, $1 AS first', ['one', 'two']);
    const sessions = await db.select('SELECT id, title FROM chat_sessions');
    const attach = await db.execute("ATTACH DATABASE '/tmp/x.db' AS x").then(() => 'allowed', (e) => b.errorText(e));
    const other = await b.Database.load('sqlite:other.db', 'chat').then(() => 'allowed', (e) => b.errorText(e));
    const close = await b.invoke('plugin:sql|close', { db: 'sqlite:chat_history.db' }).then(() => 'allowed', (e) => b.errorText(e));
    return { first, rows, sessions, attach, other, close, door: b.currentDoor() };
  });
  expect(result).toEqual({
    first: { rowsAffected: 1, lastInsertId: 1 },
    rows: [{ second: 'two', first: 'one' }],
    sessions: [{ id: 's1', title: 'Hello' }],
    attach: 'error returned from database: not authorized',
    other: 'only sqlite:chat_history.db can be opened, not sqlite:other.db',
    close: 'Command plugin:sql|close not allowed by ACL',
    door: 'browser',
  });
});

test('dialogs answer from the test script and zoom applies in the browser', async ({ page, backend }) => {
  await openApp(page, backend.url);
  // The shell restores the stored zoom (none here: 1) once it is built; a zoom asked for before that
  // answer would be overtaken by it, as only the latest request sets the page's zoom.
  await page.waitForFunction(() => document.documentElement.style.getPropertyValue('zoom') === '1');
  const result = await page.evaluate(async () => {
    const b = window.vellumlyBridge;
    await b.invoke('plugin:vellumly-test|dialog_answers', { answers: ['/home/u/a.md', null] });
    const opened = await b.openDialog({ filters: [{ name: 'Markdown', extensions: ['md'] }] });
    const saved = await b.saveDialog({ title: 'Save As', defaultPath: 'Untitled.md' });
    const unscripted = await b.openDialog({}).then(() => 'answered', (e) => b.errorText(e));
    await b.setZoom(1.25);
    return { opened, saved, unscripted, zoom: document.documentElement.style.getPropertyValue('zoom') };
  });
  expect(result).toEqual({
    opened: '/home/u/a.md',
    saved: null,
    unscripted: 'File dialogs need the Vellumly window; in a browser, type the path instead.',
    zoom: '1.25',
  });
});
