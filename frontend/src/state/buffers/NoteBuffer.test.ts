import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  BufferRegistry,
  CONFLICT_PREFIX,
  DISK_CHANGE_LABEL,
  FILE_NOT_FOUND_TEXT,
  NoteBuffer,
  NoteBufferService,
  RECENT_SAVES_LIMIT,
  type BufferEvent,
  type BufferIo,
} from './NoteBuffer';
import { hunks } from './merge';

afterEach(() => vi.restoreAllMocks());

function recording(buffer: NoteBuffer): BufferEvent[] {
  const events: BufferEvent[] = [];
  buffer.listen((e) => events.push(e));
  return events;
}

const kinds = (events: BufferEvent[]) => events.map((e) => (e.kind === 'changed' ? `changed/${e.origin}` : e.kind));

describe('note buffer state', () => {
  it.each([
    {
      name: 'a disk change while clean is taken silently and the buffer stays clean',
      run: (b: NoteBuffer) => b.applyExternal('disk', DISK_CHANGE_LABEL, 'disk v2'),
      answer: 'applied',
      expected: { current: 'disk v2', base: 'disk v2', diskContent: 'disk v2', dirty: false, pending: 0 },
      events: ['changed/external'],
    },
    {
      name: 'an assistant text while clean is applied but leaves the buffer dirty for the caller to save',
      run: (b: NoteBuffer) => b.applyExternal('agent', 'Edit', 'agent text'),
      answer: 'applied',
      expected: { current: 'agent text', base: 'v1', diskContent: 'v1', dirty: true, pending: 0 },
      events: ['changed/external'],
    },
    {
      name: 'a disk change while dirty is queued and the user text stays',
      run: (b: NoteBuffer) => {
        b.localEdit('mine');
        return b.applyExternal('disk', DISK_CHANGE_LABEL, 'disk v2');
      },
      answer: 'queued',
      expected: { current: 'mine', base: 'v1', diskContent: 'v1', dirty: true, pending: 1 },
      events: ['changed/local', 'pending'],
    },
    {
      name: 'reviewExternal queues even a clean buffer',
      run: (b: NoteBuffer) => b.reviewExternal('agent', 'Edit', 'agent text'),
      answer: undefined,
      expected: { current: 'v1', base: 'v1', diskContent: 'v1', dirty: false, pending: 1 },
      events: ['pending'],
    },
    {
      name: 'rebase adopts a normalised text of a clean buffer without making it unsaved or touching the disk text',
      run: (b: NoteBuffer) => b.rebase('v1 normalised'),
      answer: undefined,
      expected: { current: 'v1 normalised', base: 'v1 normalised', diskContent: 'v1', dirty: false, pending: 0 },
      events: ['changed/external'],
    },
    {
      name: 'rebase is ignored while the user has unsaved edits',
      run: (b: NoteBuffer) => {
        b.localEdit('mine');
        b.rebase('normalised');
      },
      answer: undefined,
      expected: { current: 'mine', base: 'v1', diskContent: 'v1', dirty: true, pending: 0 },
      events: ['changed/local'],
    },
    {
      name: 'markSaved makes the text the base and the disk text and drops waiting disk changes',
      run: (b: NoteBuffer) => {
        b.localEdit('mine');
        b.applyExternal('disk', DISK_CHANGE_LABEL, 'disk v2');
        b.applyExternal('agent', 'Edit', 'agent text');
        b.markSaved('mine');
      },
      answer: undefined,
      expected: { current: 'mine', base: 'mine', diskContent: 'mine', dirty: false, pending: 1 },
      events: ['changed/local', 'pending', 'pending', 'saved'],
    },
  ])('$name', ({ run, answer, expected, events: expectedEvents }) => {
    const buffer = new NoteBuffer('/notes/a.md', 'v1');
    const events = recording(buffer);
    expect(run(buffer)).toBe(answer);
    expect({
      current: buffer.current,
      base: buffer.base,
      diskContent: buffer.diskContent,
      dirty: buffer.dirty,
      pending: buffer.pending.length,
    }).toEqual(expected);
    expect(kinds(events)).toEqual(expectedEvents);
  });

  it('keeps only the newer of two disk changes, in its place, while assistant records append', () => {
    const buffer = new NoteBuffer('/n.md', 'v1');
    buffer.localEdit('mine');
    buffer.applyExternal('disk', DISK_CHANGE_LABEL, 'disk 1');
    buffer.applyExternal('agent', 'First edit', 'agent 1');
    buffer.applyExternal('disk', DISK_CHANGE_LABEL, 'disk 2');
    buffer.applyExternal('agent', 'Second edit', 'agent 2');
    expect(buffer.pending.map((p) => [p.origin, p.theirs, p.baseAtArrival])).toEqual([
      ['disk', 'disk 2', 'v1'],
      ['agent', 'agent 1', 'v1'],
      ['agent', 'agent 2', 'v1'],
    ]);
  });

  it('hands out copies of the queue with immutable records', () => {
    const buffer = new NoteBuffer('/n.md', 'v1');
    buffer.reviewExternal('agent', 'Edit', 'x');
    const copy = buffer.pending;
    copy.pop();
    expect(buffer.pending).toHaveLength(1);
    expect(Object.isFrozen(buffer.pending[0])).toBe(true);
  });

  describe('resolving a waiting change', () => {
    const base = 'title\nuser line\nmiddle\ndisk line';
    const mine = 'title\nUSER EDIT\nmiddle\ndisk line';
    const theirs = 'title\nuser line\nmiddle\nDISK EDIT';

    function queued(origin: 'disk' | 'agent', incoming = theirs) {
      const buffer = new NoteBuffer('/n.md', base);
      buffer.localEdit(mine);
      buffer.applyExternal(origin, 'label', incoming);
      return buffer;
    }

    it('applying every disk hunk merges it into the user text and takes the disk text as base', () => {
      const buffer = queued('disk');
      const events = recording(buffer);
      buffer.resolvePending(['h0']);
      expect(buffer.current).toBe('title\nUSER EDIT\nmiddle\nDISK EDIT');
      expect(buffer.base).toBe(theirs);
      expect(buffer.diskContent).toBe(theirs);
      expect(buffer.pending).toEqual([]);
      expect(kinds(events)).toEqual(['changed/resolution', 'pending']);
    });

    it.each([
      { name: 'not every disk hunk applied', origin: 'disk' as const, incoming: 'TITLE\nuser line\nmiddle\nDISK EDIT', ids: ['h0'], disk: 'TITLE\nuser line\nmiddle\nDISK EDIT' },
      { name: 'nothing was offered because the disk holds the user text', origin: 'disk' as const, incoming: mine, ids: [], disk: mine },
      { name: 'an assistant record, even fully applied', origin: 'agent' as const, incoming: theirs, ids: ['h0'], disk: base },
    ])('keeps the old base when $name', ({ origin, incoming, ids, disk }) => {
      const buffer = queued(origin, incoming);
      buffer.resolvePending(ids);
      expect(buffer.base).toBe(base);
      expect(buffer.diskContent).toBe(disk);
      expect(buffer.dirty).toBe(true);
    });

    it('applying nothing keeps the user text and emits only the shorter queue', () => {
      const buffer = queued('disk');
      const events = recording(buffer);
      buffer.resolvePending([]);
      expect(buffer.current).toBe(mine);
      expect(kinds(events)).toEqual(['pending']);
    });

    it('Keep All Mine then save sends the user text expecting the disk version, so it overwrites knowingly', async () => {
      const buffer = queued('disk');
      buffer.dismissPending();
      expect(buffer.current).toBe(mine);
      expect(buffer.pending).toEqual([]);
      const writes: [string, string, string][] = [];
      const service = new NoteBufferService(new BufferRegistry(), {
        writeAtomic: async (path, content, expected) => {
          writes.push([path, content, expected]);
        },
      });
      await service.save({ buffer, release: () => {} }, '/n.md');
      expect(writes).toEqual([['/n.md', mine, theirs]]);
      expect(buffer.dirty).toBe(false);
    });

    it('does nothing on an empty queue', () => {
      const buffer = new NoteBuffer('/n.md', 'v1');
      const events = recording(buffer);
      buffer.resolvePending(['h0']);
      buffer.dismissPending();
      expect(buffer.current).toBe('v1');
      expect(events).toEqual([]);
    });
  });

  it('recognises the echoes of two quick saves once each, and only the last few saves', () => {
    const buffer = new NoteBuffer('/n.md', 'v0');
    buffer.markSaved('v1');
    buffer.markSaved('v2');
    expect(buffer.isSelfEcho('v1')).toBe(true);
    expect(buffer.isSelfEcho('v2')).toBe(true);
    expect(buffer.isSelfEcho('v2')).toBe(false);
    expect(buffer.isSelfEcho('someone else')).toBe(false);

    for (let i = 0; i <= RECENT_SAVES_LIMIT; i++) buffer.markSaved(`s${i}`);
    expect(buffer.isSelfEcho('s0')).toBe(false);
    expect(buffer.isSelfEcho(`s${RECENT_SAVES_LIMIT}`)).toBe(true);
  });

  it('delivers each event to the listeners present when it was sent, past a failing one', () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const buffer = new NoteBuffer('/n.md', 'v1');
    const heard: string[] = [];
    let stopLate: (() => void) | null = null;
    buffer.listen(() => {
      heard.push('first');
      stopLate ??= buffer.listen(() => heard.push('late'));
      throw new Error('view broke');
    });
    const stopSecond = buffer.listen(() => heard.push('second'));
    buffer.localEdit('a');
    expect(heard).toEqual(['first', 'second']);
    expect(errors).toHaveBeenCalledOnce();
    stopSecond();
    buffer.localEdit('b');
    expect(heard).toEqual(['first', 'second', 'first', 'late']);
  });
});

describe('buffer registry', () => {
  it('shares one buffer per path, counts leases, and drops it with the last release', () => {
    const registry = new BufferRegistry();
    const a = registry.acquire('/n.md', 'disk text');
    const b = registry.acquire('/n.md', 'ignored');
    expect(b.buffer).toBe(a.buffer);
    expect(b.buffer.current).toBe('disk text');
    expect(registry.size()).toBe(1);

    a.release();
    a.release(); // a second release of the same lease must not take the other one's reference
    expect(registry.peek('/n.md')).toBe(b.buffer);
    b.release();
    expect(registry.peek('/n.md')).toBeNull();
    expect(registry.size()).toBe(0);

    const fresh = registry.acquire('/n.md', 'new text');
    expect(fresh.buffer).not.toBe(a.buffer);
    b.release(); // a stale lease of the dropped buffer leaves the new one alone
    expect(registry.peek('/n.md')).toBe(fresh.buffer);
  });
});

describe('buffer service', () => {
  function fakeIo(files: Record<string, string>, write: BufferIo['writeAtomic'] = async () => {}) {
    const calls: string[] = [];
    const io: BufferIo = {
      canonicalize: async (path) => {
        calls.push(`canonicalize ${path}`);
        return path.replace('/link/', '/real/');
      },
      readFile: async (path) => {
        calls.push(`read ${path}`);
        if (!(path in files)) throw FILE_NOT_FOUND_TEXT;
        return files[path]!;
      },
      writeAtomic: write,
    };
    return { io, calls };
  }

  it('opens by canonical path, reading the file only for the first lease', async () => {
    const registry = new BufferRegistry();
    const { io, calls } = fakeIo({ '/real/n.md': 'text' });
    const service = new NoteBufferService(registry, io);
    const first = await service.open('/link/n.md');
    const second = await service.open('/real/n.md');
    expect(first.canonicalPath).toBe('/real/n.md');
    expect(second.lease.buffer).toBe(first.lease.buffer);
    expect(first.lease.buffer.current).toBe('text');
    expect(calls).toEqual(['canonicalize /link/n.md', 'read /real/n.md', 'canonicalize /real/n.md']);
  });

  it('passes the missing-file error on unchanged and leaves no buffer behind', async () => {
    const registry = new BufferRegistry();
    const service = new NoteBufferService(registry, fakeIo({}).io);
    await expect(service.open('/real/gone.md')).rejects.toBe(FILE_NOT_FOUND_TEXT);
    expect(registry.size()).toBe(0);
  });

  const conflict = `${CONFLICT_PREFIX} the file changed on disk since you last loaded it.`;

  it.each([
    {
      name: 'a successful write marks the text saved',
      write: 'ok',
      disk: 'v1',
      outcome: 'saved',
      expected: { base: 'mine', diskContent: 'mine', dirty: false, pending: [] as string[] },
    },
    {
      name: 'a conflict where the disk already holds the text adopts it as saved',
      write: conflict,
      disk: 'mine',
      outcome: 'adopted',
      expected: { base: 'mine', diskContent: 'mine', dirty: false, pending: [] },
    },
    {
      name: 'a conflict where the disk still holds the expected text changes nothing',
      write: conflict,
      disk: 'v1',
      outcome: 'unchanged',
      expected: { base: 'v1', diskContent: 'v1', dirty: true, pending: [] },
    },
    {
      name: 'a conflict with another text never overwrites it and queues it for review',
      write: conflict,
      disk: 'someone else',
      outcome: 'queued',
      expected: { base: 'v1', diskContent: 'v1', dirty: true, pending: [`disk ${DISK_CHANGE_LABEL} someone else`] },
    },
  ])('$name', async ({ write, disk, outcome, expected }) => {
    const writes: string[] = [];
    const { io } = fakeIo({ '/n.md': disk }, async (path, content, expectedText) => {
      writes.push(`${path}|${content}|${expectedText}`);
      if (write !== 'ok') throw new Error(write);
    });
    const service = new NoteBufferService(new BufferRegistry(), io);
    const lease = service.registry.acquire('/n.md', 'v1');
    lease.buffer.localEdit('mine');
    await expect(service.save(lease, '/n.md')).resolves.toBe(outcome);
    expect(writes).toEqual(['/n.md|mine|v1']);
    const b = lease.buffer;
    expect({
      base: b.base,
      diskContent: b.diskContent,
      dirty: b.dirty,
      pending: b.pending.map((p) => `${p.origin} ${p.label} ${p.theirs}`),
    }).toEqual(expected);
  });

  it.each([
    ['the file holds the text: nothing is written', 'v1', 'clean', []],
    ['the file changed unreported: the save goes ahead and finds the conflict', 'someone else', 'queued', ['/n.md|v1|v1']],
  ])('saving an unchanged note: %s', async (_name, disk, outcome, writes) => {
    const written: string[] = [];
    const { io } = fakeIo({ '/n.md': disk }, async (path, content, expectedText) => {
      written.push(`${path}|${content}|${expectedText}`);
      if (disk !== 'v1') throw new Error(`${CONFLICT_PREFIX} changed`);
    });
    const service = new NoteBufferService(new BufferRegistry(), io);
    const lease = service.registry.acquire('/n.md', 'v1');
    await expect(service.save(lease, '/n.md')).resolves.toBe(outcome);
    expect(written).toEqual(writes);
  });

  it('passes any other write error to the caller and keeps the buffer unsaved', async () => {
    const { io } = fakeIo({}, async () => {
      throw 'Could not finish the save: No space left on device (os error 28)';
    });
    const service = new NoteBufferService(new BufferRegistry(), io);
    const lease = service.registry.acquire('/n.md', 'v1');
    lease.buffer.localEdit('mine');
    await expect(service.save(lease, '/n.md')).rejects.toBe('Could not finish the save: No space left on device (os error 28)');
    expect(lease.buffer.dirty).toBe(true);
  });

  it('keeps typing made during a save as unsaved, and ignores the echoes of two quick saves', async () => {
    let disk = 'v1';
    const { io } = fakeIo({}, async (_path, content, expected) => {
      if (disk !== expected) throw new Error(`${CONFLICT_PREFIX} changed`);
      disk = content;
    });
    const service = new NoteBufferService(new BufferRegistry(), io);
    const lease = service.registry.acquire('/n.md', 'v1');
    const buffer = lease.buffer;
    buffer.localEdit('v2');
    const saving = service.save(lease, '/n.md');
    buffer.localEdit('v3'); // typed while the first write was under way
    await saving;
    expect(buffer.dirty).toBe(true);
    await service.save(lease, '/n.md');
    expect(disk).toBe('v3');
    expect(buffer.dirty).toBe(false);

    // The watcher's echoes arrive later; the root asks the buffer before treating them as disk changes.
    for (const echo of ['v2', 'v3']) {
      expect(buffer.isSelfEcho(echo)).toBe(true);
    }
    expect(buffer.pending).toEqual([]);
  });
});

describe('unsaved text brought back after a restart', () => {
  it('the file as it was: the text is an ordinary unsaved edit', () => {
    const buffer = new NoteBuffer('/n/a.md', 'one\ntwo\n');
    expect(buffer.restoreUnsaved('one\ntwo\n', 'one\ntwo\nthree\n')).toBe('edited');
    expect([buffer.current, buffer.dirty, buffer.pending.length]).toEqual(['one\ntwo\nthree\n', true, 0]);
  });

  it('the file changed meanwhile: the disk text waits for a three-way review, and a save does not write over it', async () => {
    const disk = { text: 'one\nTWO\n' };
    const buffer = new NoteBuffer('/n/a.md', disk.text);
    expect(buffer.restoreUnsaved('one\ntwo\n', 'one\ntwo\nthree\n')).toBe('review');
    const [change] = buffer.pending;
    expect(change).toMatchObject({ origin: 'disk', theirs: 'one\nTWO\n', baseAtArrival: 'one\ntwo\n' });
    expect(buffer.current).toBe('one\ntwo\nthree\n');

    const registry = new BufferRegistry();
    const lease = { buffer, release: () => {} };
    const service = new NoteBufferService(registry, {
      readFile: async () => disk.text,
      writeAtomic: async (_path, content, expected) => {
        if (expected !== disk.text) throw new Error(`${CONFLICT_PREFIX} changed`);
        disk.text = content;
      },
    });
    expect(await service.save(lease, '/n/a.md')).toBe('queued');
    expect(disk.text).toBe('one\nTWO\n');

    // Taking every change merges both sides.
    buffer.resolvePending(hunksOf(buffer));
    expect(buffer.current).toBe('one\nTWO\nthree\n');
    expect(await service.save(lease, '/n/a.md')).toBe('saved');
    expect(disk.text).toBe('one\nTWO\nthree\n');
  });
});

function hunksOf(buffer: NoteBuffer): string[] {
  const first = buffer.pending[0];
  if (!first) return [];
  return hunks(first.baseAtArrival, buffer.current, first.theirs).hunks.map((h) => h.id);
}
