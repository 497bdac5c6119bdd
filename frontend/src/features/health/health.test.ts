import { beforeEach, describe, expect, it } from 'vitest';
import type { NotePair } from '../../base/model';
import {
  checkContradictions,
  clusterPairs,
  collectionName,
  contradictionCandidates,
  pathSetHash,
  bareQuote,
  readContradictionAnswer,
  scanHealth,
  suggestCollections,
  type HealthServices,
} from './health';
import { HEALTH_PREFS_KEY, readHealthPrefs, writeHealthPref } from './prefs';
import { affectedCountText, newTagProblem, notesToRename, renameTagEverywhere, renameTagInNote, tagRenameSummary } from './tagRename';

const pair = (pathA: string, pathB: string, score: number): NotePair => ({ pathA, pathB, score });

describe('clusters and their hashes', () => {
  it('joins pairs at or above the threshold, largest group first', () => {
    const pairs = [pair('D', 'E', 0.91), pair('B', 'C', 0.92), pair('A', 'B', 0.95), pair('E', 'F', 0.89)];
    expect(clusterPairs(pairs, 0.9)).toEqual([
      ['A', 'B', 'C'],
      ['D', 'E'],
    ]);
    expect(clusterPairs(pairs, 0.89)).toEqual([
      ['A', 'B', 'C'],
      ['D', 'E', 'F'],
    ]);
  });

  it('hashes the path set regardless of order, FNV-1a over UTF-16', () => {
    // FNV-1a 32 of "" is the offset basis; of "a" is e40c292c.
    expect(pathSetHash([])).toBe('811c9dc5');
    expect(pathSetHash(['a'])).toBe('e40c292c');
    expect(pathSetHash(['/n/b.md', '/n/a.md'])).toBe(pathSetHash(['/n/a.md', '/n/b.md']));
    expect(pathSetHash(['/n/é.md'])).toMatch(/^[0-9a-f]{8}$/);
  });
});

describe('suggested collections', () => {
  const chain = (names: string[], score = 0.8) => names.slice(1).map((n, i) => pair(names[i]!, n, score));
  const members = ['/n/a.md', '/n/b.md', '/n/c.md', '/n/d.md', '/n/e.md'];

  it('names a cluster after its most frequent tag', () => {
    const tags = new Map([
      ['/n/a.md', ['project/alpha']],
      ['/n/b.md', ['project/alpha', 'misc']],
      ['/n/c.md', ['project/alpha']],
      ['/n/d.md', ['misc']],
    ]);
    expect(collectionName(members, tags)).toBe('Project Alpha');
  });

  it.each([
    [['/x/Budget Review 2024.md', '/x/budget-review-q3.md', '/x/Travel Budget.md', '/x/review notes.md'], 'Budget Review'],
    [['/x/a.md', '/x/faq.md', '/x/b.md', '/x/c.md'], 'Collection'],
    [['C:\\x\\Weekly Planning.md', 'C:\\x\\planning.md'], 'Planning Weekly'],
  ])('names untagged %j "%s"', (paths, name) => {
    expect(collectionName(paths, new Map())).toBe(name);
  });

  it('offers clusters of 4 to 40 that were not dismissed or saved as a view', () => {
    const three = ['/t/1.md', '/t/2.md', '/t/3.md'];
    const big = Array.from({ length: 41 }, (_, i) => `/big/${String(i).padStart(2, '0')}.md`);
    const four = ['/f/1.md', '/f/2.md', '/f/3.md', '/f/4.md'];
    const five = members;
    const pairs = [...chain(three), ...chain(big), ...chain(four), ...chain(five)];
    const suggest = (dismissed: string[], views: string[][]) =>
      suggestCollections({ pairs, floor: 0.78, tagsByPath: new Map(), dismissedHashes: new Set(dismissed), existingViewPathSets: views }).map((s) => s.paths);
    expect(suggest([], [])).toEqual([five, four]);
    expect(suggest([pathSetHash(four)], [[...five].reverse()])).toEqual([]);
  });
});

describe('the health scan', () => {
  const notes = (prefix: string, n: number) => Array.from({ length: n }, (_, i) => ({ path: `${prefix}${i}.md`, name: `${prefix}${i}` }));
  const services = (over: Partial<HealthServices> = {}): HealthServices => ({
    noteCount: async () => 200,
    brokenLinks: async () => [
      { sourcePath: '/b0.md', target: 'x' },
      { sourcePath: '/b0.md', target: 'x' },
      { sourcePath: '/b1.md', target: 'y' },
      { sourcePath: '/b2.md', target: 'z' },
    ],
    orphans: async () => notes('/o', 10),
    stale: async () => [],
    stubs: async () => [{ path: '/o0.md', name: 'o0' }, { path: '/s.md', name: 's' }],
    unopened: async () => [],
    embeddingModelState: async () => 'absent',
    dismissedClusters: async () => [],
    views: async () => [],
    allTags: async () => [],
    allPairs: async () => [],
    titleFor: (p) => p.slice(1, -3).toUpperCase(),
    ...over,
  });

  beforeEach(() => localStorage.clear());

  it('counts each affected note once: 3 broken-link sources, 10 orphans, 2 stubs sharing one give 14 and 93%', async () => {
    const r = await scanHealth(services(), Date.UTC(2026, 2, 11));
    expect([r.affectedNotes, r.scorePercent, r.modelAbsent]).toEqual([14, 93, true]);
    expect(r.signals.brokenLinks).toEqual([
      { path: '/b0.md', title: 'B0', detail: 'links to "x"', key: '/b0.md|x' },
      { path: '/b1.md', title: 'B1', detail: 'links to "y"', key: '/b1.md|y' },
      { path: '/b2.md', title: 'B2', detail: 'links to "z"', key: '/b2.md|z' },
    ]);
  });

  const link = (sourcePath: string, target: string) => ({ sourcePath, target });
  it.each([
    {
      name: 'a repeated pair that is not next to its first copy is listed once, where it first appeared',
      links: [link('/b.md', 'x'), link('/a.md', 'y'), link('/b.md', 'x'), link('/b.md', 'w')],
      rows: [['/b.md', 'x'], ['/a.md', 'y'], ['/b.md', 'w']],
      affected: 13,
    },
    {
      name: 'repeats side by side, as the index sorts them, are listed once',
      links: [link('/a.md', 'x'), link('/a.md', 'x'), link('/a.md', 'y'), link('/b.md', 'y'), link('/b.md', 'y')],
      rows: [['/a.md', 'x'], ['/a.md', 'y'], ['/b.md', 'y']],
      affected: 13,
    },
    {
      name: 'a note seen again after others, once the order breaks, keeps every row so far',
      links: [link('/a.md', 'x'), link('/a.md', 'x'), link('/b.md', 'y'), link('/a.md', 'z'), link('/a.md', 'x')],
      rows: [['/a.md', 'x'], ['/b.md', 'y'], ['/a.md', 'z']],
      affected: 13,
    },
    {
      name: 'a note seen again later repeats nothing',
      links: [link('/a.md', 'x'), link('/b.md', 'y'), link('/a.md', 'x')],
      rows: [['/a.md', 'x'], ['/b.md', 'y']],
      affected: 13,
    },
    {
      name: 'a target seen again after a smaller one repeats nothing',
      links: [link('/a.md', 'y'), link('/a.md', 'x'), link('/a.md', 'y')],
      rows: [['/a.md', 'y'], ['/a.md', 'x']],
      affected: 12,
    },
    {
      name: 'the same target from two notes is two rows',
      links: [link('/a.md', 'x'), link('/b.md', 'x')],
      rows: [['/a.md', 'x'], ['/b.md', 'x']],
      affected: 13,
    },
    {
      name: 'a "|" in a path or target never makes two different links one',
      links: [link('/a|b.md', 'c'), link('/a', 'b.md|c')],
      rows: [['/a|b.md', 'c'], ['/a', 'b.md|c']],
      affected: 13,
    },
    {
      name: 'the same two links in sorted order stay two',
      links: [link('/a', 'b.md|c'), link('/a|b.md', 'c')],
      rows: [['/a', 'b.md|c'], ['/a|b.md', 'c']],
      affected: 13,
    },
    {
      name: 'a source that is also an orphan and a stub counts once',
      links: [link('/o0.md', 'x'), link('/o0.md', 'y')],
      rows: [['/o0.md', 'x'], ['/o0.md', 'y']],
      affected: 11,
    },
    { name: 'no broken links', links: [], rows: [] as string[][], affected: 11 },
  ])('broken links: $name', async ({ links, rows, affected }) => {
    const r = await scanHealth(services({ brokenLinks: async () => links }), Date.UTC(2026, 2, 11));
    expect(r.signals.brokenLinks).toEqual(
      rows.map(([path, target]) => ({ path, title: path!.slice(1, -3).toUpperCase(), detail: `links to "${target}"`, key: `${path}|${target}` })),
    );
    expect(r.affectedNotes).toBe(affected);
  });

  it('an empty library scores 100% with nothing to show', async () => {
    const none = async () => [];
    const r = await scanHealth(
      services({ noteCount: async () => 0, brokenLinks: none, orphans: none, stale: none, stubs: none, unopened: none }),
      Date.UTC(2026, 2, 11),
    );
    expect([r.totalNotes, r.affectedNotes, r.scorePercent]).toEqual([0, 0, 100]);
    expect(Object.values(r.signals).every((rows) => rows.length === 0)).toBe(true);
  });

  it('with the model, asks for pairs once at the lowest threshold and lists duplicate clusters', async () => {
    let floor = -1;
    const r = await scanHealth(
      services({
        noteCount: async () => 0,
        brokenLinks: async () => [],
        orphans: async () => [],
        stubs: async () => [],
        embeddingModelState: async () => 'installed',
        allPairs: async (f) => ((floor = f), [pair('/a.md', '/b.md', 0.95)]),
      }),
      Date.UTC(2026, 2, 11),
    );
    expect(floor).toBe(0.75);
    expect(r.signals.duplicates.map((d) => d.detail)).toEqual(['cluster of 2', 'cluster of 2']);
    expect(r.scorePercent).toBe(100);
  });

  it('passes the thresholds to the index', async () => {
    writeHealthPref('staleDays', 10);
    writeHealthPref('stubWords', 1);
    const now = Date.UTC(2026, 2, 11);
    const asked: number[] = [];
    await scanHealth(
      services({ stale: async (t) => (asked.push(t), []), stubs: async (n) => (asked.push(n), []), unopened: async (t) => (asked.push(t), []) }),
      now,
    );
    expect(asked).toEqual([now - 10 * 86_400_000, 5, now - 90 * 86_400_000]);
  });

  it('fails as a whole when one query fails', async () => {
    await expect(scanHealth(services({ orphans: () => Promise.reject(new Error('db locked')) }), 0)).rejects.toThrow('db locked');
  });
});

describe('threshold store', () => {
  beforeEach(() => localStorage.clear());
  it.each([
    ['{"dupCosine": 2, "staleDays": "x", "stubWords": 6}', { dupCosine: 0.99, staleDays: 180, stubWords: 6 }],
    ['not json', { dupCosine: 0.9, staleDays: 180, stubWords: 50 }],
    ['[1]', { dupCosine: 0.9, staleDays: 180, stubWords: 50 }],
  ])('%s', (stored, some) => {
    localStorage.setItem(HEALTH_PREFS_KEY, stored);
    expect(readHealthPrefs()).toMatchObject(some);
  });
});

describe('contradictions', () => {
  it('takes pairs from the floor up to the duplicate threshold, closest first', () => {
    const c = contradictionCandidates([pair('a', 'b', 0.74), pair('c', 'd', 0.8), pair('e', 'f', 0.9), pair('g', 'h', 0.85)], 0.75, 0.9);
    expect(c.map((p) => p.score)).toEqual([0.85, 0.8]);
  });

  it.each([
    ['NO CONTRADICTION', null],
    ['"a"\n"b"', null],
    ['  \n"Meet on Monday"\n\n "Meet on Tuesday" \nThe day differs.\nextra', { quoteA: 'Meet on Monday', quoteB: 'Meet on Tuesday', summary: 'The day differs.' }],
    ['We meet on Monday.\n“We meet on Tuesday.”\nThe day differs.', { quoteA: 'We meet on Monday.', quoteB: 'We meet on Tuesday.', summary: 'The day differs.' }],
  ])('answer %j', (answer, finding) => {
    expect(readContradictionAnswer(answer)).toEqual(finding);
  });

  // The screen puts each quote in one pair of marks; the model's own pair around the line goes.
  it.each([
    ['We meet on Monday.', 'We meet on Monday.'],
    ['"We meet on Monday."', 'We meet on Monday.'],
    ['“We meet on Monday.”', 'We meet on Monday.'],
    ['„Wir treffen uns am Montag.“', 'Wir treffen uns am Montag.'],
    ['«On se voit lundi.»', 'On se voit lundi.'],
    ['" We meet on Monday. "', 'We meet on Monday.'],
    ['“He said “Monday” twice.”', 'He said “Monday” twice.'],
    ['"He said \'Monday\' twice."', "He said 'Monday' twice."],
    ['“Monday” or “Tuesday”', '“Monday” or “Tuesday”'],
    ['"Monday" or "Tuesday"', '"Monday" or "Tuesday"'],
    ['He said "Monday"', 'He said "Monday"'],
    ['"Monday', '"Monday'],
    ['"Monday”', '"Monday”'],
    ['""', '""'],
    ['"', '"'],
  ])('quote %j shows as %j', (line, shown) => {
    expect(bareQuote(line)).toBe(shown);
  });

  it('asks the model per pair with the best passages, skipping pairs without, and stops on abort', async () => {
    const asked: string[] = [];
    const progress: string[] = [];
    const controller = new AbortController();
    const pairs = [pair('/a.md', '/b.md', 0.8), pair('/c.md', '/d.md', 0.8), pair('/e.md', '/f.md', 0.8)];
    const findings = await checkContradictions({
      pairs: pairs.slice(0, 2),
      signal: controller.signal,
      excerpts: async (a) => (a === '/a.md' ? { textA: 'A says Monday', textB: 'B says Tuesday' } : null),
      chat: async (system, user, maxTokens) => (asked.push(`${system.slice(0, 12)}|${user}|${maxTokens}`), 'q1\nq2\nconflict'),
      onProgress: (d, t) => progress.push(`${d}/${t}`),
    });
    expect(findings).toEqual([{ pathA: '/a.md', pathB: '/b.md', quoteA: 'q1', quoteB: 'q2', summary: 'conflict' }]);
    expect(asked).toEqual(['You are chec|Excerpt A:\nA says Monday\n\nExcerpt B:\nB says Tuesday|220']);
    expect(progress).toEqual(['1/2', '2/2']);

    const stopped = await checkContradictions({
      pairs,
      signal: controller.signal,
      excerpts: async () => ({ textA: 'a', textB: 'b' }),
      chat: async () => (controller.abort(), 'x\ny\nz'),
    });
    expect(stopped).toBeNull();
  });
});

describe('renaming a tag in a note', () => {
  it.each([
    {
      name: 'body tags with nested ones, code untouched',
      text: 'A #work and #Work/meetings, `#work` #workshop x#work\n```\n#work\n```\n',
      nested: true,
      out: 'A #job and #job/meetings, `#work` #workshop x#work\n```\n#work\n```\n',
    },
    { name: 'nested left alone when not asked', text: '#work #work/meetings', nested: false, out: '#job #work/meetings' },
    {
      name: 'inline list drops duplicates of the new name and keeps quotes',
      text: "---\ntags: [work, 'Work', job, \"work/x\"] # keep\n---\nbody",
      nested: true,
      out: "---\ntags: [job, \"job/x\"] # keep\n---\nbody",
    },
    {
      name: 'block list with CRLF keeps its line endings',
      text: '---\r\ntitle: t\r\ntags:\r\n  - work\r\n  - "home"\r\n  - job\r\n---\r\nbody #work\r\n',
      nested: false,
      out: '---\r\ntitle: t\r\ntags:\r\n  - job\r\n  - home\r\n---\r\nbody #job\r\n',
    },
    { name: 'no match changes nothing', text: '---\ntags: [home]\n---\n#homework', nested: true, out: '---\ntags: [home]\n---\n#homework' },
  ])('$name', ({ text, nested, out }) => {
    const r = renameTagInNote(text, 'work', 'job', nested);
    expect(r.content).toBe(out);
    expect(r.changed).toBe(out !== text);
  });

  it('does nothing for an empty or same-case name', () => {
    expect(renameTagInNote('#work', 'work', 'WORK', false).changed).toBe(false);
    expect(renameTagInNote('#work', '', 'x', false).changed).toBe(false);
  });
});

describe('renaming a tag everywhere', () => {
  it('edits notes one by one, counts changes and goes on after a failure', async () => {
    const edited: string[] = [];
    const r = await renameTagEverywhere('work', 'job', { nested: true }, {
      affectedPaths: async () => ['/a.md', '/b.md', '/c.md'],
      editNote: async (path, rewrite) => {
        if (path === '/b.md') throw new Error('CONFLICT_ON_DISK: changed');
        edited.push(rewrite('#work'));
        return path === '/a.md' ? 'changed' : 'unchanged';
      },
    });
    expect(r).toEqual({ scanned: 3, changed: 1, failed: [{ path: '/b.md', error: 'CONFLICT_ON_DISK: changed' }] });
    expect(edited).toEqual(['#job', '#job']);
  });

  it('still renames a counted note the index misses while it re-indexes an edit made just before', async () => {
    // The dialog counted two notes; /b.md was edited a moment ago and the index has not taken it back in yet.
    const disk = new Map([
      ['/a.md', '#work here'],
      ['/b.md', 'edited, still #work'],
    ]);
    const r = await renameTagEverywhere('work', 'job', { nested: true }, {
      affectedPaths: () => notesToRename(['/a.md', '/b.md'], ['/a.md']),
      editNote: async (path, rewrite) => {
        const next = rewrite(disk.get(path)!);
        const changed = next !== disk.get(path);
        disk.set(path, next);
        return changed ? 'changed' : 'unchanged';
      },
    });
    expect(r.changed).toBe(2);
    expect([...disk.values()]).toEqual(['#job here', 'edited, still #job']);
  });

  it.each([
    [['/a.md'], ['/a.md', '/n.md'], ['/a.md', '/n.md']],
    [['/a.md', '/b.md'], [], ['/a.md', '/b.md']],
    [[], [], []],
  ])('visits the counted notes and the fresh ones once each: %o + %o', (counted, fresh, visited) => {
    expect(notesToRename(counted, fresh)).toEqual(visited);
  });

  it.each([
    [{ changed: 3, openNotes: 0, failed: 0 }, 'Renamed #work to #job in 3 notes.'],
    [{ changed: 1, openNotes: 1, failed: 0 }, 'Renamed #work to #job in 1 open note.\nOpen notes were edited in place; save them to keep the change.'],
    [
      { changed: 4, openNotes: 1, failed: 2 },
      'Renamed #work to #job in 3 files, 1 open note.\nOpen notes were edited in place; save them to keep the change.\n2 notes could not be updated (open or changed on disk).',
    ],
    [{ changed: 1, openNotes: 0, failed: 1 }, 'Renamed #work to #job in 1 note.\n1 note could not be updated (open or changed on disk).'],
  ])('summary %o', (counts, text) => {
    expect(tagRenameSummary({ oldTag: 'work', newTag: 'job', ...counts })).toBe(text);
  });

  it.each([
    ['2024', 'Use letters, digits, - _ / only, starting with a letter.'],
    ['a b', 'Use letters, digits, - _ / only, starting with a letter.'],
    [' WORK ', 'Enter a different tag name.'],
    ['job/x-1_2', null],
  ])('new name %j', (name, problem) => {
    expect(newTagProblem(name, 'work')).toBe(problem);
  });

  it.each([
    [0, 'No notes use this tag.'],
    [1, '1 note use this tag.'],
    [5, '5 notes use this tag.'],
  ])('%i affected', (n, text) => {
    expect(affectedCountText(n)).toBe(text);
  });
});
