import { describe, expect, it } from 'vitest';
import type { IndexedTask } from '../../base/model';
import { dueTone, filterTasks, groupTasksByDue, parseTaskQuery, taskQueryWarning, taskSourceLabel } from './query';

// Wednesday 11 March 2026, mid-morning local time.
const WEDNESDAY = new Date(2026, 2, 11, 10, 30);

const task = (over: Partial<IndexedTask>): IndexedTask => ({
  path: '/n/a.md',
  line: 0,
  text: 't',
  done: false,
  due: null,
  priority: null,
  recurrence: null,
  ...over,
});

describe('task query lines', () => {
  it.each([
    { q: 'due before this week', filter: { dueBefore: '2026-03-09' } },
    { q: 'due before next week', filter: { dueBefore: '2026-03-16' } },
    { q: 'due on today', filter: { dueOn: '2026-03-11' } },
    { q: 'DUE AFTER 2026-13-45', filter: { dueAfter: '2026-13-45' } },
    { q: 'done\nnot done', filter: { done: false } },
    { q: 'no due\n# a comment\n\n', filter: { noDue: true } },
    { q: 'priority>=HIGH', filter: { minPriority: 'high' } },
    { q: 'Path:  /notes/Projects ', filter: { pathPrefix: '/notes/Projects' } },
  ])('$q', ({ q, filter }) => {
    expect(parseTaskQuery(q, WEDNESDAY)).toEqual({ filter, warnings: [] });
  });

  it('week words on a Sunday still mean the Monday before and the Monday after', () => {
    const sunday = new Date(2026, 2, 15, 23, 0);
    expect(parseTaskQuery('due after this week', sunday).filter.dueAfter).toBe('2026-03-09');
    expect(parseTaskQuery('due before next week', sunday).filter.dueBefore).toBe('2026-03-16');
  });

  it('unreadable lines become warnings and the rest still applies', () => {
    const { filter, warnings } = parseTaskQuery('due on tomorrow\nnot done\nsort by due', WEDNESDAY);
    expect(filter).toEqual({ done: false });
    expect(warnings).toEqual(['Could not read a date in: due on tomorrow', 'Ignored: sort by due']);
    expect(taskQueryWarning(warnings)).toBe(
      '2 lines were not recognized as task filters. Use lines like "not done", "due before next week", or "priority >= high".',
    );
    expect(taskQueryWarning(warnings.slice(0, 1))).toBe('Could not read a date in: due on tomorrow');
    expect(taskQueryWarning([])).toBeNull();
  });
});

describe('filtering tasks', () => {
  const tasks = [
    task({ text: 'high, this week', due: '2026-03-13', priority: 'high' }),
    task({ text: 'highest, next monday', due: '2026-03-16', priority: 'highest' }),
    task({ text: 'medium, this week', due: '2026-03-12', priority: 'medium' }),
    task({ text: 'today', due: '2026-03-11', priority: 'highest' }),
    task({ text: 'no date', priority: 'high' }),
    task({ text: 'done', due: '2026-03-10', priority: 'high', done: true }),
    task({ text: 'in projects', path: '/notes/Projects/a.md', due: '2026-03-10' }),
  ];
  const run = (q: string) => filterTasks(tasks, parseTaskQuery(q, WEDNESDAY).filter).map((t) => t.text);

  it.each([
    { q: 'not done\ndue before next week\npriority >= high', texts: ['high, this week', 'today'] },
    { q: 'due after today', texts: ['high, this week', 'highest, next monday', 'medium, this week'] },
    { q: 'due on 2026-13-45', texts: [] },
    { q: 'done', texts: ['done'] },
    { q: 'no due', texts: ['no date'] },
    { q: 'path: /notes/Projects', texts: ['in projects'] },
    { q: 'path: projects', texts: [] },
  ])('$q', ({ q, texts }) => {
    expect(run(q)).toEqual(texts);
  });
});

describe('due groups, tones and labels', () => {
  it('splits around today and keeps the query order inside each group', () => {
    const g = groupTasksByDue(
      [task({ text: 'a', due: '2026-03-01' }), task({ text: 'b', due: '2026-03-11' }), task({ text: 'c' }), task({ text: 'd', due: '2026-04-01' }), task({ text: 'e', due: '2026-03-10' })],
      '2026-03-11',
    );
    const texts = (l: IndexedTask[]) => l.map((t) => t.text);
    expect([texts(g.overdue), texts(g.today), texts(g.upcoming), texts(g.noDue)]).toEqual([['a', 'e'], ['b'], ['d'], ['c']]);
  });

  it.each([
    ['2026-03-10', 'overdue'],
    ['2026-03-11', 'today'],
    ['2026-03-12', 'future'],
    ['soon', null],
    [null, null],
  ])('due %s has tone %s', (due, tone) => {
    expect(dueTone(due, '2026-03-11')).toBe(tone);
  });

  it.each([
    ['/h/Vellumly/Inbox/inbox.md', 'Inbox'],
    ['C:\\h\\Vellumly\\INBOX\\Inbox.md', 'Inbox'],
    ['inbox/inbox.md', 'Inbox'],
    ['/n/Projects/Plan.MD', 'Plan'],
    ['/n/notes.markdown', 'notes.markdown'],
  ])('%s comes from %s', (path, label) => {
    expect(taskSourceLabel(path)).toBe(label);
  });
});
