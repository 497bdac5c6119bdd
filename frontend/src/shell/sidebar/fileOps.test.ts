import { beforeEach, describe, expect, it, vi } from 'vitest';

// The back end's copy never replaces: a taken name fails with its "already exists" text.
const disk = new Set<string>();
const copies: string[] = [];
const notices: string[] = [];
let copyFault: string | null = null;

vi.mock('../../base/bridge/clients', () => ({
  files: {
    exists: vi.fn(async (p: string) => disk.has(p)),
    copy: vi.fn(async (_from: string, to: string) => {
      copies.push(to);
      if (copyFault) throw copyFault;
      if (disk.has(to)) throw 'A file or folder with that name already exists.';
      disk.add(to);
    }),
  },
}));
vi.mock('../../base/dialogs/service', () => ({ notify: (text: string) => notices.push(text) }));
vi.mock('../../state/knowledge/indexer', () => ({ deleteFromIndex: vi.fn(), renameInIndex: vi.fn() }));

const { pasteInto } = await import('./fileOps');

describe('pasteInto', () => {
  beforeEach(() => {
    disk.clear();
    copies.length = 0;
    notices.length = 0;
    copyFault = null;
  });

  it.each([
    { taken: [], pasted: '/lib/a.md' },
    { taken: ['/lib/a.md'], pasted: '/lib/a (Copy).md' },
    { taken: ['/lib/a.md', '/lib/a (Copy).md', '/lib/a (Copy 2).md'], pasted: '/lib/a (Copy 3).md' },
  ])('takes the first name the copy itself finds free ($pasted)', async ({ taken, pasted }) => {
    for (const t of taken) disk.add(t);
    expect(await pasteInto('/lib', { path: '/src/a.md', name: 'a.md', operation: 'copy' })).toBe(pasted);
    expect(copies.at(-1)).toBe(pasted);
    expect(notices).toEqual([]);
  });

  it('moves past a name taken after it looked free, never copying over it', async () => {
    // Nothing is there when the paste starts; the name is taken just before the copy lands.
    const { files } = await import('../../base/bridge/clients');
    vi.mocked(files.copy).mockImplementationOnce(async (_from: string, to: string) => {
      copies.push(to);
      throw 'A file or folder with that name already exists.';
    });
    expect(await pasteInto('/lib', { path: '/src/a.md', name: 'a.md', operation: 'copy' })).toBe('/lib/a (Copy).md');
    expect(copies).toEqual(['/lib/a.md', '/lib/a (Copy).md']);
  });

  it('stops at any other failure and says why', async () => {
    copyFault = 'No space left on device (os error 28)';
    expect(await pasteInto('/lib', { path: '/src/a.md', name: 'a.md', operation: 'copy' })).toBeNull();
    expect(copies).toEqual(['/lib/a.md']);
    expect(notices).toEqual(['Could not paste "a.md". No space left on device (os error 28)']);
  });
});
