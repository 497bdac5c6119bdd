// The one in-memory owner of an open note's text. Editors write into it, the root saves it with
// an atomic write that refuses to overwrite a file changed elsewhere, and changes that arrive from
// disk or from the assistant while the user has unsaved edits wait in a queue for review.

import { errorText } from '../../base/bridge';
import { files } from '../../base/bridge/clients';
import { hunks, merge } from './merge';

/** The back end's answer for a file that does not exist; the root compares it exactly. */
export const FILE_NOT_FOUND_TEXT = 'That file could not be found.';
/** Beginning of the back end's refusal of an atomic save whose expected content is stale. */
export const CONFLICT_PREFIX = 'CONFLICT_ON_DISK:';
/** Label of a change that came from disk. */
export const DISK_CHANGE_LABEL = 'Changed on disk';
export const CHANGED_WHILE_CLOSED_LABEL = 'Changed on disk while Vellumly was closed';
/** How many of its own saves a buffer remembers to recognise the watcher's echo of them. */
export const RECENT_SAVES_LIMIT = 4;

export type PendingOrigin = 'disk' | 'agent';

export interface PendingChange {
  readonly origin: PendingOrigin;
  /** Shown in the review bar. */
  readonly label: string;
  /** The incoming full text. */
  readonly theirs: string;
  /** The buffer's base when the change arrived; both sides are measured against it. */
  readonly baseAtArrival: string;
}

export type ChangeOrigin = 'local' | 'external' | 'resolution';

export type BufferEvent =
  | { kind: 'changed'; origin: ChangeOrigin }
  | { kind: 'pending'; pending: PendingChange[] }
  | { kind: 'saved' };

export type BufferListener = (event: BufferEvent) => void;

export class NoteBuffer {
  readonly path: string;
  #base: string;
  #current: string;
  #diskContent: string;
  #pending: PendingChange[] = [];
  #listeners = new Set<BufferListener>();
  #recentSaves: string[] = [];

  constructor(path: string, initialText: string) {
    this.path = path;
    this.#base = initialText;
    this.#current = initialText;
    this.#diskContent = initialText;
  }

  /** The text the user's edits are measured against. */
  get base(): string {
    return this.#base;
  }
  /** The text shown and edited. */
  get current(): string {
    return this.#current;
  }
  /** What the buffer believes is on disk; the expected content of the next save. */
  get diskContent(): string {
    return this.#diskContent;
  }
  get dirty(): boolean {
    return this.#current !== this.#base;
  }
  /** The queue of changes awaiting review, first in first out (a copy). */
  get pending(): PendingChange[] {
    return [...this.#pending];
  }

  localEdit(text: string): void {
    this.#current = text;
    this.#emit({ kind: 'changed', origin: 'local' });
  }

  /**
   * A change from outside. A clean buffer takes it at once; a dirty one queues it for review so
   * the user's unsaved edits are never overwritten.
   */
  applyExternal(origin: PendingOrigin, label: string, theirs: string): 'queued' | 'applied' {
    if (this.dirty) {
      this.#enqueue(origin, label, theirs);
      return 'queued';
    }
    this.#current = theirs;
    if (origin === 'disk') {
      this.#base = theirs;
      this.#diskContent = theirs;
      this.#dropDiskRecords();
    }
    // An assistant text leaves base alone: the buffer is now dirty and the caller saves it.
    this.#emit({ kind: 'changed', origin: 'external' });
    return 'applied';
  }

  /** Queues a change for review even when the buffer is clean. */
  reviewExternal(origin: PendingOrigin, label: string, theirs: string): void {
    this.#enqueue(origin, label, theirs);
  }

  /** Merges the first waiting change into the text, taking the selected hunks from it. */
  resolvePending(selectedHunkIds: Iterable<string>): void {
    const first = this.#pending.shift();
    if (!first) return;
    const selected = new Set(selectedHunkIds);
    const previous = this.#current;
    if (first.origin === 'disk') this.#diskContent = first.theirs;
    this.#current = merge(first.baseAtArrival, previous, first.theirs, selected);
    if (first.origin === 'disk') {
      const offered = hunks(first.baseAtArrival, previous, first.theirs).hunks;
      // Having taken every disk change, the user's remaining edits are measured against the disk.
      if (offered.length > 0 && offered.every((h) => selected.has(h.id))) this.#base = first.theirs;
    }
    if (this.#current !== previous) this.#emit({ kind: 'changed', origin: 'resolution' });
    this.#emit({ kind: 'pending', pending: this.pending });
  }

  /** Drops the first waiting change and keeps the user's text. */
  dismissPending(): void {
    const first = this.#pending.shift();
    if (!first) return;
    // The user has seen the disk version: the next save overwrites it knowingly.
    if (first.origin === 'disk') this.#diskContent = first.theirs;
    this.#emit({ kind: 'pending', pending: this.pending });
  }

  /**
   * Brings back a text left unsaved when the program closed, edited from `saved`. When the file no
   * longer holds `saved`, its text waits for review (the unsaved text as mine, `saved` as the base)
   * and a save before that review is refused like any save over a changed file.
   */
  restoreUnsaved(saved: string, unsaved: string): 'edited' | 'review' {
    const disk = this.#diskContent;
    if (saved === disk) {
      this.localEdit(unsaved);
      return 'edited';
    }
    this.#base = saved;
    this.#current = unsaved;
    this.#diskContent = saved;
    this.#emit({ kind: 'changed', origin: 'local' });
    this.#enqueue('disk', CHANGED_WHILE_CLOSED_LABEL, disk);
    return 'review';
  }

  /** Adopts an editor's normalised form of a freshly loaded text without making it unsaved. */
  rebase(text: string): void {
    if (this.dirty) return;
    this.#base = text;
    this.#current = text;
    this.#emit({ kind: 'changed', origin: 'external' });
  }

  markSaved(text: string): void {
    this.#base = text;
    this.#diskContent = text;
    this.#dropDiskRecords();
    this.#recentSaves.push(text);
    while (this.#recentSaves.length > RECENT_SAVES_LIMIT) this.#recentSaves.shift();
    this.#emit({ kind: 'saved' });
  }

  /** Whether a text read after a watcher event is the echo of one of this buffer's own saves. */
  isSelfEcho(text: string): boolean {
    const index = this.#recentSaves.indexOf(text);
    if (index < 0) return false;
    this.#recentSaves.splice(index, 1);
    return true;
  }

  listen(callback: BufferListener): () => void {
    this.#listeners.add(callback);
    return () => {
      this.#listeners.delete(callback);
    };
  }

  #enqueue(origin: PendingOrigin, label: string, theirs: string): void {
    const record: PendingChange = Object.freeze({ origin, label, theirs, baseAtArrival: this.#base });
    // At most one disk change waits: a newer one replaces it in its place in the queue.
    const existing = origin === 'disk' ? this.#pending.findIndex((p) => p.origin === 'disk') : -1;
    if (existing >= 0) this.#pending[existing] = record;
    else this.#pending.push(record);
    this.#emit({ kind: 'pending', pending: this.pending });
  }

  #dropDiskRecords(): void {
    this.#pending = this.#pending.filter((p) => p.origin !== 'disk');
  }

  #emit(event: BufferEvent): void {
    for (const listener of [...this.#listeners]) {
      try {
        listener(event);
      } catch (e) {
        // One failing view must not stop the others from hearing about the change.
        console.error('Note buffer listener failed:', e);
      }
    }
  }
}

export interface BufferLease {
  buffer: NoteBuffer;
  /** Gives the lease back; calling it again does nothing. */
  release: () => void;
}

/** The open buffers by canonical path; a buffer lives while at least one lease is held. */
export class BufferRegistry {
  #entries = new Map<string, { buffer: NoteBuffer; refs: number }>();

  /** The buffer for the path, created with the text when none is open (the text is ignored otherwise). */
  acquire(path: string, initialText: string): BufferLease {
    let entry = this.#entries.get(path);
    if (!entry) {
      entry = { buffer: new NoteBuffer(path, initialText), refs: 0 };
      this.#entries.set(path, entry);
    }
    entry.refs++;
    const held = entry;
    let released = false;
    return {
      buffer: held.buffer,
      release: () => {
        if (released) return;
        released = true;
        held.refs--;
        if (held.refs <= 0 && this.#entries.get(path) === held) this.#entries.delete(path);
      },
    };
  }

  peek(path: string): NoteBuffer | null {
    return this.#entries.get(path)?.buffer ?? null;
  }

  size(): number {
    return this.#entries.size;
  }
}

export interface BufferIo {
  canonicalize: (path: string) => Promise<string>;
  readFile: (path: string) => Promise<string>;
  writeAtomic: (path: string, content: string, expected: string) => Promise<unknown>;
}

export const defaultBufferIo: BufferIo = {
  canonicalize: files.canonicalize,
  readFile: files.read,
  writeAtomic: (path, content, expected) => files.saveAtomic(path, content, { expected }),
};

/**
 * How a save ended: written; refused but the disk already held the text (adopted); refused and
 * the disk version queued for review; refused while the disk still held what was expected
 * (nothing written, the buffer stays unsaved); nothing to write, the file already holds the text
 * (clean).
 */
export type SaveOutcome = 'saved' | 'adopted' | 'queued' | 'unchanged' | 'clean';

export class NoteBufferService {
  readonly registry: BufferRegistry;
  readonly #io: BufferIo;

  constructor(registry: BufferRegistry, io: Partial<BufferIo> = {}) {
    this.registry = registry;
    this.#io = { ...defaultBufferIo, ...io };
  }

  /** Opens (or shares) the buffer of a file. Errors propagate, a missing file as FILE_NOT_FOUND_TEXT. */
  async open(path: string): Promise<{ lease: BufferLease; canonicalPath: string }> {
    const canonicalPath = await this.#io.canonicalize(path);
    if (this.registry.peek(canonicalPath)) {
      return { lease: this.registry.acquire(canonicalPath, ''), canonicalPath };
    }
    const text = await this.#io.readFile(canonicalPath);
    // Another open may have created the buffer while the file was read; acquire then shares it.
    return { lease: this.registry.acquire(canonicalPath, text), canonicalPath };
  }

  /**
   * Writes the buffer's text, expecting the disk to hold what the buffer last knew of it. A file
   * changed elsewhere is never overwritten: its text is adopted, ignored or queued for review.
   */
  async save(lease: BufferLease, canonicalPath: string): Promise<SaveOutcome> {
    const buffer = lease.buffer;
    const text = buffer.current;
    const expected = buffer.diskContent;
    if (text === expected && !buffer.dirty) {
      // An unchanged note is not written again (its modification time stays); the file is read
      // so that a change on disk the watcher has not reported yet is not taken for "saved".
      let onDisk: string | null = null;
      try {
        onDisk = await this.#io.readFile(canonicalPath);
      } catch {
        onDisk = null;
      }
      if (onDisk === text) return 'clean';
    }
    try {
      await this.#io.writeAtomic(canonicalPath, text, expected);
    } catch (e) {
      if (!errorText(e).startsWith(CONFLICT_PREFIX)) throw e;
      const fileText = await this.#io.readFile(canonicalPath);
      if (fileText === text) {
        buffer.markSaved(text);
        return 'adopted';
      }
      if (fileText === expected) return 'unchanged';
      buffer.applyExternal('disk', DISK_CHANGE_LABEL, fileText);
      return 'queued';
    }
    buffer.markSaved(text);
    return 'saved';
  }
}
