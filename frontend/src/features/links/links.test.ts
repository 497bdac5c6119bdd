import { describe, expect, it } from 'vitest';
import { parseSearchQuery, searchNotes, type SearchServices } from '../../state/knowledge/noteSearch';
import { findUnlinkedMentions, linkFirstMention, type MentionServices } from './mentions';
import { revisitLabel, revisitRows, splitRelated } from './related';

describe('search query terms', () => {
  it.each([
    { input: 'tag:work tag:"deep focus" path:daily standup', q: { tags: ['work', 'deep focus'], paths: ['daily'], text: 'standup' } },
    { input: '  TAG:Work   meeting   notes ', q: { tags: ['Work'], paths: [], text: 'meeting notes' } },
    { input: 'tag: alpha', q: { tags: [], paths: [], text: 'alpha' } },
    { input: 'Path:"My Notes/2026" x', q: { tags: [], paths: ['My Notes/2026'], text: 'x' } },
  ])('$input', ({ input, q }) => {
    expect(parseSearchQuery(input)).toEqual(q);
  });
});

describe('merging search results', () => {
  const note = (path: string) => ({ path, name: path.slice(1, -3) });
  const services = (over: Partial<SearchServices> = {}): SearchServices => ({
    textSearch: async () => [
      { path: '/b.md', name: 'b', fuzzy: true },
      { path: '/a.md', name: 'a', fuzzy: false },
      { path: '/work/c.md', name: 'c', fuzzy: false },
    ],
    notesWithTag: async (tag) => (tag === 'work' ? [note('/a.md'), note('/work/c.md'), note('/d.md')] : [note('/d.md'), note('/a.md')]),
    listNotes: async () => [note('/a.md'), note('/b.md'), note('/work/c.md'), note('/d.md')],
    semanticSearch: async () => [{ path: '/a.md', name: 'a' }, { path: '/e.md', name: 'e', quote: 'q', startOffset: 1, endOffset: 5 }],
    ...over,
  });
  const run = async (input: string, over?: Partial<SearchServices>) =>
    (await searchNotes(parseSearchQuery(input), services(over))).map((r) => `${r.path}:${r.kind}`);

  it.each([
    { input: '', results: [] },
    { input: 'plan', results: ['/a.md:exact', '/work/c.md:exact', '/b.md:fuzzy', '/e.md:related'] },
    { input: 'tag:work', results: ['/a.md:exact', '/work/c.md:exact', '/d.md:exact'] },
    { input: 'tag:work tag:home', results: ['/a.md:exact', '/d.md:exact'] },
    { input: 'tag:work plan', results: ['/a.md:exact', '/work/c.md:exact'] },
    { input: 'path:WORK', results: ['/work/c.md:exact'] },
    { input: 'path:work plan', results: ['/work/c.md:exact'] },
  ])('$input', async ({ input, results }) => {
    expect(await run(input)).toEqual(results);
  });

  it('without the embedding model, or when it fails, there are no related results', async () => {
    expect(await run('plan', { semanticSearch: null })).toEqual(['/a.md:exact', '/work/c.md:exact', '/b.md:fuzzy']);
    expect(await run('plan', { semanticSearch: async () => Promise.reject(new Error('model')) })).toEqual([
      '/a.md:exact',
      '/work/c.md:exact',
      '/b.md:fuzzy',
    ]);
  });
});

describe('linking the first mention', () => {
  it.each([
    { name: 'exact case', text: 'See Alpha here.', out: 'See [[Alpha]] here.' },
    { name: 'other case keeps the words shown', text: 'see ALPHA, and Alpha', out: 'see [[Alpha|ALPHA]], and Alpha' },
    { name: 'headings, code and links are skipped', text: '# Alpha\n`Alpha` [[Alpha]] [x](Alpha.md)\nnow alpha', out: '# Alpha\n`Alpha` [[Alpha]] [x](Alpha.md)\nnow [[Alpha|alpha]]' },
    { name: 'front matter is skipped', text: '---\ntitle: Alpha\n---\nAlpha', out: '---\ntitle: Alpha\n---\n[[Alpha]]' },
    { name: 'fenced code is skipped', text: '```\nAlpha\n```\n  ## Alpha\nAlpha.', out: '```\nAlpha\n```\n  ## Alpha\n[[Alpha]].' },
    { name: 'a longer word is not a mention', text: 'Alphabet and Alpha_x and xAlpha', out: null },
    { name: 'regular-expression characters in the title', text: 'C++ (draft) rocks', out: '[[C++ (draft]]) rocks', title: 'C++ (draft' },
  ])('$name', ({ text, out, title }) => {
    expect(linkFirstMention(text, title ?? 'Alpha')).toBe(out);
  });

  it('a blank title links nothing', () => {
    expect(linkFirstMention('  x  ', ' ')).toBeNull();
  });
});

describe('unlinked mentions', () => {
  const notes: Record<string, string> = {
    '/n/Alpha.md': 'Alpha itself',
    '/n/linked.md': 'About Alpha, see [Alpha](Alpha.md).',
    '/n/wiki.md': 'Alpha again [[alpha]]',
    '/n/plain.md': 'we talked about ALPHA today',
    '/n/code.md': '`Alpha` only',
    '/m/other.md': 'Alpha from the second root',
    '/n/broken.md': 'Alpha',
  };
  const services: MentionServices = {
    searchWorkspace: async (root) =>
      Object.keys(notes)
        .filter((p) => p.startsWith(root + '/'))
        .map((path) => ({ path, fuzzy: false }))
        .concat([{ path: root + '/fuzzy.md', fuzzy: true }]),
    listHashes: async (root) => Object.keys(notes).filter((p) => p.startsWith(root + '/')).map((path) => ({ path })),
    readFile: async (p) => {
      if (p === '/n/broken.md') throw new Error('unreadable');
      return notes[p] ?? '';
    },
  };

  it('lists notes naming the title that do not link to it, across roots', async () => {
    const r = await findUnlinkedMentions({ roots: ['/n', '/m'], openPath: '/n/Alpha.md', openTitle: 'Alpha', query: 'Alpha' }, services);
    expect(r.rows.map((x) => x.path)).toEqual(['/n/plain.md', '/m/other.md']);
    expect(r.totalCandidates).toBe(7);
  });

  it('reads only the first hits up to the cap', async () => {
    const r = await findUnlinkedMentions({ roots: ['/n', '/m'], openPath: '/n/Alpha.md', openTitle: 'Alpha', query: 'Alpha', cap: 3 }, services);
    expect(r.rows.map((x) => x.path)).toEqual([]);
    expect(r.totalCandidates).toBe(7);
  });
});

describe('related notes and revisiting', () => {
  it('splits strong from related, drops those under the floor, keeps five', () => {
    const scores = [0.71, 0.93, 0.69, 0.8, 0.86, 0.72];
    const r = splitRelated(scores.map((score, i) => ({ path: `/${i}.md`, score })));
    expect([r.strong.map((n) => n.score), r.related.map((n) => n.score)]).toEqual([
      [0.93, 0.86],
      [0.8, 0.72, 0.71],
    ]);
  });

  const DAY = 86_400_000;
  const NOW = Date.UTC(2026, 2, 11);
  it.each([
    [400, 'not opened in over a year'],
    [365, 'not opened in over a year'],
    [75, 'not opened in 3 months'],
    [60, 'not opened in 2 months'],
    [10, 'not opened in 1 week'],
    [2, 'not opened in 1 week'],
    [25, 'not opened in 4 weeks'],
  ])('%i days ago reads "%s"', (days, label) => {
    expect(revisitLabel(NOW - days * DAY - 1000, NOW)).toBe(label);
  });

  it('keeps the similar notes that are resurface candidates, best first, without the open note', () => {
    const rows = revisitRows(
      [
        { path: '/a.md', score: 0.75 },
        { path: '/open.md', score: 0.99 },
        { path: '/b.md', score: 0.9 },
        { path: '/c.md', score: 0.8 },
      ],
      [
        { path: '/a.md', name: 'A', openedAt: NOW - 100 * DAY },
        { path: '/b.md', name: 'B', openedAt: NOW - 400 * DAY },
        { path: '/open.md', name: 'Open', openedAt: 0 },
      ],
      '/open.md',
      NOW,
    );
    expect(rows.map((r) => [r.name, r.label])).toEqual([
      ['B', 'not opened in over a year'],
      ['A', 'not opened in 3 months'],
    ]);
  });
});
