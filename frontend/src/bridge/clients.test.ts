import { beforeEach, describe, expect, it, vi } from 'vitest';

const invoke = vi.fn(async (..._args: unknown[]): Promise<unknown> => null);
vi.mock('./index', () => ({ invoke: (...args: unknown[]) => invoke(...args) }));

const { call, files, noteIndex, shell } = await import('./clients');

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

describe('screens', () => {
  it('never call a command by a name of their own: they go through the clients', () => {
    const sources = import.meta.glob(['../**/*.ts', '../**/*.svelte', '!../bridge/**', '!../**/*.test.ts'], {
      query: '?raw',
      import: 'default',
      eager: true,
    }) as Record<string, string>;
    expect(Object.keys(sources).length).toBeGreaterThan(50);
    const raw = Object.entries(sources)
      .filter(([, text]) => /\binvoke\s*(<[^>]*>)?\s*\(/.test(text) || /import\s*\{[^}]*\binvoke\b[^}]*\}\s*from\s*'[^']*\bbridge'/.test(text))
      .map(([file]) => file);
    expect(raw).toEqual([]);
  });
});
