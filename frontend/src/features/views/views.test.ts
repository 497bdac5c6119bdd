import { describe, expect, it } from 'vitest';
import type { Property } from '../../state/knowledge/properties';
import {
  applyContextVariables,
  buildQuerySpecs,
  filterTreeText,
  newViewDefinition,
  parseViewBlock,
  parseViewDefinition,
  type FilterNode,
  type ViewDefinition,
} from './definition';
import { cellText, groupRows, parentFolders, summarizeColumn, type ViewRow } from './rows';
import { ALL_READS_FAILED_WARNING, ViewRunner } from './runner';

const stored = (over: Record<string, unknown>) => JSON.stringify({ version: 1, ...over });

describe('reading a stored view', () => {
  it('normalises every field it cannot use', () => {
    const def = parseViewDefinition(
      stored({
        name: '  ',
        type: 'grid',
        sort: { key: '' },
        limit: 0,
        match: 'some',
        columns: ['title', 'status', 'status', ' ', 'mtime', 4, 'score'],
        formulas: { score: 'x*2' },
        columnWidths: { status: 12, a: 900.4, b: Infinity, c: 'x' },
        summaries: { status: 'avg', ' ': 'count', x: 'bogus' },
        group: ' ',
        filters: [{ kind: 'tag', tag: 'a' }, { kind: 'tag' }, { kind: 'property', key: 'k', op: 'like' }, { kind: 'noteList', paths: ['a', 1] }],
      }),
    );
    expect(def).toEqual({
      version: 1,
      name: 'Untitled View',
      type: 'table',
      filters: [{ kind: 'tag', tag: 'a' }],
      match: 'all',
      sort: { key: 'title', direction: 'asc' },
      columns: ['status'],
      columnWidths: { status: 60, a: 800 },
      summaries: { status: 'avg' },
    });
  });

  it.each([
    { limit: 2.9, out: 2 },
    { limit: 1e9, out: 100000 },
    { limit: -1, out: undefined },
    { limit: '5', out: undefined },
  ])('limit $limit reads as $out', ({ limit, out }) => {
    expect(parseViewDefinition(stored({ limit })).limit).toBe(out);
  });

  it('keeps a readable tree and drops what is not', () => {
    let deep: unknown = { leaf: { kind: 'tag', tag: 'deep' } };
    for (let i = 0; i < 20; i++) deep = { op: 'and', children: [deep] };
    const def = parseViewDefinition(
      stored({ filterTree: { op: 'or', children: [{ leaf: { kind: 'tag', tag: 'a' } }, { leaf: { kind: 'x' } }, { op: 'not' }, 7, deep] } }),
    );
    const tree = def.filterTree as { op: string; children: FilterNode[] };
    expect(tree.children.slice(0, 2)).toEqual([{ leaf: { kind: 'tag', tag: 'a' } }, { op: 'not', children: [] }]);
    // The over-deep leaf is cut; its groups stay until the cut.
    expect(JSON.stringify(tree.children[2])).not.toContain('deep');
    expect(parseViewDefinition(stored({ filterTree: 'x' })).filterTree).toBeUndefined();
  });

  it.each([
    { text: 'nope', message: 'This view could not be opened: its saved data is not valid.' },
    { text: '[1]', message: 'This view could not be opened: its saved data is not valid.' },
    { text: '{"version":2}', message: 'This view was saved in a format this version of Vellumly does not understand (version 2). It may have been created by a newer version of the app.' },
    { text: '{}', message: 'This view was saved in a format this version of Vellumly does not understand (version unknown). It may have been created by a newer version of the app.' },
  ])('refuses $text', ({ text, message }) => {
    expect(() => parseViewDefinition(text)).toThrow(message);
  });
});

describe('view blocks', () => {
  it.each([
    { text: '{nope', out: { kind: 'error', message: 'This view block is not valid JSON.' } },
    { text: '[]', out: { kind: 'error', message: 'This view block must contain a JSON object.' } },
    { text: '"x"', out: { kind: 'error', message: 'This view block must contain a JSON object.' } },
    { text: '{"view": "  "}', out: { kind: 'error', message: 'The "view" reference must name a saved view.' } },
    { text: '{"view": 3}', out: { kind: 'error', message: 'The "view" reference must name a saved view.' } },
    { text: '{"view": "Reading List"}', out: { kind: 'ref', name: 'Reading List' } },
    { text: '{"view": "x", "version": 1}', out: { kind: 'def', def: { ...newViewDefinition('Untitled View', 'table') } } },
    { text: '{"version": 3}', out: { kind: 'error', message: expect.stringContaining('(version 3)') } },
  ])('$text', ({ text, out }) => {
    expect(parseViewBlock(text)).toEqual(out);
  });
});

describe('query specs', () => {
  const base = newViewDefinition('v', 'table');
  const specs = (over: Partial<ViewDefinition>) => JSON.parse(buildQuerySpecs({ ...base, ...over }).filtersJson);

  it.each([
    {
      name: 'a tree of one blank tag sends nothing and keeps the simple filters back',
      over: { filters: [{ kind: 'tag' as const, tag: 'x' }], filterTree: { op: 'and' as const, children: [{ leaf: { kind: 'tag' as const, tag: ' ' } }] } },
      sent: { filters: [], match: 'all' },
    },
    {
      name: 'an "is" without a value is not sent; "is empty" is',
      over: {
        filters: [
          { kind: 'property' as const, key: 'status', op: 'eq' as const, value: '' },
          { kind: 'property' as const, key: 'status', op: 'isEmpty' as const },
          { kind: 'noteList' as const, paths: [] },
          { kind: 'path' as const, prefix: 'daily' },
        ],
        match: 'any' as const,
        limit: 10,
      },
      sent: { filters: [{ kind: 'property', key: 'status', op: 'isEmpty' }, { kind: 'path', prefix: 'daily' }], match: 'any', limit: 10 },
    },
    {
      name: 'a tree is pruned of empty groups',
      over: {
        filterTree: {
          op: 'or' as const,
          children: [{ op: 'and' as const, children: [{ leaf: { kind: 'tag' as const, tag: '' } }] }, { leaf: { kind: 'tag' as const, tag: 'a' } }],
        },
      },
      sent: { filters: [], match: 'all', filterTree: { op: 'or', children: [{ leaf: { kind: 'tag', tag: 'a' } }] } },
    },
  ])('$name', ({ over, sent }) => {
    expect(specs(over)).toEqual(sent);
  });

  it('sends the sort as written', () => {
    expect(buildQuerySpecs({ ...base, sort: { key: 'due', direction: 'desc' } }).sortJson).toBe('{"key":"due","direction":"desc"}');
  });
});

describe('filter tree as text', () => {
  const tag = (t: string): FilterNode => ({ leaf: { kind: 'tag', tag: t } });
  it.each([
    { tree: undefined, text: 'No conditions yet.' },
    { tree: { op: 'and', children: [] }, text: 'No conditions yet.' },
    {
      tree: {
        op: 'and',
        children: [
          tag('work'),
          { op: 'or', children: [{ leaf: { kind: 'path', prefix: '' } }, { leaf: { kind: 'property', key: 'status', op: 'isEmpty' } }] },
          { op: 'not', children: [{ leaf: { kind: 'property', key: 'p', op: 'gt', value: '3' } }, { leaf: { kind: 'noteList', paths: ['a'] } }] },
          { op: 'or', children: [] },
        ],
      },
      text: 'tag: work AND (path: ... OR status is empty) AND NOT (p greater than 3 AND 1 note)',
    },
    { tree: { op: 'or', children: [{ leaf: { kind: 'noteList', paths: ['a', 'b'] } }, { leaf: { kind: 'property', key: '', op: 'neq' } }] }, text: '2 notes OR ... is not ...' },
  ])('$text', ({ tree, text }) => {
    expect(filterTreeText(tree as FilterNode | undefined)).toBe(text);
  });
});

const row = (path: string, properties: Property[], mtime = 0): ViewRow => ({ path, title: path, mtime, properties });

describe('column summaries', () => {
  const rows = [
    row('a', [
      { key: 'n', type: 'number', value: 1 },
      { key: 'done', type: 'checkbox', value: true },
      { key: 'tags', type: 'list', value: ['x', 'y'] },
      { key: 'when', type: 'date', value: '2026-03-01' },
    ]),
    row('b', [
      { key: 'n', type: 'text', value: ' 2 ' },
      { key: 'done', type: 'checkbox', value: false },
      { key: 'tags', type: 'list', value: ['y'] },
      { key: 'when', type: 'date', value: '2026-03-11' },
    ]),
    row('c', [{ key: 'n', type: 'text', value: 'x' }, { key: 'done', type: 'checkbox', value: false }, { key: 'tags', type: 'list', value: [] }]),
    row('d', [{ key: 'n', type: 'number', value: 4 }, { key: 'done', type: 'checkbox', value: false }]),
  ];
  it.each([
    ['n', 'avg', '2.33'],
    ['n', 'sum', '7'],
    ['n', 'median', '2'],
    ['n', 'range', '3'],
    ['n', 'filled', '4'],
    ['done', 'percentChecked', '25%'],
    ['done', 'unchecked', '3'],
    ['tags', 'unique', '2'],
    ['tags', 'empty', '2'],
    ['tags', 'percentFilled', '50%'],
    ['when', 'earliest', '2026-03-01'],
    ['when', 'rangeDays', '10'],
    ['missing', 'earliest', ''],
    ['missing', 'avg', ''],
    ['title', 'unique', '4'],
    ['count', 'count', '4'],
  ] as const)('%s %s = %s', (key, kind, out) => {
    expect(summarizeColumn(rows, key, kind)).toBe(out);
  });

  it('averages 1, 2 and "x" to 1.5 and gives 0% over no rows', () => {
    const three = [row('a', [{ key: 'n', type: 'number', value: 1 }]), row('b', [{ key: 'n', type: 'number', value: 2 }]), row('c', [{ key: 'n', type: 'text', value: 'x' }])];
    expect(summarizeColumn(three, 'n', 'avg')).toBe('1.5');
    expect(summarizeColumn([], 'n', 'percentFilled')).toBe('0%');
  });
});

describe('grouping and cells', () => {
  it('puts list items under each, missing values last', () => {
    const rows = [
      row('1', [{ key: 'topics', type: 'list', value: ['b', 'a'] }]),
      row('2', []),
      row('3', [{ key: 'topics', type: 'list', value: ['a', 'a'] }]),
      row('4', [{ key: 'topics', type: 'text', value: '' }]),
      row('5', [{ key: 'topics', type: 'checkbox', value: true }]),
    ];
    expect(groupRows(rows, 'topics')!.map((g) => [g.heading, g.rows.map((r) => r.path)])).toEqual([
      ['✓', ['5']],
      ['a', ['1', '3']],
      ['b', ['1']],
      ['(No topics)', ['2', '4']],
    ]);
    expect(groupRows(rows, undefined)).toBeNull();
  });

  it.each([
    [{ key: 'k', type: 'checkbox', value: false }, ''],
    [{ key: 'k', type: 'list', value: ['a', 'b'] }, 'a, b'],
    [{ key: 'k', type: 'number', value: 2.5 }, '2.5'],
  ] as const)('%o reads "%s"', (p, text) => {
    expect(cellText(row('x', [p as Property]), 'k')).toBe(text);
  });

  it.each([
    ['/n/a.md', '/n', ''],
    ['/n/Projects/a.md', '/n', 'Projects'],
    ['/n/a/b/c/d.md', '/n', '…/b/c'],
  ])('%s shows folders "%s"', (path, root, out) => {
    expect(parentFolders(path, root)).toBe(out);
  });
});

describe('context variables', () => {
  const def = (filters: ViewDefinition['filters']): ViewDefinition => ({ ...newViewDefinition('v', 'table'), filters });
  it('fills the host note into filters that name it', async () => {
    let asked = 0;
    const backlinks = async () => (asked++, ['/n/x.md', '/n/y.md']);
    const out = await applyContextVariables(
      def([
        { kind: 'path', prefix: 'this.file.folder' },
        { kind: 'tag', tag: 'this.file.name' },
        { kind: 'noteList', paths: ['this.file.inlinks', 'this.file.path', 'this.file.other'] },
        { kind: 'noteList', paths: ['this.file.inlinks'] },
      ]),
      '/n/Projects/Alpha.md',
      backlinks,
    );
    expect(out.filters).toEqual([
      { kind: 'path', prefix: '/n/Projects' },
      { kind: 'tag', tag: 'Alpha' },
      { kind: 'noteList', paths: ['/n/x.md', '/n/y.md', '/n/Projects/Alpha.md', 'this.file.other'] },
      { kind: 'noteList', paths: ['/n/x.md', '/n/y.md'] },
    ]);
    expect(asked).toBe(1);
  });

  it('leaves a definition without variables alone and survives a failing backlink lookup', async () => {
    const plain = def([{ kind: 'tag', tag: 'a' }]);
    expect(await applyContextVariables(plain, '/n/a.md', async () => [])).toBe(plain);
    const tree: ViewDefinition = { ...def([]), filterTree: { op: 'and', children: [{ leaf: { kind: 'noteList', paths: ['this.file.inlinks'] } }] } };
    const out = await applyContextVariables(tree, '/n/a.md', () => Promise.reject(new Error('x')));
    expect(out.filterTree).toEqual({ op: 'and', children: [{ leaf: { kind: 'noteList', paths: [] } }] });
  });
});

describe('running a view', () => {
  const notes = [
    { path: '/a.md', title: 'a', mtime: 1 },
    { path: '/b.md', title: 'b', mtime: 1 },
  ];
  it('re-reads only notes whose modification time changed', async () => {
    const reads: string[] = [];
    let mtimeB = 1;
    const runner = new ViewRunner({
      queryNotes: async () => notes.map((n) => (n.path === '/b.md' ? { ...n, mtime: mtimeB } : n)),
      readNote: async (p) => (reads.push(p), `---\nk: ${p}\n---\n`),
      parse: (t) => [{ key: 'k', type: 'text', value: t.split('\n')[1]!.slice(3) }],
    });
    const def = newViewDefinition('v', 'table');
    const first = await runner.run(def, true);
    expect(first.rowProps.get('/b.md')).toEqual([{ key: 'k', type: 'text', value: '/b.md' }]);
    mtimeB = 2;
    await runner.run(def, true);
    expect(reads).toEqual(['/a.md', '/b.md', '/b.md']);
  });

  it('warns only when every read failed, and marks an older run superseded', async () => {
    let release: () => void = () => {};
    const gate = new Promise<void>((r) => (release = r));
    let calls = 0;
    const runner = new ViewRunner({
      queryNotes: async () => (++calls === 1 ? (await gate, notes) : notes),
      readNote: async () => Promise.reject(new Error('gone')),
      parse: () => [],
    });
    const def = newViewDefinition('v', 'table');
    const older = runner.run(def, true);
    const newer = await runner.run(def, true);
    release();
    expect(newer.warning).toBe(ALL_READS_FAILED_WARNING);
    expect((await older).superseded).toBe(true);
  });
});
