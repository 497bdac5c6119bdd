import { beforeEach, describe, expect, it, vi } from 'vitest';

// Stand-ins for the index and model doorway the library scope drives.
const doorway = vi.hoisted(() => ({
  state: 'installed' as 'installed' | 'absent',
  counts: { chunks: 0, docs: 0 },
  index: vi.fn(),
  embed: vi.fn(async () => [[0.1]]),
}));
vi.mock('../index', () => ({
  EMBEDDING_TIER: 'embedding',
  MODELS_CHANGED_EVENT: 'models-changed',
  dispatch: () => {},
  downloadModel: async () => {},
  embeddingModelState: async () => doorway.state,
  embeddingModelPath: async () => '/models/embed.gguf',
  indexVault: (...args: unknown[]) => doorway.index(...args),
  isCancelError: () => false,
  ragClear: async () => {},
  ragStatus: async () => doorway.counts,
}));
vi.mock('../../../base/bridge/clients', () => ({ engine: { embed: doorway.embed } }));

const { LibraryIndex } = await import('./library.svelte');

beforeEach(() => {
  doorway.state = 'installed';
  doorway.counts = { chunks: 0, docs: 0 };
  doorway.index.mockReset();
});

describe('the library index', () => {
  it('indexes the folders of the moment on entering, and shows the counts', async () => {
    doorway.index.mockImplementation(async (roots: string[], _model: string, progress: (d: number, t: number) => void) => {
      progress(1, 2);
      return { chunks: 7, docs: 2, roots };
    });
    let folders = ['/w/a'];
    const lib = new LibraryIndex(() => folders);
    folders = ['/w/a', '/w/b'];
    await lib.enter();
    await vi.waitFor(() => expect(lib.indexing).toBeNull());
    expect(doorway.index.mock.calls[0]?.[0]).toEqual(['/w/a', '/w/b']);
    expect(lib.counts).toEqual({ chunks: 7, docs: 2 });
    expect(lib.error).toBe('');
  });

  it.each([
    ['no search model', 'absent', ['/w/a']],
    ['no folder', 'installed', []],
  ] as const)('does not index with %s', async (_, state, folders) => {
    doorway.state = state;
    const lib = new LibraryIndex(() => [...folders]);
    await lib.enter();
    expect(doorway.index).not.toHaveBeenCalled();
  });

  it('runs one indexing at a time, and a cancel reaches the running one', async () => {
    let signal: AbortSignal | undefined;
    let finish!: () => void;
    doorway.index.mockImplementation(
      (_r: string[], _m: string, _p: unknown, s: AbortSignal) =>
        new Promise((resolve) => {
          signal = s;
          finish = () => resolve({ chunks: 1, docs: 1 });
        }),
    );
    const lib = new LibraryIndex(() => ['/w/a']);
    await lib.refresh();
    const first = lib.run();
    void lib.run();
    expect(doorway.index).toHaveBeenCalledTimes(1);
    lib.cancel();
    expect(signal?.aborted).toBe(true);
    expect(lib.indexing?.cancelling).toBe(true);
    finish();
    await first;
    expect(lib.indexing).toBeNull();
  });

  it('says why indexing failed and is ready to run again', async () => {
    doorway.index.mockRejectedValueOnce(new Error('disk full'));
    const lib = new LibraryIndex(() => ['/w/a']);
    await lib.refresh();
    await lib.run();
    expect(lib.error).toBe("Couldn't index your notes.\n\ndisk full");
    expect(lib.indexing).toBeNull();
  });
});
