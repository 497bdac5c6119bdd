// Snapshots of whole note texts in `doc_versions` of the chat-history database, keyed by the
// note's absolute path: taken on open and save, carried along by renames and moves, purged by
// deletes, and compared line by line with the current text in the history dialog.
// Every value is bound to $1, $2, ... and never spliced into the statement text.
import { diffOps, splitLines, type LineOp } from '../buffers/merge';

/** Snapshots kept per path; older ones are pruned on every add. */
export const VERSION_KEEP_LIMIT = 50;

export const VERSION_SQL = {
  latest: 'SELECT content FROM doc_versions WHERE path = $1 ORDER BY created_at DESC LIMIT 1',
  add: 'INSERT INTO doc_versions (path, content, created_at) VALUES ($1, $2, $3)',
  prune: [
    'DELETE FROM doc_versions WHERE path = $1 AND id NOT IN (',
    'SELECT id FROM doc_versions WHERE path = $1 ORDER BY created_at DESC LIMIT $2',
    ')',
  ].join('\n'),
  identicalExists: 'SELECT 1 FROM doc_versions WHERE path = $1 AND content = $2 LIMIT 1',
  renameFile: 'UPDATE doc_versions SET path = $1 WHERE path = $2',
  // The separator test keeps folder "A" from taking along "AB/…" as well.
  renameFolder: [
    'UPDATE doc_versions',
    'SET path = $1 || substr(path, $2)',
    'WHERE substr(path, 1, $3) = $4',
    "AND substr(path, $2, 1) IN ('/', '\\')",
  ].join('\n'),
  purgeFile: 'DELETE FROM doc_versions WHERE path = $1',
  purgeFolder: [
    'DELETE FROM doc_versions',
    'WHERE path = $1',
    "OR (substr(path, 1, $2) = $1 AND substr(path, $3, 1) IN ('/', '\\'))",
  ].join('\n'),
  list: 'SELECT id, created_at FROM doc_versions WHERE path = $1 ORDER BY created_at DESC',
  one: 'SELECT content FROM doc_versions WHERE id = $1',
} as const;

/** The two calls of the SQL connection this module needs. */
export interface VersionDb {
  select<T = Record<string, unknown>>(query: string, values?: unknown[]): Promise<T[]>;
  execute(query: string, values?: unknown[]): Promise<unknown>;
}

export interface VersionEntry {
  id: number;
  created_at: number;
}

let lastStamp = 0;

/**
 * Milliseconds since the epoch, strictly increasing within the page: two saves in the same
 * millisecond would otherwise tie on `created_at`, and the newest text and the pruning order
 * would depend on the database's whim.
 */
export function versionClock(): number {
  lastStamp = Math.max(Date.now(), lastStamp + 1);
  return lastStamp;
}

/** SQLite's substr counts characters (code points), not UTF-16 units. */
export function pathLength(path: string): number {
  let count = 0;
  for (const _ of path) count++;
  return count;
}

export async function snapshotOnSave(db: VersionDb, path: string, text: string, now: () => number = versionClock): Promise<void> {
  if (text.trim() === '') return;
  const latest = await db.select<{ content: string }>(VERSION_SQL.latest, [path]);
  if (latest.length > 0 && latest[0]!.content === text) return;
  await db.execute(VERSION_SQL.add, [path, text, now()]);
  await db.execute(VERSION_SQL.prune, [path, VERSION_KEEP_LIMIT]);
}

/** Reopening a note whose text went back to any stored state adds nothing; saving it does. */
export async function snapshotOnOpen(db: VersionDb, path: string, text: string, now: () => number = versionClock): Promise<void> {
  if (text.trim() === '') return;
  const same = await db.select(VERSION_SQL.identicalExists, [path, text]);
  if (same.length > 0) return;
  await snapshotOnSave(db, path, text, now);
}

export async function moveVersions(db: VersionDb, from: string, to: string, isDir: boolean): Promise<void> {
  if (isDir) {
    const length = pathLength(from);
    await db.execute(VERSION_SQL.renameFolder, [to, length + 1, length, from]);
  } else {
    await db.execute(VERSION_SQL.renameFile, [to, from]);
  }
}

export async function purgeVersions(db: VersionDb, path: string, isDir: boolean): Promise<void> {
  if (isDir) {
    const length = pathLength(path);
    await db.execute(VERSION_SQL.purgeFolder, [path, length, length + 1]);
  } else {
    await db.execute(VERSION_SQL.purgeFile, [path]);
  }
}

export async function listVersions(db: VersionDb, path: string): Promise<VersionEntry[]> {
  const rows = await db.select<{ id: unknown; created_at: unknown }>(VERSION_SQL.list, [path]);
  return rows.map((r) => ({ id: Number(r.id), created_at: Number(r.created_at) }));
}

export async function loadVersion(db: VersionDb, id: number): Promise<string | null> {
  const rows = await db.select<{ content: string }>(VERSION_SQL.one, [id]);
  return rows.length > 0 ? String(rows[0]!.content) : null;
}

// ---- Comparing ----------------------------------------------------------------------------------

/** "del": only in the current text; "add": only in the chosen version (what a restore brings back). */
export interface DiffLine {
  type: LineOp;
  text: string;
}

export interface VersionDiff {
  lines: DiffLine[];
  added: number;
  removed: number;
}

function linesOf(text: string): string[] {
  return text === '' ? [] : splitLines(text);
}

/**
 * The current text against a version, by the same bounded walk as the review bar: past its cell
 * cap the changed middle is shown as one removed and one added run instead of ending the page.
 */
export function versionDiff(current: string, version: string): VersionDiff {
  const mine = linesOf(current);
  const theirs = linesOf(version);
  const lines: DiffLine[] = [];
  let i = 0;
  let j = 0;
  let added = 0;
  let removed = 0;
  for (const op of diffOps(mine, theirs)) {
    if (op === 'ctx') {
      lines.push({ type: op, text: mine[i++]! });
      j++;
    } else if (op === 'del') {
      lines.push({ type: op, text: mine[i++]! });
      removed++;
    } else {
      lines.push({ type: op, text: theirs[j++]! });
      added++;
    }
  }
  return { lines, added, removed };
}

export const DIFF_PREFIX: Record<LineOp, string> = { add: '+ ', del: '- ', ctx: '  ' };

// ---- Times --------------------------------------------------------------------------------------

const pad2 = (n: number) => String(n).padStart(2, '0');

/** Local time as "YYYY-MM-DD HH:MM". */
export function absoluteTime(ms: number): string {
  const d = new Date(ms);
  return `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())} ${pad2(d.getHours())}:${pad2(d.getMinutes())}`;
}

/** How long ago `ms` was, seen from `nowMs`; past a week the absolute time. */
export function relativeTime(ms: number, nowMs: number): string {
  const seconds = Math.max(0, Math.floor((nowMs - ms) / 1000));
  if (seconds < 45) return 'just now';
  const minutes = Math.round(seconds / 60);
  if (minutes < 60) return `${minutes} min ago`;
  const hours = Math.round(minutes / 60);
  if (hours < 24) return `${hours} hr ago`;
  const days = Math.round(hours / 24);
  if (days === 1) return 'yesterday';
  if (days <= 7) return `${days} days ago`;
  return absoluteTime(ms);
}
