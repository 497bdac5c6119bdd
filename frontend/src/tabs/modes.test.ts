import { describe, expect, it } from 'vitest';
import type { NoteMode } from '../workspace/api';
import {
  adjustMode,
  allowedModes,
  BOARD_SIZE_LIMIT_BYTES,
  decideSetMode,
  exceedsUtf8Bytes,
  initialMode,
  isBoardNote,
  modeSwitchButtons,
  setModeDecision,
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
    ['a 2 MB note (still free to show formatted)', '/w/big.md', 'x'.repeat(2_000_000), ['viewer', 'split', 'editor', 'visual'], 'editor'],
    ['a note of exactly 1 MiB', '/w/edge.md', 'x'.repeat(1_048_576), ['viewer', 'split', 'editor', 'visual'], 'visual'],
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
