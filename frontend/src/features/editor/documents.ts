// Editor states per open document, kept outside any one editor component: the pane that shows
// a note may be rebuilt on a tab switch, and the undo history, selection and folds must survive.
// Every state is built from one shared set of extensions; the view it is shown in routes updates
// and drops to the component that owns that view.

import type { EditorState } from '@codemirror/state';
import type { EditorView, ViewUpdate } from '@codemirror/view';

export interface ViewOwner {
  update(update: ViewUpdate): void;
  drop(event: DragEvent, view: EditorView): boolean;
}

/** A pause in typing this long hands the text to the note (tests shorten it). */
export const EDITOR_REPORT_QUIET_MS = 150;
/**
 * While typing goes on, the text reaches the note at least this often; with the tab list's own
 * longest wait it keeps typed text in storage within a second.
 */
export const EDITOR_REPORT_MAX_WAIT_MS = 500;

const states = new Map<string, EditorState>();
const owners = new WeakMap<EditorView, ViewOwner>();

export function storedState(docId: string): EditorState | undefined {
  return states.get(docId);
}

export function storeState(docId: string, state: EditorState): void {
  states.set(docId, state);
}

/** Forgets a closed document's state. */
export function dropSourceDocument(docId: string): void {
  states.delete(docId);
}

export function setOwner(view: EditorView, owner: ViewOwner): void {
  owners.set(view, owner);
}

export function ownerOf(view: EditorView): ViewOwner | undefined {
  return owners.get(view);
}

/** The one range in which two texts differ, as a change from `before` to `after`. */
export function changedRange(before: string, after: string): { from: number; to: number; insert: string } {
  const max = Math.min(before.length, after.length);
  let start = 0;
  while (start < max && before.charCodeAt(start) === after.charCodeAt(start)) start++;
  // A surrogate pair is never split.
  if (start > 0 && start < max && isHighSurrogate(before.charCodeAt(start - 1))) start--;
  let end = 0;
  while (end < max - start && before.charCodeAt(before.length - 1 - end) === after.charCodeAt(after.length - 1 - end)) end++;
  if (end > 0 && isLowSurrogate(before.charCodeAt(before.length - end))) end--;
  return { from: start, to: before.length - end, insert: after.slice(start, after.length - end) };
}

const isHighSurrogate = (c: number) => c >= 0xd800 && c <= 0xdbff;
const isLowSurrogate = (c: number) => c >= 0xdc00 && c <= 0xdfff;

/** The text as the editor holds it: every line end ("\r\n", "\r" or "\n") one "\n". */
export function editorText(text: string): string {
  return text.includes('\r') ? text.replace(/\r\n?/g, '\n') : text;
}

/**
 * The editor's text written back into the note's own text: the editor holds "\n" line ends only,
 * so the lines it did not change keep their own ending from `note`, and line ends it wrote take
 * the note's usual one.
 */
export function withNoteEndings(note: string, edited: string): string {
  if (!note.includes('\r')) return edited;
  const plain = editorText(note);
  if (plain === edited) return note;
  const change = changedRange(plain, edited);
  const eol = usualLineEnd(note);
  const insert = eol === '\n' ? change.insert : change.insert.replace(/\n/g, eol);
  return note.slice(0, noteOffset(note, change.from)) + insert + note.slice(noteOffset(note, change.to));
}

/** Where an offset of the editor's text falls in the note's text. */
function noteOffset(note: string, offset: number): number {
  let raw = 0;
  for (let plain = 0; plain < offset && raw < note.length; plain++) {
    raw += note.charCodeAt(raw) === 13 && note.charCodeAt(raw + 1) === 10 ? 2 : 1;
  }
  return raw;
}

/** The line end most lines of a text use. */
function usualLineEnd(text: string): string {
  let crlf = 0;
  let lf = 0;
  let cr = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c === 13) {
      if (text.charCodeAt(i + 1) === 10) {
        crlf++;
        i++;
      } else cr++;
    } else if (c === 10) lf++;
  }
  if (crlf >= lf && crlf >= cr) return '\r\n';
  return cr > lf ? '\r' : '\n';
}
