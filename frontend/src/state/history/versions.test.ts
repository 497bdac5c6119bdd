// @vitest-environment node
import Database from 'better-sqlite3';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { DIFF_CELL_LIMIT } from '../buffers/merge';
import {
  VERSION_KEEP_LIMIT,
  VERSION_SQL,
  absoluteTime,
  listVersions,
  loadVersion,
  moveVersions,
  purgeVersions,
  relativeTime,
  snapshotOnOpen,
  snapshotOnSave,
  versionClock,
  versionDiff,
  type VersionDb,
} from './versions';

// The table as the back end's migration creates it, in a real SQLite database.
const SCHEMA = `
CREATE TABLE doc_versions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  path TEXT NOT NULL,
  content TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE INDEX idx_doc_versions_path ON doc_versions(path, created_at);`;

// $1, $2, ... bound by position, as the SQL connection binds them; every statement is logged.
function connect(sqlite: Database.Database, log: string[]): VersionDb {
  const bind = (values: unknown[]) => Object.fromEntries(values.map((v, i) => [String(i + 1), v]));
  return {
    async select<T>(query: string, values: unknown[] = []) {
      log.push(query);
      return sqlite.prepare(query).all(bind(values)) as T[];
    },
    async execute(query: string, values: unknown[] = []) {
      log.push(query);
      return sqlite.prepare(query).run(bind(values));
    },
  };
}

let sqlite: Database.Database;
let log: string[];
let db: VersionDb;
let clock: number;
const tick = () => ++clock;

beforeEach(() => {
  sqlite = new Database(':memory:');
  sqlite.exec(SCHEMA);
  log = [];
  db = connect(sqlite, log);
  clock = 1_000;
});
afterEach(() => sqlite.close());

const texts = (path: string) =>
  (sqlite.prepare('SELECT content FROM doc_versions WHERE path = ? ORDER BY created_at').all(path) as { content: string }[]).map((r) => r.content);
const paths = () => (sqlite.prepare('SELECT path FROM doc_versions ORDER BY path').all() as { path: string }[]).map((r) => r.path);
function seed(...entries: string[]) {
  for (const path of entries) sqlite.prepare('INSERT INTO doc_versions (path, content, created_at) VALUES (?, ?, ?)').run(path, `text of ${path}`, tick());
}

describe('snapshots', () => {
  type Step = ['open' | 'save', string];
  it.each<[string, Step[], string[]]>([
    ['the same text saved twice is kept once', [['save', 'a'], ['save', 'a']], ['a']],
    ['a save equal to an older, not the latest, snapshot is kept again', [['save', 'a'], ['save', 'b'], ['save', 'a']], ['a', 'b', 'a']],
    ['an open equal to any stored snapshot adds nothing', [['save', 'a'], ['save', 'b'], ['open', 'a']], ['a', 'b']],
    ['an open of a changed note adds one', [['save', 'a'], ['open', 'c']], ['a', 'c']],
    ['a first open adds one', [['open', 'a']], ['a']],
    ['blank and white-space texts are never kept', [['save', ''], ['save', ' \n\t '], ['open', '\n\n']], []],
    ['texts are compared exactly, white space included', [['save', 'a'], ['save', 'a\n'], ['open', ' a']], ['a', 'a\n', ' a']],
  ])('%s', async (_name, steps, expected) => {
    for (const [kind, text] of steps) await (kind === 'open' ? snapshotOnOpen : snapshotOnSave)(db, '/n/x.md', text, tick);
    expect(texts('/n/x.md')).toEqual(expected);
  });

  it('the 51st snapshot removes the oldest of its path only', async () => {
    await snapshotOnSave(db, '/n/other.md', 'other', tick);
    for (let i = 1; i <= VERSION_KEEP_LIMIT + 1; i++) await snapshotOnSave(db, '/n/x.md', `v${i}`, tick);
    const kept = texts('/n/x.md');
    expect(kept).toHaveLength(VERSION_KEEP_LIMIT);
    expect(kept[0]).toBe('v2');
    expect(kept.at(-1)).toBe(`v${VERSION_KEEP_LIMIT + 1}`);
    expect(texts('/n/other.md')).toEqual(['other']);
  });

  it('runs the statements exactly as written, binding every value', async () => {
    await snapshotOnOpen(db, "/n/it's; DROP TABLE doc_versions.md", 'x', tick);
    expect(log).toEqual([VERSION_SQL.identicalExists, VERSION_SQL.latest, VERSION_SQL.add, VERSION_SQL.prune]);
    expect(VERSION_SQL.prune).toBe(
      'DELETE FROM doc_versions WHERE path = $1 AND id NOT IN (\nSELECT id FROM doc_versions WHERE path = $1 ORDER BY created_at DESC LIMIT $2\n)',
    );
    expect(VERSION_SQL.renameFolder.split('\n').at(-1)).toBe("AND substr(path, $2, 1) IN ('/', '\\')");
    expect(paths()).toEqual(["/n/it's; DROP TABLE doc_versions.md"]);
  });

  it('lists newest first and loads one version', async () => {
    await snapshotOnSave(db, '/n/x.md', 'first', tick);
    await snapshotOnSave(db, '/n/x.md', 'second', tick);
    const list = await listVersions(db, '/n/x.md');
    expect(list.map((v) => v.created_at)).toEqual([1_002, 1_001]);
    expect(await loadVersion(db, list[1]!.id)).toBe('first');
    expect(await loadVersion(db, 9_999)).toBeNull();
  });

  it('the default clock never repeats a moment', () => {
    const stamps = Array.from({ length: 100 }, () => versionClock());
    expect(new Set(stamps).size).toBe(100);
    expect(stamps).toEqual([...stamps].sort((a, b) => a - b));
  });
});

describe('moves and purges', () => {
  const FOLDER = ['A', 'A/x.md', 'A\\y.md', 'A/sub/deep.md', 'AB/z.md', 'B/keep.md'];

  it.each<[string, string, string, boolean, string[]]>([
    ['folder A to B takes A/ and A\\ but not AB nor A itself', 'A', 'B', true, ['A', 'AB/z.md', 'B/keep.md', 'B/sub/deep.md', 'B/x.md', 'B\\y.md']],
    ['folder into a longer name', 'A', '/home/u/Notes/Archive', true, ['/home/u/Notes/Archive/sub/deep.md', '/home/u/Notes/Archive/x.md', '/home/u/Notes/Archive\\y.md', 'A', 'AB/z.md', 'B/keep.md']],
    ['a file', 'A/x.md', 'A/renamed.md', false, ['A', 'A/renamed.md', 'A/sub/deep.md', 'A\\y.md', 'AB/z.md', 'B/keep.md']],
  ])('move: %s', async (_name, from, to, isDir, expected) => {
    seed(...FOLDER);
    await moveVersions(db, from, to, isDir);
    expect(paths()).toEqual([...expected].sort());
  });

  it('a folder whose name has characters outside the basic plane is cut at the right place', async () => {
    seed('/n/😀 ideas/x.md', '/n/😀 ideasX/y.md');
    await moveVersions(db, '/n/😀 ideas', '/n/ideas', true);
    await purgeVersions(db, '/n/😀 ideasX', true);
    expect(paths()).toEqual(['/n/ideas/x.md']);
  });

  it.each<[string, string, boolean, string[]]>([
    ['folder A takes A, A/ and A\\ but not AB', 'A', true, ['AB/z.md', 'B/keep.md']],
    ['a file takes only its own path', 'A/x.md', false, ['A', 'A/sub/deep.md', 'A\\y.md', 'AB/z.md', 'B/keep.md']],
  ])('purge: %s', async (_name, path, isDir, expected) => {
    seed(...FOLDER);
    await purgeVersions(db, path, isDir);
    expect(paths()).toEqual([...expected].sort());
  });

  it('moves and purges keep the versions themselves', async () => {
    seed('A/x.md');
    await moveVersions(db, 'A', 'B', true);
    expect(texts('B/x.md')).toEqual(['text of A/x.md']);
  });
});

describe('the comparison', () => {
  const fmt = (text: string, version: string) => {
    const d = versionDiff(text, version);
    return { lines: d.lines.map((l) => `${l.type}:${l.text}`), added: d.added, removed: d.removed };
  };

  it.each<[string, string, string, string[], number, number]>([
    ['equal texts', 'a\nb', 'a\nb', ['ctx:a', 'ctx:b'], 0, 0],
    ['both empty', '', '', [], 0, 0],
    ['an empty note against a version', '', 'a\nb', ['add:a', 'add:b'], 2, 0],
    ['a version that was empty', 'a', '', ['del:a'], 0, 1],
    ['one line changed in the middle', 'a\nb\nc', 'a\nB\nc', ['ctx:a', 'del:b', 'add:B', 'ctx:c'], 1, 1],
    ['a line the version did not have yet', 'a\nnew\nb', 'a\nb', ['ctx:a', 'del:new', 'ctx:b'], 0, 1],
    ['the current line first, unless keeping it loses a common line', 'x\nb', 'y\nx\nb', ['add:y', 'ctx:x', 'ctx:b'], 1, 0],
    ['a trailing newline is a line of its own', 'a\n', 'a', ['ctx:a', 'del:'], 0, 1],
  ])('%s', (_name, current, version, lines, added, removed) => {
    expect(fmt(current, version)).toEqual({ lines, added, removed });
  });

  it('a note too large for the table still compares, as one changed run between its equal ends', () => {
    const size = Math.ceil(Math.sqrt(DIFF_CELL_LIMIT)) + 10;
    const mine = Array.from({ length: size }, (_, i) => `m${i}`);
    const theirs = Array.from({ length: size }, (_, i) => `t${i}`);
    const d = versionDiff(['head', ...mine, 'tail'].join('\n'), ['head', ...theirs, 'tail'].join('\n'));
    expect(d.added).toBe(size);
    expect(d.removed).toBe(size);
    expect(d.lines[0]).toEqual({ type: 'ctx', text: 'head' });
    expect(d.lines[1]).toEqual({ type: 'del', text: 'm0' });
    expect(d.lines[size + 1]).toEqual({ type: 'add', text: 't0' });
    expect(d.lines.at(-1)).toEqual({ type: 'ctx', text: 'tail' });
  });
});

describe('times', () => {
  // A fixed local moment: the absolute form is in local time.
  const now = new Date(2026, 2, 9, 14, 5, 30).getTime();
  const ago = (s: number) => now - s * 1000;

  it.each<[string, number, string]>([
    ['a moment in the future', now + 60_000, 'just now'],
    ['44 s', ago(44), 'just now'],
    ['45 s', ago(45), '1 min ago'],
    ['89 s', ago(89), '1 min ago'],
    ['90 s rounds up', ago(90), '2 min ago'],
    ['59 min 29 s', ago(59 * 60 + 29), '59 min ago'],
    ['59 min 30 s', ago(59 * 60 + 30), '1 hr ago'],
    ['23 h 29 min', ago(23 * 3600 + 29 * 60), '23 hr ago'],
    ['23 h 30 min', ago(23 * 3600 + 30 * 60), 'yesterday'],
    ['36 h', ago(36 * 3600), '2 days ago'],
    ['7 days', ago(7 * 86400), '7 days ago'],
    ['7 days 12 h becomes the date', ago(7 * 86400 + 12 * 3600), '2026-03-02 02:05'],
  ])('%s', (_name, at, expected) => {
    expect(relativeTime(at, now)).toBe(expected);
  });

  it('absolute times pad every field but the year', () => {
    expect(absoluteTime(new Date(2026, 0, 5, 7, 3).getTime())).toBe('2026-01-05 07:03');
    expect(absoluteTime(new Date(2026, 11, 25, 23, 59).getTime())).toBe('2026-12-25 23:59');
  });
});
