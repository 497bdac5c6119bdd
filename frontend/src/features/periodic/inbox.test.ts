import { describe, expect, it } from 'vitest';
import { appendToInbox, inboxPath, type InboxIo } from './inbox';

const HOME = '/home/u/Vellumly';
const INBOX = HOME + '/Inbox/inbox.md';
const CONFLICT = 'CONFLICT_ON_DISK: the file changed on disk';

/** A disk that answers like the back end: guarded writes, exclusive creation. */
function fakeDisk(initial: Record<string, string> = {}) {
  const disk = new Map(Object.entries(initial));
  const buffers = new Map<string, string>();
  let beforeWrite: ((path: string) => void) | null = null;
  let beforeCreate: ((path: string) => void) | null = null;
  const io: InboxIo = {
    async read(path) {
      const text = disk.get(path);
      if (text === undefined) throw new Error('That file could not be found.');
      return text;
    },
    async saveAtomic(path, content, { expected }) {
      beforeWrite?.(path);
      if (expected !== null && disk.get(path) !== expected) throw new Error(CONFLICT);
      disk.set(path, content);
    },
    async exists(path) {
      return disk.has(path);
    },
    async createDir() {},
    async createFile(path) {
      beforeCreate?.(path);
      if (disk.has(path)) throw new Error('A file or folder with that name already exists.');
      disk.set(path, '');
    },
    async editOpenNote(path, change) {
      const text = buffers.get(path);
      if (text === undefined) return false;
      buffers.set(path, change(text));
      return true;
    },
  };
  return {
    io,
    disk,
    buffers,
    onWrite(f: (path: string) => void) {
      beforeWrite = f;
    },
    onCreate(f: (path: string) => void) {
      beforeCreate = f;
    },
  };
}

describe('parking a thought in the inbox', () => {
  it('lives at Inbox/inbox.md of the Vellumly folder', () => {
    expect(inboxPath(HOME)).toBe(INBOX);
  });

  it.each([
    { name: 'a missing inbox is created with its header', before: undefined, link: null, after: '# Inbox\n- [ ] Call Ann\n' },
    { name: 'a line goes under the last one', before: '# Inbox\n- [ ] a\n', link: null, after: '# Inbox\n- [ ] a\n- [ ] Call Ann\n' },
    { name: 'a last line without a break gets one first', before: '# Inbox\n- [ ] a', link: null, after: '# Inbox\n- [ ] a\n- [ ] Call Ann\n' },
    { name: 'an empty inbox gets just the line', before: '', link: null, after: '- [ ] Call Ann\n' },
    { name: 'the scope note is linked', before: '# Inbox\n', link: 'Project X', after: '# Inbox\n- [ ] Call Ann [[Project X]]\n' },
    { name: 'CRLF text keeps its lines', before: '# Inbox\r\n', link: null, after: '# Inbox\r\n- [ ] Call Ann\n' },
  ])('$name', async ({ before, link, after }) => {
    const d = fakeDisk(before === undefined ? {} : { [INBOX]: before });
    await appendToInbox(d.io, HOME, 'Call Ann', link);
    expect(d.disk.get(INBOX)).toBe(after);
  });

  it('an inbox open in a tab takes the line in its buffer and the file is left to the buffer', async () => {
    const d = fakeDisk({ [INBOX]: '# Inbox\n' });
    d.buffers.set(INBOX, '# Inbox\n- [ ] unsaved\n');
    await appendToInbox(d.io, HOME, 'Call Ann');
    expect(d.buffers.get(INBOX)).toBe('# Inbox\n- [ ] unsaved\n- [ ] Call Ann\n');
    expect(d.disk.get(INBOX)).toBe('# Inbox\n');
  });

  it('a line written by someone else between our read and our write is kept', async () => {
    const d = fakeDisk({ [INBOX]: '# Inbox\n' });
    let once = true;
    d.onWrite(() => {
      if (once) d.disk.set(INBOX, '# Inbox\n- [ ] theirs\n');
      once = false;
    });
    await appendToInbox(d.io, HOME, 'ours');
    expect(d.disk.get(INBOX)).toBe('# Inbox\n- [ ] theirs\n- [ ] ours\n');
  });

  it('a second conflict in a row is reported and nothing of ours is written', async () => {
    const d = fakeDisk({ [INBOX]: '# Inbox\n' });
    let n = 0;
    d.onWrite(() => d.disk.set(INBOX, `# Inbox\n- [ ] theirs ${++n}\n`));
    await expect(appendToInbox(d.io, HOME, 'ours')).rejects.toThrow(CONFLICT);
    expect(d.disk.get(INBOX)).not.toContain('ours');
  });

  it('other write failures are passed on at once', async () => {
    const d = fakeDisk({ [INBOX]: '# Inbox\n' });
    let writes = 0;
    d.io.saveAtomic = async () => {
      writes++;
      throw new Error('Could not write the file: No space left on device (os error 28)');
    };
    await expect(appendToInbox(d.io, HOME, 'x')).rejects.toThrow('No space left');
    expect(writes).toBe(1);
  });

  it('an inbox created by another writer while ours was being created is appended to, not replaced', async () => {
    const d = fakeDisk();
    d.onCreate((path) => d.disk.set(path, '# Inbox\n- [ ] theirs\n'));
    await appendToInbox(d.io, HOME, 'ours');
    expect(d.disk.get(INBOX)).toBe('# Inbox\n- [ ] theirs\n- [ ] ours\n');
  });

  it('a text written into the just-created empty inbox before our header stays in place', async () => {
    const d = fakeDisk();
    let once = true;
    d.onWrite(() => {
      if (once) d.disk.set(INBOX, '- [ ] theirs\n');
      once = false;
    });
    await appendToInbox(d.io, HOME, 'ours');
    expect(d.disk.get(INBOX)).toBe('- [ ] theirs\n- [ ] ours\n');
  });
});
