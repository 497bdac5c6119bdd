import { describe, expect, it } from 'vitest';
import type { NoteFileIo } from '../../state/workspace/noteWrite';
import { AnnotationSession, leftoverNote, type SessionDeps } from './annotationSession.svelte';
import type { AnnotationEntry } from './annotations';
import { AnnotationNoteWriter, NOTE_SAVE_FAILED } from './noteWriter';

const PDF = '/lib/papers/paper.pdf';
const NOTE = '/lib/papers/paper.pdf.annotations.md';

const entry = (id: string, quote = 'words'): AnnotationEntry => ({ id, page: 1, color: 'yellow', style: 'highlight', quote, occurrence: 1, rects: [], comment: '', rect: null });

/** A folder in memory behind the real note writer; `failSaves` makes every write fail. */
function folder(initial: Record<string, string> = {}) {
  const files = new Map(Object.entries(initial));
  const state = { failSaves: false, listFails: false, hold: null as Promise<void> | null };
  const io: NoteFileIo = {
    exists: async (p) => files.has(p),
    read: async (p) => {
      if (!files.has(p)) throw new Error('No such file or directory (os error 2)');
      return files.get(p)!;
    },
    createFile: async (p) => {
      if (state.failSaves) throw new Error('Permission denied (os error 13)');
      if (files.has(p)) throw new Error('A file or folder with that name already exists.');
      files.set(p, '');
    },
    createDir: async () => undefined,
    saveAtomic: async (p, content) => {
      if (state.hold) await state.hold;
      if (state.failSaves) throw new Error('Permission denied (os error 13)');
      files.set(p, content);
    },
  };
  const deps: SessionDeps = {
    makeWriter: (path, name) => new AnnotationNoteWriter(path, name, io),
    listFiles: async (dir) => {
      if (state.listFails) throw new Error('Permission denied (os error 13)');
      return [...files.keys()].filter((p) => p.startsWith(`${dir}/`)).map((p) => p.slice(dir.length + 1));
    },
  };
  return { files, state, deps };
}

async function opened(session: AnnotationSession, path: string | null, name = 'paper.pdf') {
  session.open(path, name);
  await session.load();
}

describe('the annotations of an open PDF', () => {
  it('shows what is saved, and undo and redo walk back and forth over the note', async () => {
    const { files, deps } = folder();
    const session = new AnnotationSession(deps);
    await opened(session, PDF);
    expect(session.entries).toEqual([]);
    expect(await session.change({ kind: 'add', entry: entry('aaaaaa') })).toBe(true);
    expect(await session.change({ kind: 'add', entry: entry('bbbbbb') })).toBe(true);
    expect(session.entries.map((e) => e.id)).toEqual(['aaaaaa', 'bbbbbb']);
    expect([session.canUndo, session.canRedo]).toEqual([true, false]);

    await session.undo();
    expect(session.entries.map((e) => e.id)).toEqual(['aaaaaa']);
    expect([session.canUndo, session.canRedo]).toEqual([true, true]);
    await session.redo();
    expect(session.entries.map((e) => e.id)).toEqual(['aaaaaa', 'bbbbbb']);
    expect(files.get(NOTE)).toContain('(bbbbbb)');
  });

  it('a failed save says so, keeps what was shown, and the next good save clears the message', async () => {
    const { files, state, deps } = folder();
    const session = new AnnotationSession(deps);
    await opened(session, PDF);
    await session.change({ kind: 'add', entry: entry('aaaaaa') });
    const saved = files.get(NOTE);
    state.failSaves = true;
    expect(await session.change({ kind: 'add', entry: entry('bbbbbb') })).toBe(false);
    expect(session.error).toBe(NOTE_SAVE_FAILED);
    expect(session.entries.map((e) => e.id)).toEqual(['aaaaaa']);
    expect(files.get(NOTE)).toBe(saved);
    state.failSaves = false;
    expect(await session.change({ kind: 'add', entry: entry('bbbbbb') })).toBe(true);
    expect(session.error).toBeNull();
  });

  it('a PDF outside the library has no note: nothing is read or written', async () => {
    const { files, deps } = folder();
    const session = new AnnotationSession(deps);
    await opened(session, null);
    expect(await session.change({ kind: 'add', entry: entry('aaaaaa') })).toBe(false);
    expect(await session.undo()).toBe(false);
    expect(files.size).toBe(0);
    expect(session.error).toBeNull();
  });

  it('a write for the PDF shown before never lands in the next PDF’s list', async () => {
    const { deps, state } = folder({ '/lib/other.pdf.annotations.md': '# Annotations: other.pdf\n\n## [p1] yellow (cccccc)\n> words\n' });
    const session = new AnnotationSession(deps);
    await opened(session, PDF);
    let release!: () => void;
    state.hold = new Promise((r) => (release = r));
    const slow = session.change({ kind: 'add', entry: entry('aaaaaa') });
    await opened(session, '/lib/other.pdf', 'other.pdf');
    release();
    state.hold = null;
    await slow;
    expect(session.entries.map((e) => e.id)).toEqual(['cccccc']);
  });
});

describe('a note left behind by a renamed PDF', () => {
  it.each([
    ['another PDF’s note and none of its own', ['old.pdf.annotations.md', 'paper.pdf'], true],
    ['the suffix in capitals', ['OLD.PDF.annotations.md'], true],
    ['its own note is there', ['paper.pdf.annotations.md', 'old.pdf.annotations.md'], false],
    ['only notes that are not of PDFs', ['todo.md', 'x.annotations.md'], false],
    ['an empty folder', [], false],
  ])('%s', (_, names, expected) => expect(leftoverNote(names, 'paper.pdf')).toBe(expected));

  it('is offered when the PDF’s own note cannot be read, and not when the folder cannot be listed', async () => {
    const { deps, state } = folder({ '/lib/papers/old.pdf.annotations.md': '' });
    const session = new AnnotationSession(deps);
    await opened(session, PDF);
    expect(session.leftover).toBe(true);
    session.dismissLeftover();
    expect(session.leftover).toBe(false);
    state.listFails = true;
    await session.load();
    expect(session.leftover).toBe(false);
  });
});
