import { describe, expect, it } from 'vitest';
import type { NoteFileIo } from '../../state/workspace/noteWrite';
import { entries, parseNote, type AnnotationEntry } from './annotations';
import { AnnotationNoteWriter, NOTE_HISTORY_LIMIT } from './noteWriter';

/** Files in memory; `beforeSave` lets a test change the file between a read and a write. */
function memoryIo(initial: Record<string, string> = {}) {
  const files = new Map(Object.entries(initial));
  const log: string[] = [];
  const io: NoteFileIo & { beforeSave?: () => void } = {
    exists: async (p) => files.has(p),
    read: async (p) => {
      if (!files.has(p)) throw new Error('No such file or directory (os error 2)');
      return files.get(p)!;
    },
    createFile: async (p) => {
      log.push(`create ${p}`);
      if (files.has(p)) throw new Error('A file or folder with that name already exists.');
      files.set(p, '');
    },
    createDir: async () => undefined,
    saveAtomic: async (p, content, { expected }) => {
      const hook = io.beforeSave;
      io.beforeSave = undefined;
      hook?.();
      log.push(`save expected=${JSON.stringify(expected)}`);
      if (expected !== undefined && expected !== null && files.get(p) !== expected) throw new Error('CONFLICT_ON_DISK: changed');
      files.set(p, content);
    },
  };
  return { io, files, log };
}

const entry = (id: string, quote = 'words'): AnnotationEntry => ({
  id,
  page: 1,
  color: 'yellow',
  style: 'highlight',
  quote,
  occurrence: 1,
  rects: [],
  comment: '',
  rect: null,
});
const NOTE = '/d/paper.pdf.annotations.md';

describe('the annotations note writer', () => {
  it('creates a missing note exclusively, with the header, and writes guarded by the text read', async () => {
    const { io, files, log } = memoryIo();
    const writer = new AnnotationNoteWriter(NOTE, 'paper.pdf', io);
    expect(await writer.load()).toEqual({ text: '', failed: true });
    await writer.change({ kind: 'add', entry: entry('aaaaaa') });
    const first = files.get(NOTE)!;
    expect(first).toBe('# Annotations: paper.pdf\n\nSource: paper.pdf (same folder)\n\n## [p1] yellow (aaaaaa)\n> words\n');
    await writer.change({ kind: 'add', entry: entry('bbbbbb') });
    expect(log).toEqual([`create ${NOTE}`, 'save expected=""', `save expected=${JSON.stringify(first)}`]);
    expect(entries(parseNote(files.get(NOTE)!)).map((e) => e.id)).toEqual(['aaaaaa', 'bbbbbb']);
  });

  it('a note another program created meanwhile is written to, never replaced', async () => {
    const { io, files } = memoryIo();
    const writer = new AnnotationNoteWriter(NOTE, 'paper.pdf', io);
    await writer.load();
    const exists = io.exists;
    io.exists = async (p) => {
      files.set(p, 'Theirs\n');
      return exists(p).then(() => false);
    };
    await writer.change({ kind: 'add', entry: entry('aaaaaa') });
    expect(files.get(NOTE)).toBe('Theirs\n\n## [p1] yellow (aaaaaa)\n> words\n');
  });

  it('after a conflict it reads again and applies the change to the fresh text; a second conflict fails', async () => {
    const { io, files } = memoryIo({ [NOTE]: 'Mine\n' });
    const writer = new AnnotationNoteWriter(NOTE, 'paper.pdf', io);
    await writer.load();
    io.beforeSave = () => files.set(NOTE, 'Edited elsewhere\n');
    await writer.change({ kind: 'add', entry: entry('aaaaaa') });
    expect(files.get(NOTE)).toBe('Edited elsewhere\n\n## [p1] yellow (aaaaaa)\n> words\n');

    const save = io.saveAtomic;
    io.saveAtomic = async (p, c, o) => {
      files.set(NOTE, files.get(NOTE) + 'x');
      return save(p, c, o);
    };
    const before = files.get(NOTE);
    await expect(writer.change({ kind: 'add', entry: entry('bbbbbb') })).rejects.toThrow('CONFLICT_ON_DISK');
    expect(files.get(NOTE)).toBe(`${before}xx`);
  });

  it('undo and redo write the remembered texts exactly, and a new change drops the redo part', async () => {
    const original = 'Hand-written intro\r\n';
    const { io, files } = memoryIo({ [NOTE]: original });
    const writer = new AnnotationNoteWriter(NOTE, 'paper.pdf', io);
    await writer.load();
    await writer.change({ kind: 'add', entry: entry('aaaaaa') });
    const one = files.get(NOTE)!;
    await writer.change({ kind: 'add', entry: entry('bbbbbb') });
    await writer.undo();
    expect(files.get(NOTE)).toBe(one);
    await writer.undo();
    expect(files.get(NOTE)).toBe(original);
    expect(await writer.undo()).toBeNull();
    await writer.redo();
    expect(files.get(NOTE)).toBe(one);
    await writer.change({ kind: 'delete', id: 'aaaaaa' });
    expect(writer.canRedo).toBe(false);
    // The blank line that led into the deleted entry stays with the text above it.
    expect(files.get(NOTE)).toBe(`${original}\r\n`);
  });

  it('queued changes run one after another, and the history keeps the last hundred texts', async () => {
    const { io, files } = memoryIo({ [NOTE]: '' });
    const writer = new AnnotationNoteWriter(NOTE, 'paper.pdf', io);
    await writer.load();
    const ids = Array.from({ length: NOTE_HISTORY_LIMIT + 5 }, (_, i) => i.toString(36).padStart(6, '0'));
    await Promise.all(ids.map((id) => writer.change({ kind: 'add', entry: entry(id) })));
    expect(entries(parseNote(files.get(NOTE)!)).map((e) => e.id)).toEqual(ids);
    let undone = 0;
    while (await writer.undo()) undone++;
    expect(undone).toBe(NOTE_HISTORY_LIMIT - 1);
    expect(entries(parseNote(files.get(NOTE)!))).toHaveLength(6);
  });
});
