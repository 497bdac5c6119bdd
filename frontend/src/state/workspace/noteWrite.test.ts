import { describe, expect, it } from 'vitest';
import { createNoteExclusive, rewriteNote, type NoteFileIo } from './noteWrite';

/** A folder in memory whose `onSave` hook can change the file between a read and a write. */
function memoryIo(initial: Record<string, string> = {}, onSave?: (path: string, n: number, disk: Map<string, string>) => void) {
  const disk = new Map(Object.entries(initial));
  let saves = 0;
  const io: NoteFileIo = {
    exists: async (p) => disk.has(p),
    read: async (p) => {
      if (!disk.has(p)) throw 'No such file or directory (os error 2)';
      return disk.get(p)!;
    },
    createFile: async (p) => {
      if (disk.has(p)) throw 'A file or folder with that name already exists.';
      disk.set(p, '');
    },
    createDir: async () => undefined,
    saveAtomic: async (p, c, o) => {
      onSave?.(p, saves++, disk);
      if (o.expected !== undefined && o.expected !== null && disk.get(p) !== o.expected) throw 'CONFLICT_ON_DISK: the file changed on disk since you last loaded it.';
      disk.set(p, c);
    },
  };
  return { io, disk };
}
const append = (line: string) => (old: string | null) => (old ?? '# Log\n') + line;

describe('rewriting a closed note', () => {
  it('creates a missing file and writes it with an empty expected text', async () => {
    const { io, disk } = memoryIo();
    expect(await rewriteNote('/h/Log.md', append('a\n'), io)).toBe('# Log\na\n');
    expect(disk.get('/h/Log.md')).toBe('# Log\na\n');
  });

  it('uses a file that appeared between the check and the create', async () => {
    const { io, disk } = memoryIo();
    const racing = { ...io, exists: async () => false, createFile: async (p: string) => { disk.set(p, 'theirs\n'); throw 'A file or folder with that name already exists.'; } };
    await rewriteNote('/h/Log.md', append('a\n'), racing);
    expect(disk.get('/h/Log.md')).toBe('theirs\na\n');
  });

  it('reapplies the change to fresh text after one conflict', async () => {
    const { io, disk } = memoryIo({ '/h/Log.md': 'x\n' }, (p, n, d) => { if (n === 0) d.set(p, 'x\ny\n'); });
    await rewriteNote('/h/Log.md', append('a\n'), io);
    expect(disk.get('/h/Log.md')).toBe('x\ny\na\n');
  });

  it('gives up after a second conflict and writes nothing blindly', async () => {
    const { io, disk } = memoryIo({ '/h/Log.md': 'x\n' }, (p, n, d) => d.set(p, `other ${n}\n`));
    await expect(rewriteNote('/h/Log.md', append('a\n'), io)).rejects.toMatch(/^CONFLICT_ON_DISK:/);
    expect(disk.get('/h/Log.md')).toBe('other 1\n');
  });

  it('creates exclusively and reports an existing file', async () => {
    const { io, disk } = memoryIo({ '/h/a.md': 'mine' });
    expect(await createNoteExclusive('/h/a.md', 'new', io)).toBe(false);
    expect(disk.get('/h/a.md')).toBe('mine');
    expect(await createNoteExclusive('/h/b.md', 'new', io)).toBe(true);
    expect(disk.get('/h/b.md')).toBe('new');
  });
});
