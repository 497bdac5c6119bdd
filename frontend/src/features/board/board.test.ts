import { describe, expect, it } from 'vitest';
import { parse_board, parseWip } from './parse';
import {
  addCard, addColumn, apply_splices, archiveCard, archiveText, canDeleteColumn, deleteColumn, draftOf, moveCard, moveColumn,
  renameCard, saveCard, setDescription, setField, setSubtasks, startBoard, toggleSubtask, type Splice,
} from './ops';
import { avatarOf, listRows, monthGrid, passes, sortedOrder, NO_FILTERS, isCollapsed, readObject, readView } from './views';

const crlf = (s: string) => s.replace(/\n/g, '\r\n');
const run = (text: string, make: (m: ReturnType<typeof parse_board>) => Splice[]) => apply_splices(text, make(parse_board(text)));

describe('parse_board', () => {
  it('reads columns, cards, ids, meta lines and the checklist', () => {
    const text = [
      '---', 'kanban: true', 'wip: To Do=3, Doing=x', 'archived: Old', '---', '# Sprint', 'Last Task ID: 007', '',
      '## ⚙️ Configuration', '### not a card', '', '## To Do', '', '### TASK-004 | Write docs', '**Priority**: high | **Due**: 2026-07-01',
      '**Tags**: #docs #v2', '**Assigned**: @ann and @bob', 'Some notes', 'more notes', '', '**Subtasks**:', '- [ ] one', '  - [X] two', 'after',
      '---', '', '```', '### fenced', '```', '', '## Configuration', '### real card', '## Old', '',
    ].join('\n');
    const m = parse_board(text);
    expect(m.title).toBe('Sprint');
    expect(m.lastTaskId?.value).toBe(7);
    expect(m.columns.map((c) => c.title)).toEqual(['To Do', 'Configuration', 'Old']);
    expect(m.settings.wip).toEqual(new Map([['To Do', 3]]));
    expect(m.archiveColumn).toBe(2);
    const [card] = m.columns[0]!.cards;
    expect(m.columns[0]!.cards).toHaveLength(1);
    expect(card).toMatchObject({
      id: 'TASK-004', title: 'Write docs', priority: 'High', due: '2026-07-01', tags: ['docs', 'v2'], assigned: ['ann', 'bob'],
      description: 'Some notes\nmore notes',
    });
    expect(card!.subtasks.map((s) => [s.text, s.done, text[s.checkboxOffset]])).toEqual([['one', false, ' '], ['two', true, 'X']]);
    // The body ends before the trailing "---" and the fence.
    expect(card!.bodyMarkdown.endsWith('```')).toBe(true);
    expect(m.columns[1]!.cards.map((c) => c.title)).toEqual(['real card']);
  });

  it.each([
    { name: 'CRLF', text: crlf('## A\n### x\n**Due**: tomorrow\n'), due: 'tomorrow' },
    { name: 'last segment wins', text: '## A\n### x\n**Priority**: low | **Priority**: bogus | **Priority**: Medium\n', priority: 'Medium' },
    { name: 'unknown priority ignored', text: '## A\n### x\n**Priority**: urgent\n', priority: null },
    { name: 'tilde fence', text: '## A\n~~~\n### hidden\n~~~\n### x\n', titles: ['x'] },
  ])('$name', ({ text, due, priority, titles }) => {
    const m = parse_board(text);
    if (due !== undefined) expect(m.columns[0]!.cards[0]!.due).toBe(due);
    if (priority !== undefined) expect(m.columns[0]!.cards[0]!.priority).toBe(priority);
    if (titles) expect(m.columns[0]!.cards.map((c) => c.title)).toEqual(titles);
  });

  it.each([
    { value: 'To Do=3, Doing=x', expected: [['To Do', 3]] },
    { value: 'a=b=2, =4, c=0, d=-1, e= 5 ', expected: [['a=b', 2], ['e', 5]] },
    { value: '', expected: [] },
  ])('WIP limits from "$value"', ({ value, expected }) => expect([...parseWip(value)]).toEqual(expected));

  it.each([
    { fm: '', titles: ['To Do', 'Done'], archive: 1 },
    { fm: 'archived: To Do\n', titles: ['To Do', 'Done'], archive: 0 },
    { fm: 'archived: Nope\n', titles: ['To Do', 'Done'], archive: -1 },
    { fm: '', titles: ['To Do', 'Finished'], archive: -1 },
  ])('archive column with "$fm" among $titles', ({ fm, titles, archive }) => {
    const text = `---\n${fm}---\n` + titles.map((t) => `## ${t}\n`).join('');
    expect(parse_board(text).archiveColumn).toBe(archive);
  });

  // The scanner reads the note by offsets; these are the places where offsets and text part ways.
  it.each([
    {
      name: 'CRLF lines, a last line without a break',
      text: '## A\r\n### TASK-7 | one\r\nbody\r\n\r\n### two',
      columns: [{ title: 'A', cards: [{ id: 'TASK-7', title: 'one', body: 'body', titleAt: 19 }, { id: null, title: 'two', body: '', titleAt: 36 }] }],
    },
    {
      name: 'headings inside fences: any run of three of the fence character closes it, not "~~~"; an indented close',
      text: '## A\n### x\n````\n## not\n```\n### out\n````\n~~~\n### not\n~~~\n   ```\n## not\n```\n## B\n',
      columns: [
        { title: 'A', cards: [{ id: null, title: 'x', body: '````\n## not\n```', titleAt: 9 }, { id: null, title: 'out', body: '````\n~~~\n### not\n~~~\n   ```', titleAt: 31 }] },
        // The last fence stays open, so "## B" is code.
        { title: 'not', cards: [] },
      ],
    },
    {
      name: 'an unclosed fence swallows the rest; four spaces open nothing',
      text: '## A\n    ```\n### x\n```\n### y\n## B\n',
      columns: [{ title: 'A', cards: [{ id: null, title: 'x', body: '```\n### y\n## B', titleAt: 17 }] }],
    },
    {
      name: 'titles with spaces, tabs and "#", ids without a bar, trailing rules',
      text: '## A\n###\t  # hash\n### TASK-3|x\n### TASK- | y\n### TASK-4 z\n---\n ---\n####\tdeeper\n###no space\n',
      columns: [{ title: 'A', cards: [
        { id: null, title: '# hash', body: '', titleAt: 11 },
        { id: 'TASK-3', title: 'x', body: '', titleAt: 29 },
        { id: null, title: 'TASK- | y', body: '', titleAt: 35 },
        { id: null, title: 'TASK-4 z', body: '---\n ---\n####\tdeeper\n###no space', titleAt: 49 },
      ] }],
    },
    {
      name: 'front matter that is closed, with a "##" inside it',
      text: '---\nwip: A=2\n## not a column: x\n---\n## A\n',
      columns: [{ title: 'not a column: x', cards: [] }, { title: 'A', cards: [] }],
    },
  ])('$name', ({ text, columns }) => {
    const m = parse_board(text);
    expect(m.columns.map((c) => ({
      title: c.title,
      cards: c.cards.map((k) => ({ id: k.id, title: k.title, body: k.bodyMarkdown, titleAt: k.titleFrom })),
    }))).toEqual(columns);
    for (const c of m.columns) for (const k of c.cards) expect(text.slice(k.titleSpan.from, k.titleSpan.to)).toBe(m.lines[k.headingLine]!.text);
  });

  // Headings are told apart by their first characters while the lines are cut, and a card's
  // heading is read only when asked for: these are the lines where that could go wrong.
  it.each([
    {
      name: 'a bare "\\r" or a line separator inside a heading makes it text, in LF and CRLF notes',
      text: '## A\n### x\ry\n### ok\r\n## B\u2028C\n### \u2028\n## C\r\n### z\r\r\n',
      columns: [
        { title: 'A', cards: [{ id: null, title: 'ok', body: '## B\u2028C\n### \u2028', titleAt: 17, span: [13, 34] }] },
        { title: 'C', cards: [] },
      ],
    },
    {
      name: 'ids: a bar without spaces, no digits, no bar, nothing after the bar, a no-break space or a tab',
      text: '## A\n### TASK-12|x\n### TASK-| y\n### TASK-4 z\n### TASK-9 |\n### TASK-5 |\u00a0 nb\n### TASK-6\t| tab\n',
      columns: [{ title: 'A', cards: [
        { id: 'TASK-12', title: 'x', body: '', titleAt: 17, span: [5, 19] },
        { id: null, title: 'TASK-| y', body: '', titleAt: 23, span: [19, 32] },
        { id: null, title: 'TASK-4 z', body: '', titleAt: 36, span: [32, 45] },
        { id: 'TASK-9', title: '', body: '', titleAt: 57, span: [45, 58] },
        { id: 'TASK-5', title: 'nb', body: '', titleAt: 70, span: [58, 75] },
        { id: null, title: 'TASK-6\t| tab', body: '', titleAt: 79, span: [75, 92] },
      ] }],
    },
    {
      name: 'cards before the first column and under Configuration belong to none; an empty column; a last line without a break',
      text: '### stray\n## Configuration\n### cfg\n## Empty\n## A\n### last',
      columns: [{ title: 'Empty', cards: [] }, { title: 'A', cards: [{ id: null, title: 'last', body: '', titleAt: 53, span: [49, 57] }] }],
    },
    {
      name: 'CRLF: blank lines and a rule around a body, a text ending in "\\r"',
      text: '## A\r\n### x\r\n\r\n  body\r\n---\r\n\r\n### y\r',
      columns: [{ title: 'A', cards: [
        { id: null, title: 'x', body: '  body', titleAt: 10, span: [6, 30] },
        { id: null, title: 'y', body: '', titleAt: 34, span: [30, 36] },
      ] }],
    },
    {
      name: 'titles that are "#" or empty start where their text first occurs in the line',
      text: '## A\n###  #  \n### #\n###\t\n',
      columns: [{ title: 'A', cards: [
        { id: null, title: '#', body: '', titleAt: 5, span: [5, 14] },
        { id: null, title: '#', body: '', titleAt: 14, span: [14, 20] },
        { id: null, title: '', body: '', titleAt: 20, span: [20, 25] },
      ] }],
    },
  ])('$name', ({ text, columns }) => {
    const m = parse_board(text);
    expect(m.columns.map((c) => ({
      title: c.title,
      cards: c.cards.map((k) => ({ id: k.id, title: k.title, body: k.bodyMarkdown, titleAt: k.titleFrom, span: [k.span.from, k.span.to] })),
    }))).toEqual(columns);
    // Read in the other order on a fresh parse: what a card says does not depend on what was asked first.
    const again = parse_board(text);
    for (const [c, col] of again.columns.entries()) {
      for (const [i, card] of col.cards.entries()) {
        expect([card.bodySpan.from, card.description, card.subtasks.length]).toEqual([m.columns[c]!.cards[i]!.bodySpan.from, m.columns[c]!.cards[i]!.description, m.columns[c]!.cards[i]!.subtasks.length]);
        expect(text.slice(card.titleSpan.from, card.titleSpan.to)).toBe(again.lines[card.headingLine]!.text);
      }
    }
  });

  it.each([
    { text: '# bad\rtitle\n# Good\n', title: 'Good' },
    { text: '```\n# fenced\n```\n#nospace\n#\tTabbed  \n', title: 'Tabbed' },
    // Front matter that is never closed, or closed by "--- " with a space, is none.
    { text: '---\nwip: A=2\n## A\n', title: null, wip: [], columns: ['A'], archive: -1 },
    { text: '---\nwip: A=2\n--- \n## A\n', title: null, wip: [], columns: ['A'] },
    {
      text: '---\r\nWIP: A=2\r\nArchive: FILE\r\narchived: A\r\n---\r\n## A\r\n',
      title: null, wip: [['A', 2]], archived: 'A', file: true, columns: ['A'], archive: 0,
    },
    { text: 'x last task id:  42 and Last Task ID: 7', lastTaskId: { value: 42, digits: { from: 17, to: 19 } } },
    { text: 'Last Task ID: none\nlast task id:0009', lastTaskId: { value: 9, digits: { from: 32, to: 36 } } },
    { text: '## A\n### TASK-001 | x\n', lastTaskId: null },
  ])('title, settings and the last task id of $text', ({ text, title, wip, archived, file, columns, archive, lastTaskId }) => {
    const m = parse_board(text);
    if (title !== undefined) expect(m.title).toBe(title);
    if (wip) expect([...m.settings.wip]).toEqual(wip);
    if (archived !== undefined) expect(m.settings.archived).toBe(archived);
    if (file !== undefined) expect(m.settings.archiveToFile).toBe(file);
    if (columns) expect(m.columns.map((c) => c.title)).toEqual(columns);
    if (archive !== undefined) expect(m.archiveColumn).toBe(archive);
    if (lastTaskId !== undefined) expect(m.lastTaskId).toEqual(lastTaskId);
  });

  it('hands out its lines as an array whose entries keep their identity', () => {
    const text = '# T\r\n```\n## x\n```\nlast';
    const m = parse_board(text);
    expect(m.lines.length).toBe(5);
    expect(Array.isArray(m.lines)).toBe(true);
    expect(m.lines.map((l) => [l.start, l.contentEnd, l.end, l.text, l.code])).toEqual([
      [0, 3, 5, '# T', false], [5, 8, 9, '```', true], [9, 13, 14, '## x', true], [14, 17, 18, '```', true], [18, 22, 22, 'last', false],
    ]);
    const found = m.lines.find((l) => l.start === 14)!;
    expect(m.lines.indexOf(found)).toBe(3);
    expect(m.lines[3]).toBe(found);
    expect(m.lines[5]).toBeUndefined();
    expect([...m.lines].at(-1)!.text).toBe('last');
    expect(m.title).toBe('T');
  });

  it('never fails on any text', () => {
    for (const text of ['', '\n', '---', '## ', '###', '```\n## open fence', '\r\n\r\n## X\r\n### \r\n']) expect(() => parse_board(text)).not.toThrow();
  });
});

describe('apply_splices', () => {
  it('applies from the last to the first and refuses overlaps', () => {
    expect(apply_splices('abcdef', [{ from: 4, to: 5, insert: 'X' }, { from: 0, to: 1, insert: 'YY' }])).toBe('YYbcdXf');
    expect(() => apply_splices('abcdef', [{ from: 0, to: 3, insert: '' }, { from: 2, to: 4, insert: '' }])).toThrow('applySplices: overlapping splices');
  });
});

describe('card operations write the expected text', () => {
  const board = '# B\n\n## To Do\n\n### A\nbody a\n\n### B\n\n---\n\n## Doing\n\n## Done\n';
  const cases: { name: string; text: string; op: (m: ReturnType<typeof parse_board>) => Splice[]; expected: string }[] = [
    { name: 'add to an empty column', text: board, op: (m) => addCard(m, 1, 'New'), expected: board.replace('## Doing\n', '## Doing\n\n### New\n\n') },
    { name: 'add goes to the top', text: board, op: (m) => addCard(m, 0, 'Top'), expected: board.replace('### A', '### Top\n\n### A') },
    {
      name: 'add with ids, keeping the width', text: 'Last Task ID: 007\n## A\n', op: (m) => addCard(m, 0, 'x'),
      expected: 'Last Task ID: 008\n## A\n\n### TASK-008 | x\n\n',
    },
    { name: 'ids past three digits', text: 'last task id: 1234\n## A\n### y\n', op: (m) => addCard(m, 0, 'x'), expected: 'last task id: 1235\n## A\n### TASK-1235 | x\n\n### y\n' },
    {
      name: 'move to another column drops the trailing rule from the moved text', text: board, op: (m) => moveCard(m, 0, 1, 2, 0),
      expected: '# B\n\n## To Do\n\n### A\nbody a\n\n## Doing\n\n## Done\n\n### B\n\n',
    },
    { name: 'move down within a column', text: board, op: (m) => moveCard(m, 0, 0, 0, 1), expected: '# B\n\n## To Do\n\n### B\n\n---\n\n### A\nbody a\n\n## Doing\n\n## Done\n' },
    { name: 'move the only card within its column', text: '## A\n### x\n', op: (m) => moveCard(m, 0, 0, 0, 0), expected: '## A\n### x\n' },
    { name: 'CRLF move keeps CRLF', text: crlf('## A\n### x\n## B\n### y\n'), op: (m) => moveCard(m, 0, 0, 1, 1), expected: crlf('## A\n## B\n### y\n\n### x\n') },
    { name: 'add column after one break', text: '## A\n', op: (m) => addColumn(m, 'B'), expected: '## A\n\n## B\n' },
    { name: 'add column to text without break', text: '## A', op: (m) => addColumn(m, 'B'), expected: '## A\n\n## B\n' },
    { name: 'add column to empty text', text: '', op: (m) => addColumn(m, ' B '), expected: '## B\n' },
    { name: 'move column to the end', text: '## A\nx\n\n## B\n', op: (m) => moveColumn(m, 0, 1), expected: '## B\n\n## A\nx\n' },
    { name: 'move column to the front', text: '## A\n\n## B\ny\n', op: (m) => moveColumn(m, 1, 0), expected: '## B\ny\n\n## A\n\n' },
    { name: 'move column in place', text: '## A\n## B\n', op: (m) => moveColumn(m, 1, 1), expected: '## A\n## B\n' },
    { name: 'delete an empty column', text: '## A\n\n## B\n', op: (m) => deleteColumn(m, 0), expected: '## B\n' },
    { name: 'a column with prose is kept', text: '## A\nnote\n## B\n', op: (m) => deleteColumn(m, 0), expected: '## A\nnote\n## B\n' },
    { name: 'toggle a subtask', text: '## A\n### x\n**Subtasks**:\n- [ ] s\n', op: (m) => toggleSubtask(m.columns[0]!.cards[0]!, 0), expected: '## A\n### x\n**Subtasks**:\n- [x] s\n' },
    { name: 'rename keeps the id', text: '## A\n### TASK-001 | old\n', op: (m) => renameCard(m.columns[0]!.cards[0]!, 'new'), expected: '## A\n### TASK-001 | new\n' },
  ];
  it.each(cases)('$name', ({ text, op, expected }) => expect(run(text, op)).toBe(expected));

  it('reports why a column cannot be deleted', () => {
    const m = parse_board('## A\n### c\n## B\nnote\n## C\n  \n');
    expect([0, 1, 2].map((i) => canDeleteColumn(m, i))).toEqual(['has-cards', 'has-text', 'ok']);
  });
});

describe('setting a card field', () => {
  const cases: { name: string; text: string; key: 'Priority' | 'Due' | 'Tags' | 'Assigned'; value: string | null; expected: string }[] = [
    { name: 'clearing the first of two segments keeps the other', text: '## A\n### x\n**Priority**: High | **Due**: 2026-01-02\n', key: 'Priority', value: null, expected: '## A\n### x\n**Due**: 2026-01-02\n' },
    { name: 'clearing the second segment', text: '## A\n### x\n**Priority**: High | **Due**: 2026-01-02\n', key: 'Due', value: null, expected: '## A\n### x\n**Priority**: High\n' },
    { name: 'clearing a lone segment drops its line', text: '## A\n### x\n**Due**: soon\nbody\n', key: 'Due', value: '', expected: '## A\n### x\nbody\n' },
    { name: 'replacing a shared value', text: '## A\n### x\n**Priority**: High | **Due**: 2026-01-02\n', key: 'Due', value: '2026-03-04', expected: '## A\n### x\n**Priority**: High | **Due**: 2026-03-04\n' },
    { name: 'a value right after the colon gets a space', text: '## A\n### x\n**Due**:\n', key: 'Due', value: '2026-03-04', expected: '## A\n### x\n**Due**: 2026-03-04\n' },
    { name: 'a new field goes before a leading meta line', text: '## A\n### x\n\n**Due**: d\n', key: 'Priority', value: 'Low', expected: '## A\n### x\n\n**Priority**: Low\n**Due**: d\n' },
    { name: 'a new field goes after the heading', text: '## A\n### x\nprose\n', key: 'Tags', value: '#a #b', expected: '## A\n### x\n**Tags**: #a #b\nprose\n' },
    { name: 'a heading on the last line without a break', text: '## A\n### x', key: 'Due', value: 'd', expected: '## A\n### x\n**Due**: d' },
    { name: 'CRLF field line', text: crlf('## A\n### x\nprose\n'), key: 'Due', value: 'a\nb', expected: crlf('## A\n### x\n**Due**: a b\nprose\n') },
  ];
  it.each(cases)('$name', ({ text, key, value, expected }) => expect(run(text, (m) => setField(m, m.columns[0]!.cards[0]!, key, value))).toBe(expected));
});

describe('checklist and description', () => {
  const items = [{ text: 'one', done: true }, { text: 'two\nlines', done: false }];
  it.each([
    { name: 'new checklist after the meta run', text: '## A\n### x\n**Due**: d\nprose\n', op: 'subtasks', expected: '## A\n### x\n**Due**: d\n**Subtasks**:\n- [x] one\n- [ ] two lines\nprose\n' },
    { name: 'replaced checklist', text: '## A\n### x\n**Subtasks**:\n- [ ] old\n', op: 'subtasks', expected: '## A\n### x\n**Subtasks**:\n- [x] one\n- [ ] two lines\n' },
    { name: 'emptied checklist', text: '## A\n### x\n**Subtasks**:\n- [ ] old\nprose\n', op: 'clear-subtasks', expected: '## A\n### x\nprose\n' },
    { name: 'description into an empty body', text: '## A\n### x\n### y\n', op: 'desc', expected: '## A\n### x\n\nnew text\n### y\n' },
    { name: 'description before the checklist', text: '## A\n### x\n**Subtasks**:\n- [ ] s\n', op: 'desc', expected: '## A\n### x\nnew text\n\n**Subtasks**:\n- [ ] s\n' },
    { name: 'description after meta lines', text: '## A\n### x\n**Due**: d\n', op: 'desc', expected: '## A\n### x\n**Due**: d\n\nnew text\n' },
    { name: 'description replaced', text: '## A\n### x\nold\nlines\n\n**Due**: d\n', op: 'desc', expected: '## A\n### x\nnew text\n\n**Due**: d\n' },
    { name: 'description removed', text: '## A\n### x\nold\n**Due**: d\n', op: 'clear-desc', expected: '## A\n### x\n**Due**: d\n' },
  ])('$name', ({ text, op, expected }) => {
    const out = run(text, (m) => {
      const c = m.columns[0]!.cards[0];
      if (op === 'subtasks') return setSubtasks(m, c!, items);
      if (op === 'clear-subtasks') return setSubtasks(m, c!, []);
      return setDescription(m, c!, op === 'desc' ? '  new text \n' : '');
    });
    expect(out).toBe(expected);
  });
});

describe('the card editor saves only what changed', () => {
  it('keeps a due value that is not a date when the date is left alone', () => {
    const text = '## A\n### x\n**Due**: tomorrow | **Priority**: Low\n';
    const m = parse_board(text);
    const draft = { ...draftOf(m.columns[0]!.cards[0]!), priority: 'High' as const };
    expect(draft.due).toBe('');
    expect(run(text, (mm) => saveCard(mm, 0, 0, draft))).toBe('## A\n### x\n**Due**: tomorrow | **Priority**: High\n');
  });

  it('writes every field as one splice over the card', () => {
    const text = '## A\n### TASK-002 | x\n\n### y\n';
    const m = parse_board(text);
    const draft = { title: 'renamed', due: '2026-02-03', priority: 'Medium' as const, assigned: ['ann'], tags: ['t'], subtasks: [{ text: 's', done: false }, { text: ' ', done: false }], description: 'about' };
    const splices = saveCard(m, 0, 0, draft);
    expect(splices).toHaveLength(1);
    const out = apply_splices(text, splices);
    const card = parse_board(out).columns[0]!.cards[0];
    expect(card).toMatchObject({ id: 'TASK-002', title: 'renamed', due: '2026-02-03', priority: 'Medium', assigned: ['ann'], tags: ['t'], description: 'about' });
    expect(card!.subtasks.map((s) => s.text)).toEqual(['s']);
    expect(parse_board(out).columns[0]!.cards[1]!.title).toBe('y');
    expect(saveCard(m, 0, 0, draftOf(m.columns[0]!.cards[0]!))).toEqual([]);
  });
});

describe('archiving', () => {
  it('moves to the archive column, or hands the card text to the host for archive.md', () => {
    const text = '## Doing\n### x\n---\n## Done\n### old\n';
    expect(run(text, (m) => { const a = archiveCard(m, 0, 0); return a.kind === 'column' ? a.splices : []; })).toBe('## Doing\n## Done\n### old\n\n### x\n');
    const fileBoard = '---\narchive: FILE\n---\n## Doing\n### x\nbody\n\n---\n';
    const a = archiveCard(parse_board(fileBoard), 0, 0);
    expect(a.kind === 'file' && a.cardText).toBe('### x\nbody');
    expect(archiveCard(parse_board('## Done\n### x\n'), 0, 0).kind).toBe('none');
  });
  it.each([
    { old: '', expected: '# Archive\n\n### x\n\nArchived: 2026-01-02\n' },
    { old: '# Archive\n\n### a\n\nArchived: 2026-01-01\n\n\n', expected: '# Archive\n\n### a\n\nArchived: 2026-01-01\n\n### x\n\nArchived: 2026-01-02\n' },
  ])('archive.md text after "$old"', ({ old, expected }) => expect(archiveText(old, '### x  \n', '2026-01-02')).toBe(expected));
});

describe('starting a board keeps the note', () => {
  it.each([
    { text: '', expected: '# Board\n\n## To Do\n\n## Doing\n\n## Done\n' },
    { text: '---\nkanban: true\n---\nSome prose.', expected: '---\nkanban: true\n---\nSome prose.\n\n# Board\n\n## To Do\n\n## Doing\n\n## Done\n' },
    { text: '# Plans\nprose\n', expected: '# Plans\nprose\n\n## To Do\n\n## Doing\n\n## Done\n' },
  ])('$text', ({ text, expected }) => expect(apply_splices(text, startBoard(text))).toBe(expected));
});

describe('views', () => {
  const m = parse_board([
    '## A', '### b card', '**Priority**: Low | **Due**: 2026-05-03 | **Tags**: #x', '### a card', '**Due**: tomorrow | **Assigned**: @zed',
    '### C card', '**Priority**: High | **Due**: 2026-05-01', 'secret words', '## B', '### d', '**Priority**: Medium',
  ].join('\n'));
  const cards = m.columns[0]!.cards;
  it.each([
    { key: 'due', expected: [2, 0, 1] },
    { key: 'priority', expected: [2, 0, 1] },
    { key: 'title', expected: [1, 0, 2] },
    { key: null, expected: [0, 1, 2] },
  ] as const)('sorting a column by $key', ({ key, expected }) => expect(sortedOrder(cards, key)).toEqual(expected));

  it.each([
    { f: { query: 'SECRET' }, expected: ['C card'] },
    { f: { query: 'zed' }, expected: ['a card'] },
    { f: { priority: 'Low' }, expected: ['b card'] },
    { f: { label: 'x' }, expected: ['b card'] },
    { f: { due: 'Overdue' }, expected: ['C card'] },
    { f: { due: 'Today' }, expected: ['b card'] },
    { f: { due: 'This Week' }, expected: ['b card'] },
  ] as const)('filter $f', ({ f, expected }) => {
    expect(cards.filter((c) => passes(c, { ...NO_FILTERS, ...f }, '2026-05-03')).map((c) => c.title)).toEqual(expected);
  });

  it.each([
    { key: 'Status', asc: true, expected: ['b card', 'a card', 'C card', 'd'] },
    { key: 'Due', asc: false, expected: ['b card', 'C card', 'a card', 'd'] },
    { key: 'Priority', asc: true, expected: ['C card', 'd', 'b card', 'a card'] },
    { key: 'Assignees', asc: true, expected: ['a card', 'b card', 'C card', 'd'] },
  ] as const)('list sorted by $key', ({ key, asc, expected }) => {
    expect(listRows(m, key, asc, () => true).map((r) => r.card.title)).toEqual(expected);
  });

  it('lays out month grids from Monday to Sunday', () => {
    const june2026 = monthGrid(2026, 5); // 1 June 2026 is a Monday
    expect(june2026[0]).toEqual({ date: '2026-06-01', day: 1, inMonth: true });
    expect(june2026.at(-1)?.date).toBe('2026-07-05');
    const feb2026 = monthGrid(2026, 1);
    expect(feb2026[0]!.date).toBe('2026-01-26');
    expect(feb2026.length % 7).toBe(0);
  });

  it('reads stored preferences defensively', () => {
    expect(readObject('[1]')).toEqual({});
    expect(readObject('{bad')).toEqual({});
    expect(readView('grid')).toBe('board');
    const archived = parse_board('---\narchived: Old\n---\n## Old\n## Done\n');
    expect(isCollapsed(archived, 'Old', {})).toBe(true);
    expect(isCollapsed(archived, 'Old', { Old: false })).toBe(false);
    expect(isCollapsed(parse_board('## Done\n'), 'Done', {})).toBe(false);
  });

  it('chooses avatar letters and colours by an unsigned hash', () => {
    expect(avatarOf('@ann').letter).toBe('A');
    expect(avatarOf('').letter).toBe('?');
    expect(avatarOf('a').colour).toBe('var(--color-success)'); // 97 % 5 = 2
    expect(avatarOf('zzzzzzzzzzzz').letter).toBe('Z'); // the hash wraps as an unsigned number
  });
});
