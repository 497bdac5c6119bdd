import { describe, expect, it } from 'vitest';
import type { NoteMode } from '../workspace/api';
import {
  adjustMode,
  allowedModes,
  BOARD_SIZE_LIMIT_BYTES,
  decideSetMode,
  exceedsUtf8Bytes,
  formatBytes,
  initialMode,
  isBoardNote,
  largeNoteNotice,
  modeSwitchButtons,
  setModeDecision,
  utf8Bytes,
  VISUAL_EDITOR_MAX_BYTES,
} from './modes';

describe('board notes', () => {
  it.each([
    ['"kanban.md" without front matter', '/w/Kanban.md', '# Board', true],
    ['"kanban.md" whose front matter says false', '/w/kanban.md', '---\nkanban: false\n---\n', true],
    ['"kanban: true" whatever the name', '/w/plans.md', '---\ntitle: x\nKanban:   true  \n---\n# Board', true],
    ['a note without a path and "kanban: true"', null, '---\r\nkanban: true\r\n---\r\n', true],
    ['"kanban: true" outside the front matter', '/w/plans.md', '# Plans\n---\nkanban: true\n---\n', false],
    ['front matter that never closes', '/w/plans.md', '---\nkanban: true\n', false],
    ['"kanban: yes"', '/w/plans.md', '---\nkanban: yes\n---\n', false],
    ['a text file with "kanban: true"', '/w/plans.txt', '---\nkanban: true\n---\n', false],
    ['"kanban.md.txt"', '/w/kanban.md.txt', '', false],
  ])('%s: %s', (_, path, text, expected) => {
    expect(isBoardNote(path, text)).toBe(expected);
  });
});

const BIG_BOARD = `---\nkanban: true\n---\n${'x'.repeat(2_000_000)}`;

describe('note modes', () => {
  it.each<[string, string | null, string, NoteMode[], NoteMode]>([
    ['a Markdown note', '/w/a.md', '# a', ['viewer', 'split', 'editor', 'visual'], 'visual'],
    ['a new note', null, '', ['viewer', 'split', 'editor', 'visual'], 'visual'],
    ['a board', '/w/kanban.md', '', ['viewer', 'split', 'editor', 'visual', 'board'], 'board'],
    ['a 2 MB board', '/w/b.md', BIG_BOARD, ['viewer', 'split', 'editor', 'visual', 'board'], 'editor'],
    ['a 2 MB note (the Visual Editor is listed, a switch to it is refused)', '/w/big.md', 'x'.repeat(2_000_000), ['viewer', 'split', 'editor', 'visual'], 'editor'],
    ['a note of exactly the Visual Editor limit', '/w/edge.md', 'x'.repeat(VISUAL_EDITOR_MAX_BYTES), ['viewer', 'split', 'editor', 'visual'], 'visual'],
    ['a note one byte over it', '/w/edge.md', 'x'.repeat(VISUAL_EDITOR_MAX_BYTES + 1), ['viewer', 'split', 'editor', 'visual'], 'editor'],
    ['a .txt note', '/w/a.txt', 'x', ['viewer', 'editor'], 'editor'],
    ['a .json note', '/w/report.json', '{}', ['viewer', 'editor'], 'editor'],
    ['a file of no known kind', '/w/data.bin', 'x', ['viewer'], 'viewer'],
  ])('%s allows %j and opens in %s', (_, path, text, allowed, initial) => {
    expect(allowedModes(path, text)).toEqual(allowed);
    expect(initialMode(path, text)).toBe(initial);
  });

  it('counts the board limit in UTF-8 bytes', () => {
    const limit = BOARD_SIZE_LIMIT_BYTES;
    expect(exceedsUtf8Bytes('a'.repeat(limit), limit)).toBe(false);
    expect(exceedsUtf8Bytes('a'.repeat(limit + 1), limit)).toBe(true);
    // 349,526 three-byte characters are 1,048,578 bytes in 349,526 UTF-16 units.
    expect(exceedsUtf8Bytes('€'.repeat(349_525), limit)).toBe(false);
    expect(exceedsUtf8Bytes('€'.repeat(349_526), limit)).toBe(true);
    expect(exceedsUtf8Bytes('😀'.repeat(262_144), limit)).toBe(false); // four bytes each, two units
    expect(exceedsUtf8Bytes('😀'.repeat(262_144) + 'a', limit)).toBe(true);
    expect(initialMode('/w/kanban.md', 'é'.repeat(600_000))).toBe('editor');
  });

  it.each<[string, NoteMode, string | null, string, boolean, NoteMode]>([
    ['a mode a text file cannot show becomes viewer', 'visual', '/w/a.txt', '', false, 'viewer'],
    ['board on a note that stopped being one becomes viewer', 'board', '/w/a.md', '# no longer', false, 'viewer'],
    ['a board shown in visual becomes board', 'visual', '/w/kanban.md', '', false, 'board'],
    ['a board keeps the source editor', 'editor', '/w/kanban.md', '', false, 'editor'],
    ['a big board falls back to the source editor', 'board', '/w/b.md', BIG_BOARD, false, 'editor'],
    ['a big board stays a board when forced', 'board', '/w/b.md', BIG_BOARD, true, 'board'],
    ['a big board in split becomes the source editor', 'split', '/w/b.md', BIG_BOARD, true, 'board'],
  ])('%s', (_, mode, path, text, forced, expected) => {
    expect(adjustMode(mode, path, text, forced)).toBe(expected);
  });

  it('a 2 MB board opens as Markdown, "Task Board" forces the board and "Markdown" clears the force', () => {
    const path = '/w/b.md';
    let mode = initialMode(path, BIG_BOARD);
    let forced = false;
    expect(mode).toBe('editor');
    expect(modeSwitchButtons(path, BIG_BOARD)).toEqual([
      { mode: 'board', label: 'Task Board' },
      { mode: 'editor', label: 'Markdown' },
    ]);

    const toBoard = setModeDecision('board', mode, path, BIG_BOARD, forced);
    expect(toBoard).toEqual({ kind: 'set', mode: 'board', forcedBoard: true, loadingBoard: true });
    if (toBoard.kind !== 'set') throw new Error('unreachable');
    [mode, forced] = [toBoard.mode, toBoard.forcedBoard];
    expect(adjustMode(mode, path, BIG_BOARD + 'more', forced)).toBe('board'); // typing keeps the forced board

    const back = setModeDecision('editor', mode, path, BIG_BOARD, forced);
    expect(back).toEqual({ kind: 'set', mode: 'editor', forcedBoard: false, loadingBoard: false });
    expect(adjustMode('board', path, BIG_BOARD, false)).toBe('editor');
  });

  it.each<[string, NoteMode, NoteMode, string | null, string]>([
    ['the current mode', 'visual', 'visual', '/w/a.md', ''],
    ['a mode the note does not allow', 'visual', 'editor', '/w/a.txt', ''],
    ['board for a note that is not a board', 'board', 'visual', '/w/a.md', ''],
  ])('ignores %s', (_, requested, current, path, text) => {
    expect(setModeDecision(requested, current, path, text, false)).toEqual({ kind: 'ignored' });
    expect(decideSetMode(current, requested, path, text)).toBeNull();
  });

  it('keeps a small board unforced and an earlier force in place', () => {
    expect(setModeDecision('board', 'editor', '/w/kanban.md', '', false)).toEqual({ kind: 'set', mode: 'board', forcedBoard: false, loadingBoard: false });
    expect(decideSetMode('editor', 'board', '/w/kanban.md', '', true)).toEqual({ mode: 'board', forcedBoard: true, loadingBoard: false });
  });

  it.each([
    ['a Markdown note', '/w/a.md', '', ['Viewer', 'Split View', 'Editor', 'Visual Editor']],
    ['a .txt note', '/w/a.txt', '', ['Viewer', 'Editor']],
    ['a board', '/w/kanban.md', '', ['Task Board', 'Markdown']],
    ['a file of no known kind', '/w/a.bin', '', []],
  ])('the mode switch of %s shows %j', (_, path, text, labels) => {
    expect(modeSwitchButtons(path, text).map((b) => b.label)).toEqual(labels);
  });
});

describe('notes too large for the Visual Editor', () => {
  const LIMIT = VISUAL_EDITOR_MAX_BYTES;
  const over = 'x'.repeat(LIMIT + 1);
  const at = 'x'.repeat(LIMIT);
  // Three bytes a character: over the limit in bytes while far under it in characters.
  const wide = '€'.repeat(Math.floor(LIMIT / 3) + 1);

  it.each<[string, NoteMode, string | null, string, 'set' | 'refused']>([
    ['a note at the limit switches', 'editor', '/w/a.md', at, 'set'],
    ['a note one byte over is refused', 'editor', '/w/a.md', over, 'refused'],
    ['the limit counts UTF-8 bytes, not characters', 'editor', '/w/a.md', wide, 'refused'],
    ['a note without a path is refused the same way', 'viewer', null, over, 'refused'],
    ['from split view too', 'split', '/w/a.md', over, 'refused'],
  ])('%s', (_, current, path, text, kind) => {
    expect(setModeDecision('visual', current, path, text, false).kind).toBe(kind);
  });

  it('a large note may still go to every other mode', () => {
    for (const mode of ['viewer', 'split'] as const) {
      expect(setModeDecision(mode, 'editor', '/w/a.md', over, false)).toMatchObject({ kind: 'set', mode });
    }
  });

  it('a board keeps its own rules: Ctrl+4 is not refused, the board rules decide what shows', () => {
    const board = `---\nkanban: true\n---\n${over}`;
    expect(setModeDecision('visual', 'editor', '/w/b.md', board, false).kind).toBe('set');
    expect(adjustMode('visual', '/w/b.md', board, false)).toBe('board');
    expect(setModeDecision('visual', 'editor', '/w/b.md', BIG_BOARD, false).kind).toBe('set');
    expect(adjustMode('visual', '/w/b.md', BIG_BOARD, false)).toBe('editor');
  });

  it('a stored or chosen Visual Editor becomes the Editor once the note is over the limit', () => {
    expect(adjustMode('visual', '/w/a.md', over, false)).toBe('editor');
    expect(adjustMode('visual', '/w/a.md', at, false)).toBe('visual');
    expect(adjustMode('viewer', '/w/a.md', over, false)).toBe('viewer');
  });

  it('a raised limit (the benchmark) lets a large note through', () => {
    const big = 'x'.repeat(2 * LIMIT);
    expect(setModeDecision('visual', 'editor', '/w/a.md', big, false, 3 * LIMIT).kind).toBe('set');
    expect(initialMode('/w/a.md', big, 3 * LIMIT)).toBe('visual');
  });

  it('the refusal names the size, the limit and where the note stays', () => {
    const decision = setModeDecision('visual', 'viewer', '/w/a.md', 'x'.repeat(2 * 1024 * 1024), false, 512 * 1024);
    expect(decision).toEqual({
      kind: 'refused',
      notice:
        "This note is 2 MiB, over the Visual Editor's limit of 512 KiB, so it stays in the Viewer for speed. The Editor handles notes of any size.",
    });
  });

  it.each<[number, string]>([
    [0, '0 bytes'],
    [1023, '1023 bytes'],
    [1024, '1 KiB'],
    [393_217, '385 KiB'],
    [1_048_576, '1 MiB'],
    [1_048_577, '1.1 MiB'],
    [2_202_009, '2.1 MiB'],
  ])('%i bytes read as %s', (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text);
  });

  it('never says a note just over the limit is the limit', () => {
    expect(largeNoteNotice(LIMIT + 1, LIMIT, 'opened')).not.toContain(`is ${formatBytes(LIMIT)},`);
  });

  it.each([
    ['ASCII', 'abc', 3],
    ['two-byte', 'é', 2],
    ['three-byte', '€', 3],
    ['a surrogate pair', '😀', 4],
    ['a lone high surrogate', '\ud83d', 3],
    ['a lone high surrogate before a letter', '\ud83da', 4],
  ])('%s is counted as UTF-8 encodes it', (_, text, bytes) => {
    expect(utf8Bytes(text)).toBe(bytes);
    expect(utf8Bytes(text)).toBe(new TextEncoder().encode(text).length);
  });
});
