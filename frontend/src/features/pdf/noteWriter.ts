// Every change to an annotations note goes through one queue, one write after another, each
// recomputed from the text on disk and guarded by it (a concurrent edit is never overwritten).
import type { GuardedWriteResult } from '../../state/workspace/guardedWrite';
import { bridgeIo, rewriteNoteChecked, type NoteFileIo } from '../../state/workspace/noteWrite';
import { applyChange, type NoteChange } from './annotations';

export const NOTE_HISTORY_LIMIT = 100;
export const NOTE_SAVE_FAILED = 'The annotations note could not be saved. Check that its folder is writable.';

export type NoteWrite = GuardedWriteResult;

export class AnnotationNoteWriter {
  private queue: Promise<unknown> = Promise.resolve();
  private history: string[] = [];
  private at = -1;

  constructor(
    readonly path: string,
    private readonly pdfName: string,
    private readonly io: NoteFileIo = bridgeIo,
  ) {}

  /**
   * Reads the note; a missing or unreadable note reads as empty. The first read starts the
   * history; later reads (the sidebar opened, the window focused) only refresh what is shown.
   */
  async load(): Promise<{ text: string; failed: boolean }> {
    let text = '';
    let failed = false;
    try {
      text = await this.io.read(this.path);
    } catch {
      failed = true;
    }
    if (this.at < 0) {
      this.history = [text];
      this.at = 0;
    }
    return { text, failed };
  }

  get canUndo(): boolean {
    return this.at > 0;
  }
  get canRedo(): boolean {
    return this.at >= 0 && this.at < this.history.length - 1;
  }

  private enqueue<T>(job: () => Promise<T>): Promise<T> {
    const run = this.queue.then(job, job);
    this.queue = run.catch(() => undefined);
    return run;
  }

  change(change: NoteChange): Promise<NoteWrite> {
    return this.enqueue(async () => {
      const result = await rewriteNoteChecked(this.path, (old) => applyChange(old ?? '', change, this.pdfName), this.io);
      if (result.changed) {
        this.history = this.history.slice(0, this.at + 1);
        this.history.push(result.text);
        if (this.history.length > NOTE_HISTORY_LIMIT) this.history.shift();
        this.at = this.history.length - 1;
      }
      return result;
    });
  }

  /** Writes the remembered text back unchanged; null when there is nothing to undo. */
  undo(): Promise<NoteWrite | null> {
    return this.step(-1);
  }
  redo(): Promise<NoteWrite | null> {
    return this.step(1);
  }

  private step(delta: -1 | 1): Promise<NoteWrite | null> {
    return this.enqueue(async () => {
      const target = this.history[this.at + delta];
      if (target === undefined || this.at + delta < 0) return null;
      const result = await rewriteNoteChecked(this.path, () => target, this.io);
      this.at += delta;
      return result;
    });
  }
}
