import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, tick, unmount } from 'svelte';
import type { DirNode } from '../../state/workspace/api';

// A small library in memory behind the commands the Explorer uses.
const files = new Map<string, string>();
const calls: { name: string; args: Record<string, unknown> }[] = [];
vi.mock('../../base/bridge', () => ({
  errorText: (e: unknown) => (e instanceof Error ? e.message : String(e)),
  invoke: vi.fn(async (name: string, args: Record<string, unknown> = {}) => {
    calls.push({ name, args });
    const path = args.path as string;
    switch (name) {
      case 'read_dir': {
        const prefix = path + '/';
        const names = new Set<string>();
        for (const p of files.keys()) if (p.startsWith(prefix)) names.add(p.slice(prefix.length).split('/')[0]!);
        return [...names].map((name) => ({ name, path: prefix + name, is_dir: !files.has(prefix + name), mtime_ms: 1 }));
      }
      case 'create_file':
        if (files.has(path)) throw 'A file or folder with that name already exists.';
        files.set(path, '');
        return null;
      case 'save_file_atomic':
        files.set(path, args.content as string);
        return null;
      case 'rename_path':
        files.set(args.to as string, files.get(args.from as string) ?? '');
        files.delete(args.from as string);
        return null;
      case 'read_file':
        return files.get(path) ?? '';
      default:
        return null;
    }
  }),
}));

// jsdom measures nothing; the tab strip then shows every tab.
globalThis.ResizeObserver ??= class {
  observe() {}
  unobserve() {}
  disconnect() {}
} as unknown as typeof ResizeObserver;

const { default: Sidebar } = await import('./Sidebar.svelte');
const { settings } = await import('../../state/settings/store');
const { cancelIndexUpdated } = await import('../../state/knowledge/indexEvents');

let cleanup: (() => void)[] = [];
beforeEach(() => {
  files.clear();
  calls.length = 0;
  localStorage.clear();
  settings.remove('sidebar.activeTab');
  for (const [p, c] of Object.entries({ '/lib/Zeta/inner.md': 'x', '/lib/note 2.md': '', '/lib/Note 10.md': '', '/lib/a.pdf': '' })) files.set(p, c);
});
afterEach(() => {
  cleanup.forEach((f) => f());
  cleanup = [];
  document.body.innerHTML = '';
  // Index writes in these tests schedule the window event; it must not fire after the page is gone.
  cancelIndexUpdated();
});

function tree(): DirNode[] {
  return [
    {
      name: 'lib',
      path: '/lib',
      is_dir: true,
      children: [
        { name: 'note 2.md', path: '/lib/note 2.md', is_dir: false, mtime_ms: 1 },
        { name: 'a.pdf', path: '/lib/a.pdf', is_dir: false, mtime_ms: 1 },
        { name: 'Note 10.md', path: '/lib/Note 10.md', is_dir: false, mtime_ms: 1 },
        { name: 'Zeta', path: '/lib/Zeta', is_dir: true, mtime_ms: 1, children: null },
      ],
    },
  ];
}

function show(props: Record<string, unknown> = {}) {
  const target = document.body.appendChild(document.createElement('div'));
  const events = { open: [] as string[], convert: [] as string[], renamed: [] as unknown[] };
  const instance = mount(Sidebar, {
    target,
    props: {
      workspaceNodes: tree(),
      onopenfile: (p: string) => events.open.push(p),
      onconvertfile: (p: string) => events.convert.push(p),
      onrenamed: (e: unknown) => events.renamed.push(e),
      onrequestdelete: () => {},
      ...props,
    },
  });
  cleanup.push(() => unmount(instance));
  flushSync();
  return { target, events };
}

const rows = (target: Element) => [...target.querySelectorAll('[role="treeitem"]')].map((r) => r.querySelector('.name')!.textContent);
const settle = async () => {
  for (let i = 0; i < 5; i++) {
    await tick();
    await new Promise((r) => setTimeout(r, 0));
  }
  flushSync();
};

describe('Sidebar', () => {
  it('shows the built-in tabs and the library with folders first in natural order', () => {
    const { target } = show();
    expect([...target.querySelectorAll('[role="tab"]')].map((t) => t.textContent?.trim())).toContain('Explorer');
    expect(rows(target)).toEqual(['Zeta', 'a.pdf', 'note 2.md', 'Note 10.md']);
  });

  it('opens notes, hands documents to import, and reads a folder when it expands', async () => {
    const { target, events } = show();
    const row = (name: string) => [...target.querySelectorAll<HTMLElement>('[role="treeitem"]')].find((r) => r.textContent?.includes(name))!;
    row('note 2.md').click();
    row('a.pdf').click();
    expect(events).toMatchObject({ open: ['/lib/note 2.md'], convert: ['/lib/a.pdf'] });
    row('Zeta').click();
    await settle();
    expect(calls.filter((c) => c.name === 'read_dir').map((c) => c.args.path)).toEqual(['/lib/Zeta']);
    expect(rows(target)).toContain('inner.md');
  });

  it('creates a canvas inline, refusing a bad name while typing', async () => {
    const { target, events } = show();
    const header = target.querySelector('.root-header')!;
    header.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 5, clientY: 5 }));
    await settle();
    const item = [...document.querySelectorAll<HTMLButtonElement>('[role="menuitem"]')].find((b) => b.textContent?.trim() === 'New Canvas')!;
    item.click();
    await settle();
    const input = target.querySelector<HTMLInputElement>('input[placeholder="Enter name..."]')!;
    input.value = 'bad.';
    input.dispatchEvent(new Event('input', { bubbles: true }));
    flushSync();
    expect(target.querySelector('.name-error')?.textContent).toBe('Names cannot end with a dot or a space.');
    input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    await settle();
    expect(files.has('/lib/bad.')).toBe(false);
    input.value = 'Ideas';
    input.dispatchEvent(new Event('input', { bubbles: true }));
    input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    await settle();
    expect(files.get('/lib/Ideas.canvas')).toBe('{"nodes":[],"edges":[]}\n');
    expect(events.open).toEqual(['/lib/Ideas.canvas']);
    expect(rows(target)).toContain('Ideas.canvas');
  });

  it('renames with F2 and reports the move', async () => {
    const { target, events } = show();
    const tree = target.querySelector<HTMLElement>('[role="tree"]')!;
    const row = [...target.querySelectorAll<HTMLElement>('[role="treeitem"]')].find((r) => r.textContent?.includes('note 2.md'))!;
    row.focus();
    row.dispatchEvent(new FocusEvent('focus'));
    tree.dispatchEvent(new KeyboardEvent('keydown', { key: 'F2', bubbles: true }));
    flushSync();
    const input = target.querySelector<HTMLInputElement>('input[placeholder="Enter name..."]')!;
    expect(input.value).toBe('note 2.md');
    input.value = 'renamed.md';
    input.dispatchEvent(new Event('input', { bubbles: true }));
    input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    await settle();
    expect(events.renamed).toEqual([{ from: '/lib/note 2.md', to: '/lib/renamed.md', isDir: false }]);
    expect(rows(target)).toContain('renamed.md');
    expect(calls.map((c) => c.name)).toContain('index_remove');
  });

  it('lists the outline of the current note', () => {
    settings.set('sidebar.activeTab', 'outline');
    const { target } = show({ content: '# One\ntext\n## Two' });
    expect([...target.querySelectorAll('.panel li')].map((l) => l.textContent?.trim())).toEqual(['One', 'Two']);
  });
});
