// The note buffers behind the open tabs: one lease per tab on the shared buffer of its file, the
// watch that brings changes made on disk, and the assistant's edits (applied, reviewed, undone).
// Buffers are keyed by tab id but know nothing else of tabs; the tabs read them.
import { errorText } from '../../base/bridge';
import { files } from '../../base/bridge/clients';
import { alertFailure } from '../../base/dialogs/service';
import { FILE_NOT_FOUND_TEXT, NoteBufferService, BufferRegistry, type NoteBuffer, type BufferLease, type SaveOutcome } from '../buffers/NoteBuffer';

interface OpenBuffer {
  lease: BufferLease;
  canonicalPath: string;
  stop: () => void;
}

export interface OpenResult {
  ok: boolean;
  notFound?: boolean;
}

export type UndoEntry = { before: string; after: string };

export class BufferModel {
  /** Bumped on every buffer event so views that read buffers re-render. */
  version = $state(0);
  /** Assistant-edit undo: the text before and after a reviewed assistant edit, per canonical path. */
  undoEntries = $state<Record<string, UndoEntry>>({});

  readonly registry = new BufferRegistry();
  readonly service = new NoteBufferService(this.registry);

  private open = new Map<string, OpenBuffer>();
  private beforeReview = new Map<string, string>();
  /**
   * `flushEditors` hands the editors' held-back edits to their buffers. Asked before a change on
   * disk is applied: an edit not handed over yet would otherwise leave the buffer looking clean,
   * and the disk's text would replace it instead of going up for review.
   */
  constructor(private readonly flushEditors: () => void = () => {}) {}

  private followDisk(buffer: NoteBuffer, text: string): void {
    this.flushEditors();
    buffer.applyExternal('disk', 'Changed on disk', text);
  }

  has(key: string): boolean {
    return this.open.has(key);
  }

  bufferOf(key: string): NoteBuffer | null {
    return this.open.get(key)?.lease.buffer ?? null;
  }

  canonicalPathOf(key: string): string | null {
    return this.open.get(key)?.canonicalPath ?? null;
  }

  /** The key whose buffer holds this canonical path. */
  keyOf(canonicalPath: string): string | null {
    for (const [key, entry] of this.open) if (entry.canonicalPath === canonicalPath) return key;
    return null;
  }

  /**
   * Opens the buffer of `path` for `key`. `wanted` is asked once the file is read (the tab may
   * have closed meanwhile); `onEvent` runs on every buffer event.
   */
  async openFor(key: string, path: string, wanted: () => boolean, onEvent: () => void): Promise<OpenResult> {
    if (this.open.has(key)) return { ok: true };
    let opened: { lease: BufferLease; canonicalPath: string };
    try {
      opened = await this.service.open(path);
    } catch (e) {
      console.error('Failed to open note buffer:', e);
      return { ok: false, notFound: errorText(e) === FILE_NOT_FOUND_TEXT };
    }
    if (!wanted()) {
      opened.lease.release();
      return { ok: false };
    }
    if (this.open.has(key)) {
      opened.lease.release();
      return { ok: true };
    }
    const buffer = opened.lease.buffer;
    const stop = buffer.listen((event) => {
      onEvent();
      if (event.kind === 'changed' && event.origin === 'local') this.dropUndoEntry(opened.canonicalPath);
      this.version++;
    });
    this.open.set(key, { lease: opened.lease, canonicalPath: opened.canonicalPath, stop });
    void this.watch(key, buffer, opened.canonicalPath);
    onEvent();
    return { ok: true };
  }

  /**
   * Watches the note's file. A change made between the first read and the watch taking hold would
   * raise no event, so the file is read once more after the watch is armed.
   */
  private async watch(key: string, buffer: NoteBuffer, canonicalPath: string): Promise<void> {
    try {
      await files.watchBuffer(canonicalPath);
    } catch (e) {
      console.error('note watch failed:', e);
      return;
    }
    let text: string;
    try {
      text = await files.read(canonicalPath);
    } catch {
      return;
    }
    if (this.bufferOf(key) !== buffer || text === buffer.diskContent || buffer.isSelfEcho(text)) return;
    this.followDisk(buffer, text);
  }

  release(key: string): void {
    const entry = this.open.get(key);
    if (!entry) return;
    entry.stop();
    entry.lease.release();
    this.open.delete(key);
    if (!this.registry.peek(entry.canonicalPath)) files.unwatchBuffer(entry.canonicalPath).catch(() => {});
  }

  /** Saves the buffer of `key`; null when it has none. */
  async save(key: string): Promise<SaveOutcome | null> {
    const entry = this.open.get(key);
    if (!entry) return null;
    return this.service.save(entry.lease, entry.canonicalPath);
  }

  /** The back end says a watched note changed on disk. */
  async contentChanged(path: string): Promise<void> {
    let canonical: string;
    try {
      canonical = await files.canonicalize(path);
    } catch {
      return;
    }
    const key = this.keyOf(canonical);
    const buffer = key === null ? null : this.bufferOf(key);
    if (!buffer) return;
    let text: string;
    try {
      text = await files.read(canonical);
    } catch {
      return;
    }
    if (buffer.isSelfEcho(text)) return;
    this.followDisk(buffer, text);
  }

  // ---- Assistant edits -----------------------------------------------------------------------

  private dropUndoEntry(canonicalPath: string): void {
    this.beforeReview.delete(canonicalPath);
    if (canonicalPath in this.undoEntries) {
      const { [canonicalPath]: _dropped, ...rest } = this.undoEntries;
      this.undoEntries = rest;
    }
  }

  /** Puts an assistant's version of an open note up for review. */
  review(key: string, theirs: string, label: string): boolean {
    const entry = this.open.get(key);
    if (!entry) return false;
    this.beforeReview.set(entry.canonicalPath, entry.lease.buffer.current);
    entry.lease.buffer.reviewExternal('agent', label, theirs);
    return true;
  }

  /** Called after the user decided on a change under review. */
  reviewResolved(key: string): void {
    const entry = this.open.get(key);
    if (!entry) return;
    const buffer = entry.lease.buffer;
    if (buffer.pending.length > 0) return;
    const before = this.beforeReview.get(entry.canonicalPath);
    this.beforeReview.delete(entry.canonicalPath);
    if (before !== undefined && before !== buffer.current) {
      this.undoEntries = { ...this.undoEntries, [entry.canonicalPath]: { before, after: buffer.current } };
    }
  }

  /** The undo entry of a note, when its text is still the edited one. */
  undoOf(key: string): UndoEntry | null {
    void this.version;
    const entry = this.open.get(key);
    if (!entry) return null;
    const undo = this.undoEntries[entry.canonicalPath];
    return undo && undo.after === entry.lease.buffer.current ? undo : null;
  }

  async undo(key: string): Promise<void> {
    const entry = this.open.get(key);
    const undo = entry ? this.undoEntries[entry.canonicalPath] : undefined;
    if (!entry || !undo) return;
    this.dropUndoEntry(entry.canonicalPath);
    entry.lease.buffer.localEdit(undo.before);
    try {
      await this.service.save(entry.lease, entry.canonicalPath);
    } catch (e) {
      console.error('Undo of the assistant edit failed:', e);
      await alertFailure('Could not undo', 'Could not restore the note.', e);
    }
  }

  /** Appends an assistant's text to an open note and saves it; null when the note is not open. */
  async append(canonicalPath: string, text: string, label: string): Promise<'applied' | 'queued' | null> {
    const key = this.keyOf(canonicalPath);
    const entry = key === null ? undefined : this.open.get(key);
    if (!entry) return null;
    const buffer = entry.lease.buffer;
    const base = buffer.base.replace(/\n+$/, '');
    const appended = text.replace(/\n+$/, '');
    const next = base.trim() === '' ? appended + '\n' : base + '\n\n' + text + '\n';
    const result = buffer.applyExternal('agent', label, next);
    if (result === 'applied') {
      try {
        await this.service.save(entry.lease, entry.canonicalPath);
      } catch (e) {
        console.error("Saving the assistant's change failed:", e);
        await alertFailure('Could not save', "Could not save the assistant's change.", e);
      }
    }
    return result;
  }

  /**
   * Applies `change` to the current text of the buffer that holds `canonicalPath` as the user's
   * own edit, saved at once when `save` is set; null when no buffer holds the note.
   */
  async editOpen(canonicalPath: string, change: (text: string) => string, save: boolean): Promise<'changed' | 'unchanged' | null> {
    const key = this.keyOf(canonicalPath);
    const entry = key === null ? undefined : this.open.get(key);
    if (!entry) return null;
    const buffer = entry.lease.buffer;
    const next = change(buffer.current);
    if (next === buffer.current) return 'unchanged';
    buffer.localEdit(next);
    if (save) await this.service.save(entry.lease, entry.canonicalPath);
    return 'changed';
  }

  /** Writes text into the buffer that already holds `canonicalPath` and saves it; false when none does. */
  async saveInto(canonicalPath: string, text: string): Promise<boolean> {
    const key = this.keyOf(canonicalPath);
    const entry = key === null ? undefined : this.open.get(key);
    if (!entry) return false;
    entry.lease.buffer.localEdit(text);
    await this.service.save(entry.lease, entry.canonicalPath);
    return true;
  }
}
