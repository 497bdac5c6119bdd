import { describe, expect, it } from 'vitest';
import { completeTask, listTasks, nextDueDate, parseTaskLine, PRIORITY_RANK, type TaskLine } from './tasks';

const task = (text: string, more: Partial<TaskLine> = {}): TaskLine => ({
  done: false,
  due: null,
  priority: null,
  recurrence: null,
  text,
  ...more,
});

describe('parseTaskLine', () => {
  it.each([
    ['- [ ] Buy milk', task('Buy milk')],
    ['  * [x] Done it', task('Done it', { done: true })],
    ['\t- [X]   spaced    out  ', task('spaced out', { done: true })],
    [
      '- [ ] Water 🔁 every 3 days 📅 2026-08-01 🔼',
      task('Water', { due: '2026-08-01', priority: 'medium', recurrence: { every: 3, unit: 'day' } }),
    ],
    ['- [ ] a 📅2026-02-28 b', task('a b', { due: '2026-02-28' })],
    ['- [ ] leap 📅 2028-02-29', task('leap', { due: '2028-02-29' })],
    ['- [ ] bad 📅 2026-02-30', task('bad 📅 2026-02-30')],
    ['- [ ] bad 📅 2026-13-01', task('bad 📅 2026-13-01')],
    ['- [ ] two 📅 2026-01-01 📅 2026-01-02', task('two 📅 2026-01-02', { due: '2026-01-01' })],
    // the order of the list decides, not the position in the line
    ['- [ ] p ⏬ 🔺 ⏫', task('p ⏬ ⏫', { priority: 'highest' })],
    ['- [ ] p 🔽', task('p', { priority: 'low' })],
    ['- [ ] r 🔁 every week', task('r', { recurrence: { every: 1, unit: 'week' } })],
    ['- [ ] r 🔁EVERY 2 Months', task('r', { recurrence: { every: 2, unit: 'month' } })],
    ['- [ ] r 🔁 every 1 year', task('r', { recurrence: { every: 1, unit: 'year' } })],
    ['- [ ] r 🔁 every 0 days', task('r 🔁 every 0 days')],
    ['- [ ] r 🔁 every fortnight', task('r 🔁 every fortnight')],
    ['- [ ] 📅 2026-01-01', task('', { due: '2026-01-01' })],
  ])('%j', (line, expected) => {
    expect(parseTaskLine(line)).toEqual(expected);
  });

  it.each(['- [ ]', '- [ ] ', '- [ ]x', '-[ ] a', '+ [ ] a', '- [y] a', '1. [ ] a', '- [] a', 'text - [ ] a'])(
    '%j is not a task line',
    (line) => {
      expect(parseTaskLine(line)).toBeNull();
    },
  );

  it('ranks priorities highest to lowest', () => {
    expect(PRIORITY_RANK).toEqual({ highest: 5, high: 4, medium: 3, low: 2, lowest: 1 });
  });
});

describe('listTasks', () => {
  it('gives every task line with its zero-based line number', () => {
    const text = '# Day\r\n- [ ] one\r\n\r\nnot a task\r\n  - [x] two 🔼\r\n- [ ]';
    expect(listTasks(text)).toEqual([
      { ...task('one'), line: 1 },
      { ...task('two', { done: true, priority: 'medium' }), line: 4 },
    ]);
  });
});

describe('nextDueDate', () => {
  it.each([
    ['2026-08-01', 3, 'day', '2026-08-04'],
    ['2026-12-30', 2, 'day', '2027-01-01'],
    ['2026-02-26', 1, 'week', '2026-03-05'],
    ['2026-01-31', 1, 'month', '2026-02-28'],
    ['2028-01-31', 1, 'month', '2028-02-29'],
    ['2026-11-15', 3, 'month', '2027-02-15'],
    ['2028-02-29', 1, 'year', '2029-02-28'],
    ['2026-05-31', 13, 'month', '2027-06-30'],
    ['9999-12-31', 1, 'day', null],
    ['2026-01-01', 1e9, 'year', null],
  ] as const)('%s + %d %s', (due, every, unit, expected) => {
    expect(nextDueDate(due, { every, unit })).toBe(expected);
  });
});

describe('completeTask', () => {
  const note = '# Plants\n- [ ] Water 🔁 every 3 days 📅 2026-08-01 🔼\nend';

  it('marks a repeating task done and adds the next open one below', () => {
    expect(completeTask(note, 1)).toBe(
      '# Plants\n- [x] Water 🔁 every 3 days 📅 2026-08-01 🔼\n- [ ] Water 🔁 every 3 days 📅 2026-08-04 🔼\nend',
    );
    expect(completeTask(note, 1, 'Water')).toBe(completeTask(note, 1));
  });

  it.each([
    ['plain task', '- [ ] a\n', 0, undefined, '- [x] a\n'],
    ['repeat without due date is just ticked', '- [ ] a 🔁 every day', 0, undefined, '- [x] a 🔁 every day'],
    ['keeps the spacing after the marker', '* [ ] a 📅   2026-01-31 🔁 every month', 0, undefined,
      '* [x] a 📅   2026-01-31 🔁 every month\n* [ ] a 📅   2026-02-28 🔁 every month'],
    ['CRLF line keeps its line break in the copy', '- [ ] a 📅 2026-01-01 🔁 every week\r\nb', 0, undefined,
      '- [x] a 📅 2026-01-01 🔁 every week\r\n- [ ] a 📅 2026-01-08 🔁 every week\r\nb'],
    ['only the box changes, not a later "[ ]"', '- [ ] fill [ ] here', 0, undefined, '- [x] fill [ ] here'],
    ['date past year 9999 is just ticked', '- [ ] a 📅 9999-12-31 🔁 every year', 0, undefined, '- [x] a 📅 9999-12-31 🔁 every year'],
  ])('%s', (_name, text, line, expected, result) => {
    expect(completeTask(text, line, expected)).toBe(result);
  });

  it.each([
    ['line out of range', note, 3, undefined],
    ['negative line', note, -1, undefined],
    ['not a task', note, 0, undefined],
    ['already done', '- [x] a', 0, undefined],
    ['expected text differs', note, 1, 'Weed'],
  ])('leaves the text unchanged: %s', (_name, text, line, expected) => {
    expect(completeTask(text, line, expected)).toBe(text);
  });
});
