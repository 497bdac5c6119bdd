import { describe, expect, it } from 'vitest';
import { calendarCards, cardLineY, checklistPercent, columnSlot, dropCard, keyboardMove, rescheduleCard } from './boardLogic';
import { apply_splices } from './ops';
import { parse_board } from './parse';

const BOARD = ['# Sprint', '', '## To Do', '### a', '**Due**: 2026-07-01', '### b', '### c', '**Due**: soon', '', '## Doing', '### d', '**Due**: 2026-07-01', '', '## Done', ''].join('\n');
const model = parse_board(BOARD);
const titles = (text: string) => parse_board(text).columns.map((c) => `${c.title}: ${c.cards.map((k) => k.title).join(' ')}`);

describe('moving a card with the keyboard', () => {
  it.each([
    ['Alt+Down moves it down its column', 0, 0, 'ArrowDown', true, ['To Do: b a c', 'Doing: d', 'Done: '], 'Moved card down in To Do'],
    ['Alt+Up moves it up', 0, 2, 'ArrowUp', true, ['To Do: a c b', 'Doing: d', 'Done: '], 'Moved card up in To Do'],
    ['] moves it to the same place in the next column', 0, 0, ']', false, ['To Do: b c', 'Doing: a d', 'Done: '], 'Moved card to Doing'],
    ['] past the end of a shorter column puts it last', 0, 2, ']', false, ['To Do: a b', 'Doing: d c', 'Done: '], 'Moved card to Doing'],
    ['[ moves it to the column before', 1, 0, '[', false, ['To Do: d a b c', 'Doing: ', 'Done: '], 'Moved card to To Do'],
  ])('%s', (_, column, index, key, alt, expected, words) => {
    const edit = keyboardMove(model, column, index, key, alt)!;
    expect(titles(apply_splices(BOARD, edit.splices))).toEqual(expected);
    expect(edit.announce).toBe(words);
    expect(edit.toast).toBeUndefined();
  });

  it.each([
    ['Alt+Up on the first card', 0, 0, 'ArrowUp', true],
    ['Alt+Down on the last card', 0, 2, 'ArrowDown', true],
    ['[ in the first column', 0, 0, '[', false],
    ['] in the last column', 2, 0, ']', false],
    ['a plain arrow only moves the focus', 0, 0, 'ArrowDown', false],
    ['a card that is gone', 0, 9, ']', false],
  ])('does nothing: %s', (_, column, index, key, alt) => expect(keyboardMove(model, column, index, key, alt)).toBeNull());
});

describe('dropping cards and columns', () => {
  it('a dropped card lands in its column and says where', () => {
    const edit = dropCard(model, { column: 1, index: 0 }, { column: 2, index: 0 });
    expect(titles(apply_splices(BOARD, edit.splices))).toEqual(['To Do: a b c', 'Doing: ', 'Done: d']);
    expect([edit.toast, edit.announce]).toEqual(['Card moved', 'Card moved to Done']);
  });

  it.each([
    ['a card on another day', 0, 0, '2026-07-09', '**Due**: 2026-07-09', 'Card rescheduled'],
    ['a card without a date on a day', 0, 1, '2026-07-09', '**Due**: 2026-07-09', 'Card rescheduled'],
    ['a card on the unscheduled tray', 0, 0, null, null, 'Card unscheduled'],
  ])('rescheduling %s', (_, column, index, date, line, toast) => {
    const edit = rescheduleCard(model, column, index, date)!;
    const card = parse_board(apply_splices(BOARD, edit.splices)).columns[column]!.cards[index]!;
    expect(card.due || null).toBe(date);
    if (line) expect(apply_splices(BOARD, edit.splices)).toContain(line);
    expect(edit.toast).toBe(toast);
  });

  it.each([
    ['a card on its own day', 0, 0, '2026-07-01'],
    ['a card without a date on the tray', 0, 1, null],
  ])('rescheduling %s changes nothing', (_, column, index, date) => expect(rescheduleCard(model, column, index, date)).toBeNull());

  // Three columns 100 px wide with 20 px between them.
  const cols = [0, 120, 240].map((left) => ({ left, right: left + 100, top: 0, bottom: 400 }));
  it.each([
    ['before the first column', 10, 2, 0, -6],
    ['between the first two', 100, 2, 1, 114],
    ['after the last', 330, 0, 2, 346],
    ['over its own place', 130, 1, 1, null],
    ['just after its own place', 200, 1, 1, null],
  ])('a column dragged %s', (_, x, dragged, slot, lineX) => expect(columnSlot(x, cols, dragged)).toEqual({ slot, lineX }));

  it.each([
    ['above the first card', 60, 36],
    ['between two cards', 130, 104],
    ['below the last card', 300, 164],
  ])('the drop line %s', (_, y, line) => {
    const cards = [50, 110].map((top) => ({ top, bottom: top + 60, left: 0, right: 100 }));
    expect(cardLineY(y, cards, { top: 10, bottom: 400, left: 0, right: 100 })).toBe(line);
  });

  it('an empty column shows the line at its top', () => expect(cardLineY(50, [], { top: 10, bottom: 400, left: 0, right: 100 })).toBe(4));
});

describe('the calendar', () => {
  it('groups shown cards by valid due date in board order and keeps the rest unscheduled', () => {
    const { dated, unscheduled } = calendarCards(model, (card) => card.title !== 'b');
    expect([...dated].map(([day, cards]) => [day, cards.map((p) => [p.column, p.index, p.card.title])])).toEqual([['2026-07-01', [[0, 0, 'a'], [1, 0, 'd']]]]);
    expect(unscheduled.map((p) => p.card.title)).toEqual(['c']);
  });

  it.each([
    ['- [x] one\n- [ ] two\n- [ ] three', 33],
    ['- [x] one', 100],
    ['', 0],
  ])('a checklist %j is %i%% done', (list, percent) => {
    const card = parse_board(`## A\n### x\n\n**Subtasks**:\n${list}\n`).columns[0]!.cards[0]!;
    expect(checklistPercent(card)).toBe(percent);
  });
});
