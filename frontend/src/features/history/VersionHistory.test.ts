import { afterEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import VersionHistory from './VersionHistory.svelte';
import type { VersionDb } from '../../state/history/versions';

let cleanup: (() => void)[] = [];
afterEach(() => {
  cleanup.forEach((f) => f());
  cleanup = [];
  document.body.innerHTML = '';
  localStorage.clear();
});

// Versions by id; a list answer or a failure per statement.
function fakeDb(versions: Record<number, string>, fail: { list?: boolean; load?: boolean } = {}): VersionDb {
  return {
    async select<T>(query: string, values: unknown[] = []) {
      if (query.startsWith('SELECT id, created_at')) {
        if (fail.list) throw new Error('database is locked');
        return Object.keys(versions).map(Number).sort((a, b) => b - a).map((id) => ({ id, created_at: Date.now() - id * 60_000 })) as T[];
      }
      if (fail.load) throw new Error('database is locked');
      const text = versions[Number(values[0])];
      return (text === undefined ? [] : [{ content: text }]) as T[];
    },
    execute: async () => null,
  };
}

async function show(db: VersionDb, currentContent = 'a\nb') {
  const events: string[] = [];
  const target = document.body.appendChild(document.createElement('div'));
  const instance = mount(VersionHistory, {
    target,
    props: { db, path: '/n/x.md', currentContent, onclose: () => events.push('close'), onrestore: (t: string) => events.push(`restore:${t}`) },
  });
  cleanup.push(() => unmount(instance));
  for (let i = 0; i < 10; i++) await new Promise((r) => setTimeout(r, 0));
  flushSync();
  return { target, events };
}

const button = (root: Element, label: string) => [...root.querySelectorAll('button')].find((b) => b.textContent?.trim() === label)!;
const body = (root: Element) => root.querySelector('.body')!.textContent!.replace(/\s+/g, ' ').trim();

describe('version history dialog', () => {
  it('chooses the newest version at once and restores the one clicked', async () => {
    const { target, events } = await show(fakeDb({ 1: 'a', 2: 'a\nb\nc' }));
    const entries = target.querySelectorAll('.versions button');
    expect(entries).toHaveLength(2);
    expect(entries[0]!.getAttribute('aria-current')).toBe('true');
    expect(target.querySelector('.counts')!.getAttribute('aria-label')).toBe('1 lines added, 0 lines removed');
    (entries[1] as HTMLButtonElement).click();
    for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0));
    flushSync();
    expect([...target.querySelectorAll('.line')].map((l) => l.textContent)).toEqual(['  a', '- b']);
    button(target, 'Restore this version').click();
    expect(events).toEqual(['restore:a']);
  });

  it.each<[string, VersionDb, string]>([
    ['no versions', fakeDb({}), 'No saved versions yet. Versions are captured when you open and each time you save this note.'],
    ['a list that fails', fakeDb({ 1: 'a' }, { list: true }), 'No saved versions yet. Versions are captured when you open and each time you save this note.'],
  ])('%s: the loading ends with the empty message and nothing to restore', async (_name, db, message) => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const { target } = await show(db);
    expect(body(target)).toBe(message);
    expect(button(target, 'Restore this version').disabled).toBe(true);
    vi.restoreAllMocks();
  });

  it('a version whose text is empty is shown but cannot be restored', async () => {
    const { target, events } = await show(fakeDb({ 1: '' }));
    expect(button(target, 'Restore this version').disabled).toBe(true);
    button(target, 'Restore this version').click();
    expect(events).toEqual([]);
  });

  it('remembers the maximised size, and Escape and the backdrop close it', async () => {
    localStorage.setItem('vellumly-version-history-maximized', '1');
    const { target, events } = await show(fakeDb({ 1: 'a' }));
    expect(target.querySelector('.version-history')!.classList.contains('maximized')).toBe(true);
    button(target, 'Restore').click();
    flushSync();
    expect(localStorage.getItem('vellumly-version-history-maximized')).toBe('0');
    expect(button(target, 'Maximise').title).toBe('Maximise');
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    (target.querySelector('.backdrop') as HTMLElement).click();
    expect(events).toEqual(['close', 'close']);
  });
});
