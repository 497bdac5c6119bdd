import { describe, expect, it } from 'vitest';
import type { IndexedTask } from '../../base/model';
import { buildNoteGraph, buildNoteGraphFromLinks, buildNoteGraphInSlices, type LinkedNote } from './graph';
import { buildHomeData, clockTime, dueCountText, focusCaption, noteExcerpt, parseFocusLog, relativeTime } from './home';

const task = (over: Partial<IndexedTask>): IndexedTask => ({ path: '/n/a.md', line: 0, text: 't', done: false, due: null, priority: null, recurrence: null, ...over });

describe('the note graph', () => {
  it('links notes by name once per direction, without self links or folder names', () => {
    const g = buildNoteGraph([
      { name: 'A.md', path: '/n/A.md', content: '[[B]] and [[b|again]] and [[A]] and [[Folder/B]]' },
      { name: 'B.md', path: '/n/B.md', content: 'back to [A](A.md) and [[Missing]]' },
      { name: 'C.markdown', path: '/n/C.markdown', content: '' },
    ]);
    expect(g.edges).toEqual([
      { source: '/n/A.md', target: '/n/B.md' },
      { source: '/n/B.md', target: '/n/A.md' },
    ]);
    expect(g.nodes.map((n) => [n.label, n.degree])).toEqual([
      ['A', 2],
      ['B', 2],
      ['C', 0],
    ]);
    expect(g.maxDegree).toBe(2);
  });

  it('sends a name shared by two notes to the one listed last', () => {
    const g = buildNoteGraph([
      { name: 'Plan.md', path: '/n/x/Plan.md', content: '' },
      { name: 'Plan.md', path: '/n/y/Plan.md', content: '' },
      { name: 'Idx.md', path: '/n/Idx.md', content: '[[plan]]' },
    ]);
    expect(g.edges).toEqual([{ source: '/n/Idx.md', target: '/n/y/Plan.md' }]);
    expect(buildNoteGraph([]).maxDegree).toBe(1);
  });

  it('is the same graph built in slices as at once, a path listed twice included', async () => {
    // Slices of three notes cut through a path listed twice, whose links must still count once.
    const notes: LinkedNote[] = Array.from({ length: 40 }, (_, i) => ({
      name: `N${i % 30}.md`,
      path: `/n/${i % 30}/N${i % 30}.md`,
      links: [`n${(i * 7) % 30}`, `N${(i + 1) % 30}`, `n${(i + 1) % 30}`, `Nowhere`, `x/N${i % 3}`],
    }));
    const tasks: (() => void)[] = [];
    const io = { now: () => 0, later: (fn: () => void) => void tasks.push(fn) };
    const sliced = buildNoteGraphInSlices(notes, io, 3);
    while (tasks.length) tasks.shift()!();
    const once = buildNoteGraphFromLinks(notes);
    expect(await sliced).toEqual(once);
    expect(once.edges.length).toBeGreaterThan(30);
    expect(new Set(once.edges.map((e) => `${e.source}>${e.target}`)).size).toBe(once.edges.length);
  });
});

describe('relative times', () => {
  const at = (y: number, mo: number, d: number, h: number, mi: number, s = 0) => new Date(y, mo, d, h, mi, s).getTime();
  const now = at(2026, 2, 11, 9, 5);
  it.each([
    [now - 30_000, now, 'just now'],
    [now - 90_000, now, '2 minutes ago'],
    [now - 60_000, now, '1 minute ago'],
    [now - (23 * 60 + 40) * 60_000, now, 'yesterday'],
    [now - 3 * 3_600_000, now, '3 hours ago'],
    [at(2026, 2, 10, 23, 50), at(2026, 2, 11, 0, 10), '20 minutes ago'],
    [at(2026, 2, 8, 22, 0), now, '3 days ago'],
    [null, now, 'recently'],
  ])('%s seen at %s reads %s', (ts, n, text) => {
    expect(relativeTime(ts, n)).toBe(text);
  });
});

describe('excerpts', () => {
  it.each([
    ['---\ntitle: x\n---\n# Title\nSome **bold** and _it_ text.', 'Title Some bold and it text.'],
    ['- [ ] a task\n> quoted [[Note|alias]] [[Plain]] [link](http://x) ![img](a.png)\n1. one `code`', 'a task quoted alias Plain link one code'],
    ['```\ncode\n```\nafter', 'after'],
  ])('%j', (text, out) => {
    expect(noteExcerpt(text)).toBe(out);
  });

  it('cuts at a word boundary with an ellipsis', () => {
    const out = noteExcerpt('word '.repeat(60));
    expect(out.endsWith('word…')).toBe(true);
    expect(out.length).toBeLessThanOrEqual(221);
  });
});

describe('Home data', () => {
  const now = new Date(2026, 2, 11, 9, 5);
  const inbox = '/h/Vellumly/Inbox/inbox.md';
  const tasks = [
    task({ text: 'late 1', due: '2026-03-01' }),
    task({ text: 'late 2', due: '2026-03-10' }),
    task({ text: 'today', due: '2026-03-11' }),
    task({ text: 'later', due: '2026-04-01' }),
    task({ text: 'done', due: '2026-03-11', done: true }),
    ...Array.from({ length: 3 }, (_, i) => task({ path: inbox, text: `thought ${i}` })),
  ];
  const focus = parseFocusLog(
    '# Focus Log\n\n## 2026-03-11 08:00 - Writing\n- Goal: draft\n- Rounds: 1 (25 min focused)\n- Parked: 2\n- Note: [[Essay]]\n\n## 2026-03-10 18:00 - Focus session\n- Rounds: 4 (100 min focused)\n',
  );

  it('reads the focus log', () => {
    expect(focus).toEqual([
      { stamp: '2026-03-11 08:00', name: 'Writing', rounds: 1, focusedMin: 25, parked: 2, goal: 'draft', note: 'Essay' },
      { stamp: '2026-03-10 18:00', name: 'Focus session', rounds: 4, focusedMin: 100, parked: 0, goal: '', note: '' },
    ]);
  });

  it('sums up the morning', () => {
    const d = buildHomeData({
      now,
      root: '/n',
      allTasks: tasks,
      focusEntries: focus,
      resume: { path: '/n/Projects/Q1/Plan.md', lastActivity: now.getTime() - 120_000, text: '# Plan\nShip it.' },
      recent: [{ path: '/n/Board.canvas', name: 'My Board', lastActivity: null }, { path: '/x/paper.pdf' }],
    });
    expect(`${d.greeting}.`).toBe('Good morning.');
    expect(d.dateline).toBe('Wednesday, 11 March 2026');
    expect(d.digest).toBe('1 task due today, 2 overdue, 3 to sort in your inbox, 25 minutes focused so far.');
    expect(dueCountText(d.tasks.counts.today, d.tasks.counts.overdue)).toBe('1 task, 2 overdue');
    expect(d.tasks.overdue.map((t) => t.text)).toEqual(['late 1', 'late 2']);
    expect(d.tasks.today.map((t) => t.text)).toEqual(['today']);
    expect(focusCaption(d.focus.todayMinutes)).toBe("25 of 90 minutes toward today's quiet target");
    expect(d.focus.sessionsToday).toBe(1);
    expect(d.resume).toEqual({ path: '/n/Projects/Q1/Plan.md', title: 'Plan', folder: 'Projects / Q1', editedRelative: '2 minutes ago', preview: 'Plan Ship it.' });
    expect(d.recent.map((r) => [r.title, r.kind, r.folder, r.relative])).toEqual([
      ['My Board', 'canvas', '', 'recently'],
      ['paper', 'pdf', 'x', 'recently'],
    ]);
    expect(clockTime(now)).toBe('9:05 am');
  });

  // Tasks due on the days given, seen on 11 March: the digest, the count beside "Due Today", and
  // how many rows Home lists there.
  it.each([
    [[], 'Nothing due today.', 'Nothing due', 0],
    [Array(8).fill('2026-03-02'), '8 tasks overdue.', '8 overdue', 8],
    [['2026-03-10'], '1 task overdue.', '1 overdue', 1],
    [['2026-03-11', '2026-03-11'], '2 tasks due today.', '2 tasks', 2],
    [['2026-03-11', '2026-03-09', '2026-03-12', 'not a date'], '1 task due today, 1 overdue.', '1 task, 1 overdue', 2],
  ])('due dates %j: %j, %j', (dues, digest, count, rows) => {
    const d = buildHomeData({ now, root: null, allTasks: dues.map((due, i) => task({ line: i, due })), focusEntries: [], resume: null, recent: [] });
    expect(d.digest).toBe(digest);
    expect(dueCountText(d.tasks.counts.today, d.tasks.counts.overdue)).toBe(count);
    expect(d.tasks.counts.due).toBe(rows);
  });

  it('lists 8 of 12 inbox tasks and counts all of them', () => {
    const many = Array.from({ length: 12 }, (_, i) => task({ path: inbox, text: `t${i}` }));
    const d = buildHomeData({ now, root: null, allTasks: many, focusEntries: [], resume: null, recent: [] });
    expect([d.inbox.length, d.inboxCount, d.digest]).toEqual([8, 12, 'Nothing due today, 12 to sort in your inbox.']);
  });

  it.each([
    [new Date(2026, 2, 11, 12, 0), 'Good afternoon', '12:00 pm'],
    [new Date(2026, 2, 11, 18, 30), 'Good evening', '6:30 pm'],
    [new Date(2026, 2, 11, 0, 7), 'Good morning', '12:07 am'],
  ])('%s', (when, greeting, clock) => {
    expect(buildHomeData({ now: when, root: null, allTasks: [], focusEntries: [], resume: null, recent: [] }).greeting).toBe(greeting);
    expect(clockTime(when)).toBe(clock);
  });
});
