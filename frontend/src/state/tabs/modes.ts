// File kinds by extension and the rules that decide how a note tab may be shown. Pure: the root
// owns the tab list and calls these whenever a note's mode, text or path changes.
import { fileName, isMarkdownPath, isTextPath, type NoteMode } from '../../base/model';
import { timing } from '../frame/timings';

export const NOTE_MODES: readonly NoteMode[] = ['viewer', 'split', 'editor', 'visual', 'board'];

/** A board larger than this many UTF-8 bytes opens in the source editor unless the user forces the board. */
export const BOARD_SIZE_LIMIT_BYTES = 1_048_576;
/**
 * A note larger than this many UTF-8 bytes is kept out of the Visual Editor: building its formatted
 * document would hold the window for more than about two seconds even on an idle machine
 * (`bench/editor` times the switch at sizes around it). It opens in the Editor instead, and a
 * switch to the Visual Editor is refused with a notice that gives the note's size.
 */
export const VISUAL_EDITOR_MAX_BYTES = 393_216;

/** The limit in force; the editor benchmark raises it to time larger notes in the Visual Editor. */
export function visualEditorLimit(): number {
  return timing('visualEditorMaxBytes', VISUAL_EDITOR_MAX_BYTES);
}

/** How a note too large for the Visual Editor came to be shown elsewhere. */
export type LargeNoteEvent = 'opened' | 'moved' | { stays: NoteMode };

const MODE_NAMES: Record<NoteMode, string> = {
  viewer: 'the Viewer',
  split: 'Split View',
  editor: 'the Editor',
  visual: 'the Visual Editor',
  board: 'the Task Board',
};

/** A size as people read it; rounded up, so a note just over a limit never reads as the limit. */
export function formatBytes(bytes: number): string {
  const kib = 1024;
  const mib = kib * kib;
  if (bytes < kib) return `${bytes} bytes`;
  if (bytes < mib) return `${Math.ceil(bytes / kib)} KiB`;
  const tenths = Math.ceil((bytes * 10) / mib) / 10;
  return `${Number.isInteger(tenths) ? tenths : tenths.toFixed(1)} MiB`;
}

/** The notice for a note kept out of the Visual Editor, with its size as the reason. */
export function largeNoteNotice(bytes: number, limit: number, event: LargeNoteEvent): string {
  const where =
    event === 'opened' ? 'opened in the Editor' : event === 'moved' ? 'is shown in the Editor' : `stays in ${MODE_NAMES[event.stays]}`;
  return `This note is ${formatBytes(bytes)}, over the Visual Editor's limit of ${formatBytes(limit)}, so it ${where} for speed. The Editor handles notes of any size.`;
}

/** The note's size in UTF-8 bytes, without encoding it. */
export function utf8Bytes(text: string): number {
  let bytes = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c < 0x80) bytes += 1;
    else if (c < 0x800) bytes += 2;
    else if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.length && (text.charCodeAt(i + 1) & 0xfc00) === 0xdc00) {
      bytes += 4;
      i++;
    } else bytes += 3;
  }
  return bytes;
}

export {
  FILE_KINDS,
  fileExtension,
  fileKinds,
  isMarkdownPath,
  isTextPath,
  isConvertiblePath,
  isOfficePath,
  isPreviewablePath,
  isImagePath,
  isCanvasPath,
  isConvertibleOnly,
  type FileKind,
} from '../../base/model';
export { fileName } from '../../base/model';

/** True when the text takes more than `limit` bytes as UTF-8, without encoding it. */
export function exceedsUtf8Bytes(text: string, limit: number): boolean {
  // Every UTF-16 unit needs at least one byte and at most three.
  if (text.length > limit) return true;
  if (text.length * 3 <= limit) return false;
  let bytes = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c < 0x80) bytes += 1;
    else if (c < 0x800) bytes += 2;
    else if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.length) {
      const next = text.charCodeAt(i + 1);
      if (next >= 0xdc00 && next <= 0xdfff) {
        bytes += 4;
        i++;
      } else bytes += 3;
    } else bytes += 3;
    if (bytes > limit) return true;
  }
  return false;
}

const FENCE = '---';
const FRONT_MATTER_LINE = /^([A-Za-z0-9_-]+):(.*)$/;

// Reads only up to the closing fence: this runs on every edit of every open note.
function frontMatterValue(text: string, key: string): string | null {
  let at = 0;
  const nextLine = (): string | null => {
    if (at > text.length) return null;
    let end = text.indexOf('\n', at);
    if (end < 0) end = text.length;
    let line = text.slice(at, end);
    if (line.endsWith('\r')) line = line.slice(0, -1);
    at = end + 1;
    return line;
  };
  if (nextLine() !== FENCE) return null;
  let found: string | null = null;
  for (let line = nextLine(); line !== null; line = nextLine()) {
    if (line === FENCE) return found;
    const m = FRONT_MATTER_LINE.exec(line);
    if (m && m[1]!.toLowerCase() === key) found = m[2]!.trim();
  }
  return null; // never closed: not front matter
}

/** A note with no path counts as Markdown (new notes are written as ".md"). */
export function isMarkdownNote(path: string | null): boolean {
  return path === null || isMarkdownPath(path);
}

export function isTextNote(path: string | null): boolean {
  return path === null || isTextPath(path);
}

/** Only Markdown notes can be boards: named "kanban.md", or with "kanban: true" in the front matter. */
export function isBoardNote(path: string | null, text: string): boolean {
  if (!isMarkdownNote(path)) return false;
  if (path !== null && fileName(path).toLowerCase() === 'kanban.md') return true;
  return frontMatterValue(text, 'kanban') === 'true';
}

export function isOversizedBoard(text: string): boolean {
  return exceedsUtf8Bytes(text, BOARD_SIZE_LIMIT_BYTES);
}

/** Modes a note may be shown in, in the mode switch's order. */
export function allowedModes(path: string | null, text: string): NoteMode[] {
  const md = isMarkdownNote(path);
  const board = isBoardNote(path, text);
  return NOTE_MODES.filter((mode) => {
    switch (mode) {
      case 'viewer':
        return true;
      case 'editor':
        return isTextNote(path);
      case 'board':
        return board;
      default:
        return md;
    }
  });
}

/** The mode a note opens in; a new note and the welcome note start in visual instead. */
export function initialMode(path: string | null, text: string, limit = visualEditorLimit()): NoteMode {
  if (isBoardNote(path, text)) return isOversizedBoard(text) ? 'editor' : 'board';
  if (isMarkdownNote(path)) return isLargeNote(text, limit) ? 'editor' : 'visual';
  if (isTextNote(path)) return 'editor';
  return 'viewer';
}

/** Too large for the Visual Editor (see `VISUAL_EDITOR_MAX_BYTES`). */
export function isLargeNote(text: string, limit = visualEditorLimit()): boolean {
  return exceedsUtf8Bytes(text, limit);
}

/**
 * The mode actually shown for a chosen mode, after the note's text or path changed. A stored or
 * chosen Visual Editor for a note that is, or grew, too large for it becomes the Editor.
 */
export function adjustMode(mode: NoteMode, path: string | null, text: string, forcedBoard: boolean, limit = visualEditorLimit()): NoteMode {
  let shown = allowedModes(path, text).includes(mode) ? mode : 'viewer';
  if (isBoardNote(path, text)) {
    if (shown !== 'board' && shown !== 'editor') shown = 'board';
    if (isOversizedBoard(text) && !forcedBoard) shown = 'editor';
  } else if (shown === 'visual' && isLargeNote(text, limit)) {
    shown = 'editor';
  }
  return shown;
}

export type ModeDecision =
  | { kind: 'ignored' }
  /** The note stays as it is; `notice` says why. */
  | { kind: 'refused'; notice: string }
  /** loadingBoard: show "Loading board..." for two animation frames before the board. */
  | { kind: 'set'; mode: NoteMode; forcedBoard: boolean; loadingBoard: boolean };

/** What choosing a mode (mode switch, Ctrl+1..5) does to the active note. */
export function setModeDecision(
  requested: NoteMode,
  current: NoteMode,
  path: string | null,
  text: string,
  forcedBoard: boolean,
  limit = visualEditorLimit(),
): ModeDecision {
  if (requested === current) return { kind: 'ignored' };
  if (!allowedModes(path, text).includes(requested)) return { kind: 'ignored' };
  if (requested === 'visual' && !isBoardNote(path, text) && isLargeNote(text, limit)) {
    return { kind: 'refused', notice: largeNoteNotice(utf8Bytes(text), limit, { stays: current }) };
  }
  if (requested !== 'board') return { kind: 'set', mode: requested, forcedBoard: false, loadingBoard: false };
  const force = isOversizedBoard(text);
  return { kind: 'set', mode: 'board', forcedBoard: forcedBoard || force, loadingBoard: force };
}

export interface ModeButton {
  mode: NoteMode;
  label: string;
}

/** The mode switch's buttons for a note tab; empty when the note has no switch. */
export function modeSwitchButtons(path: string | null, text: string): ModeButton[] {
  if (isBoardNote(path, text)) {
    return [
      { mode: 'board', label: 'Task Board' },
      { mode: 'editor', label: 'Markdown' },
    ];
  }
  const md = isMarkdownNote(path);
  const txt = isTextNote(path);
  if (!md && !txt) return [];
  const buttons: ModeButton[] = [{ mode: 'viewer', label: 'Viewer' }];
  if (md) buttons.push({ mode: 'split', label: 'Split View' });
  if (txt) buttons.push({ mode: 'editor', label: 'Editor' });
  if (md) buttons.push({ mode: 'visual', label: 'Visual Editor' });
  return buttons;
}

/** `setModeDecision` with the current mode first; null when the choice is ignored or refused. */
export function decideSetMode(
  current: NoteMode,
  requested: NoteMode,
  path: string | null,
  text: string,
  forcedBoard = false,
): { mode: NoteMode; forcedBoard: boolean; loadingBoard: boolean } | null {
  const decision = setModeDecision(requested, current, path, text, forcedBoard);
  return decision.kind === 'set' ? { mode: decision.mode, forcedBoard: decision.forcedBoard, loadingBoard: decision.loadingBoard } : null;
}
