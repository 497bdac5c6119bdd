// The highlights of the PDF that is open: the annotations note beside it, read and written through
// one writer, with what the viewer shows of it (the entries, a save failure, undo and redo, and a
// note that seems to have been left behind by a renamed PDF).
import { files } from '../../base/bridge/clients';
import { fileName, parentPath } from '../../base/model';
import { annotationNotePath, entries as noteEntries, NOTE_SUFFIX, parseNote, type AnnotationEntry, type NoteChange } from './annotations';
import { AnnotationNoteWriter, NOTE_SAVE_FAILED } from './noteWriter';

/** The part of the writer the session uses (tests hand in their own). */
export interface NoteWriterLike {
  load(): Promise<{ text: string; failed: boolean }>;
  change(change: NoteChange): Promise<{ text: string } | null>;
  undo(): Promise<{ text: string } | null>;
  redo(): Promise<{ text: string } | null>;
  readonly canUndo: boolean;
  readonly canRedo: boolean;
}

export interface SessionDeps {
  makeWriter: (notePath: string, pdfName: string) => NoteWriterLike;
  /** The names of the files (not folders) in a folder. */
  listFiles: (folder: string) => Promise<string[]>;
}

const bridgeDeps: SessionDeps = {
  makeWriter: (notePath, pdfName) => new AnnotationNoteWriter(notePath, pdfName),
  listFiles: async (folder) => (await files.readDir(folder)).filter((e) => !e.is_dir).map((e) => e.name),
};

/**
 * True when the PDF has no note of its own but the folder holds another PDF's note: the PDF was
 * probably renamed outside the app and its highlights stayed under the old name.
 */
export function leftoverNote(names: readonly string[], pdfFileName: string): boolean {
  const own = pdfFileName + NOTE_SUFFIX;
  return !names.includes(own) && names.some((n) => n.toLowerCase().endsWith(`.pdf${NOTE_SUFFIX}`));
}

export class AnnotationSession {
  entries = $state.raw<AnnotationEntry[]>([]);
  error = $state<string | null>(null);
  leftover = $state(false);
  canUndo = $state(false);
  canRedo = $state(false);

  #writer: NoteWriterLike | null = null;
  #pdfPath: string | null = null;
  #notePath: string | null = null;

  constructor(private readonly deps: SessionDeps = bridgeDeps) {}

  get notePath(): string | null {
    return this.#notePath;
  }

  /** Starts over for another PDF (null: a PDF that is not in the library has no note). */
  open(pdfPath: string | null, pdfName: string): void {
    this.#pdfPath = pdfPath;
    this.#notePath = pdfPath ? annotationNotePath(pdfPath) : null;
    this.#writer = this.#notePath ? this.deps.makeWriter(this.#notePath, pdfName) : null;
    this.entries = [];
    this.error = null;
    this.leftover = false;
    this.#syncHistory();
    if (this.#writer) void this.load();
  }

  /** Reads the note again (the sidebar opened, the window came back): edits made elsewhere show. */
  async load(): Promise<void> {
    const writer = this.#writer;
    if (!writer) return;
    const { text, failed } = await writer.load();
    if (writer !== this.#writer) return;
    this.entries = noteEntries(parseNote(text));
    this.#syncHistory();
    if (failed) await this.#checkLeftovers(writer);
    else this.leftover = false;
  }

  async #checkLeftovers(writer: NoteWriterLike) {
    const path = this.#pdfPath;
    if (!path) return;
    let leftover = false;
    try {
      leftover = leftoverNote(await this.deps.listFiles(parentPath(path)), fileName(path));
    } catch {
      leftover = false;
    }
    if (writer === this.#writer) this.leftover = leftover;
  }

  dismissLeftover(): void {
    this.leftover = false;
  }

  /** Applies a change; false (and the save failure shown) when the note could not be written. */
  change(change: NoteChange): Promise<boolean> {
    const writer = this.#writer;
    return writer ? this.#write(writer, () => writer.change(change)) : Promise.resolve(false);
  }
  undo(): Promise<boolean> {
    const writer = this.#writer;
    return writer ? this.#write(writer, () => writer.undo()) : Promise.resolve(false);
  }
  redo(): Promise<boolean> {
    const writer = this.#writer;
    return writer ? this.#write(writer, () => writer.redo()) : Promise.resolve(false);
  }

  async #write(writer: NoteWriterLike, run: () => Promise<{ text: string } | null>): Promise<boolean> {
    try {
      const result = await run();
      if (writer !== this.#writer) return true;
      this.error = null;
      if (result) this.entries = noteEntries(parseNote(result.text));
      return true;
    } catch (e) {
      console.error('Saving the annotations note failed:', e);
      if (writer === this.#writer) this.error = NOTE_SAVE_FAILED;
      return false;
    } finally {
      if (writer === this.#writer) this.#syncHistory();
    }
  }

  #syncHistory() {
    this.canUndo = this.#writer?.canUndo ?? false;
    this.canRedo = this.#writer?.canRedo ?? false;
  }
}
