import { beforeEach, describe, expect, it, vi } from 'vitest';

const invoke = vi.fn(async (..._args: unknown[]): Promise<unknown> => null);
vi.mock('./index', () => ({ invoke: (...args: unknown[]) => invoke(...args) }));

const { call, files, noteIndex, noteQueries, savedViews, shell, sync } = await import('./clients');

beforeEach(() => invoke.mockClear());

describe('typed calls', () => {
  it('send the command name and the arguments with the back end\'s own keys', async () => {
    const cases: [() => Promise<unknown>, string, Record<string, unknown>][] = [
      [() => files.read('/w/a.md'), 'read_file', { path: '/w/a.md' }],
      [() => files.saveAtomic('/w/a.md', 'x'), 'save_file_atomic', { path: '/w/a.md', content: 'x' }],
      [() => files.saveAtomic('/w/a.md', 'x', { expected: '' }), 'save_file_atomic', { path: '/w/a.md', content: 'x', expected: '' }],
      [() => files.findDocByName('/w', 'Plan'), 'find_doc_by_name', { path: '/w', name: 'Plan' }],
      [() => files.trash('/w/d', true), 'trash_path', { path: '/w/d', recursive: true }],
      [() => noteIndex.touchOpened('/w/a.md', 7), 'index_touch_opened', { path: '/w/a.md', ts: 7 }],
      [() => noteIndex.reviewCandidates(5, 3), 'index_review_candidates', { sinceTs: 5, limit: 3 }],
      [() => shell.openedFile(), 'get_opened_file', {}],
      [() => files.stopWorkspaceWatch(), 'stop_workspace_watch', {}],
      [() => files.search('/w', 'plan'), 'search_workspace', { path: '/w', query: 'plan' }],
      [() => files.resolveInWorkspaceForCreate('', 'a.md'), 'resolve_in_workspace_for_create', { workspace: '', path: 'a.md' }],
      [() => noteQueries.tasks(null), 'index_query_tasks', { done: null }],
      [() => noteQueries.resurfaceCandidates(['/w/a.md'], 9), 'index_resurface_candidates', { paths: ['/w/a.md'], beforeTs: 9 }],
      [() => savedViews.update(3, 'Open', 'table', '{}'), 'views_update', { id: 3, name: 'Open', viewType: 'table', definitionJson: '{}' }],
      // A blank device name is left out so the back end picks its own.
      [() => sync.login('a@b.c', 'pw', '  '), 'sync_login', { email: 'a@b.c', passphrase: 'pw' }],
      [() => sync.setPassphrase('pw', ' Laptop '), 'sync_set_passphrase', { passphrase: 'pw', deviceName: 'Laptop' }],
    ];
    for (const [run, name, args] of cases) {
      invoke.mockClear();
      await run();
      expect(invoke).toHaveBeenCalledExactlyOnceWith(name, args);
    }
  });

  it('pass the answer and the failure through unchanged', async () => {
    invoke.mockResolvedValueOnce([{ path: '/w/a.md', mtime: 1 }]);
    await expect(noteIndex.noteMtimes()).resolves.toEqual([{ path: '/w/a.md', mtime: 1 }]);
    invoke.mockRejectedValueOnce('That file could not be found.');
    await expect(files.read('/w/gone.md')).rejects.toBe('That file could not be found.');
  });

  it('are checked by the compiler against the command map', () => {
    // Each line below must fail to compile; svelte-check runs over this file.
    const never = () => {
      // @ts-expect-error a command the back end does not have
      void call('read_files', { path: '/w' });
      // @ts-expect-error an argument of the wrong type
      void call('read_file', { path: 1 });
      // @ts-expect-error a required argument left out
      void call('rename_path', { from: '/a' });
      // @ts-expect-error arguments for a command that takes none
      void call('index_stats', { path: '/w' });
      // @ts-expect-error the answer of read_file is text, not a list
      const rows: unknown[] = [] as Awaited<ReturnType<typeof files.read>>;
      void rows;
    };
    expect(typeof never).toBe('function');
  });
});

// Every page source outside the bridge, as text.
const sources = () =>
  import.meta.glob(['../../**/*.ts', '../../**/*.svelte', '!./**', '!../../**/*.test.ts'], {
    query: '?raw',
    import: 'default',
    eager: true,
  }) as Record<string, string>;

describe('screens', () => {
  it('never call a command by a name of their own: they go through the clients', () => {
    expect(Object.keys(sources()).length).toBeGreaterThan(50);
    const raw = Object.entries(sources())
      .filter(([, text]) => /\binvoke\s*(<[^>]*>)?\s*\(/.test(text) || /import\s*\{[^}]*\binvoke\b[^}]*\}\s*from\s*'[^']*\bbridge'/.test(text))
      .map(([file]) => file);
    expect(raw).toEqual([]);
  });

  it('never call a command by its name outside the bridge: each has a typed client function', () => {
    const direct = Object.entries(sources())
      .filter(([, text]) => /(?<![.\w])call\s*(<[^>]*>)?\s*\(/.test(text) || /import\s*\{[^}]*\bcall\b[^}]*\}\s*from\s*'[^']*\bbridge\/clients'/.test(text))
      .map(([file]) => file);
    expect(direct).toEqual([]);
  });

  it('the check above sees the forms a direct call takes', () => {
    const flagged = (text: string) => /(?<![.\w])call\s*(<[^>]*>)?\s*\(/.test(text);
    const cases: [string, boolean][] = [
      ["await call('views_list')", true],
      ["x = call<'read_file'>('read_file', { path })", true],
      ['(call)(1)', false],
      ['fn.call(this, a)', false],
      ['recall(x)', false],
      ['onCall(x)', false],
    ];
    for (const [text, want] of cases) expect(flagged(text), text).toBe(want);
  });
});
