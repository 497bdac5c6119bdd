// The note index never reads notes itself: this module turns note text into the records the back
// end stores, brings library folders up to date by modification time, and keeps the index in step
// with saves, renames and deletions. It keeps no state of its own beyond where to find the tree
// and which scans are under way.
import { writable } from 'svelte/store';
import { files, noteIndex, noteQueries } from '../../base/bridge/clients';
import { wikilinkResolver } from '../../base/markdown';
import { folderPrefix, isInside, isNoteFile, noteTitle, type DirNode, type NoteFile, type NoteMeta, type NoteTasks, type TaskRow, type UpsertPayload } from '../../base/model';
import { buildUpsertPayload, taskRows, wordCount, type LinkTree, type ParsedStep } from './noteRecords';
import { openParsePool, type ParsePool } from './parsePool';
import { scheduleIndexUpdated } from './indexEvents';

export type { NoteRecord, LinkRow, FrontmatterRow, UpsertPayload, TaskRow, NoteMeta, NoteFile, NoteTasks } from '../../base/model';

export interface ScanResult {
  indexed: number;
  removed: number;
  unchanged: number;
}

/** A long scan (a first index of a large library) tells the window how far it got. */
export interface ScanProgress {
  root: string;
  done: number;
  total: number;
}
export const scanProgress = writable<ScanProgress | null>(null);

export interface ScanServices {
  listMeta(root: string): Promise<NoteMeta[]>;
  indexMtimes(): Promise<{ path: string; mtime: number }[]>;
  readFiles(paths: string[]): Promise<NoteFile[]>;
  upsertBatch(payloads: UpsertPayload[]): Promise<void>;
  /** The same batch as the JSON array of its payloads, sent as it is; preferred when given. */
  upsertBatchJson?(payloadsJson: Uint8Array): Promise<void>;
  removePath(path: string): Promise<void>;
  setTasks?(path: string, text: string): Promise<void>;
  /** Many notes' task rows in one call and one transaction; preferred to setTasks when given. */
  setTasksBatch?(notes: NoteTasks[]): Promise<void>;
  /** The same batch as each note's `{"path","tasks"}` object in UTF-8, sent as they are; preferred when given. */
  setTasksBatchJson?(notes: readonly Uint8Array[]): Promise<void>;
}

// A note whose task rows go in the next batch: as rows, or as its batch object encoded in UTF-8.
type PendingTasks = { path: string; tasks: TaskRow[]; json?: undefined } | { path: string; tasks?: undefined; json: Uint8Array };

const utf8 = new TextEncoder();

// Task rows go out in parallel, but a few at a time: the back end stores them one after another,
// and a long queue would hold up the commands of whatever the user does meanwhile.
export const TASK_CONCURRENCY = 4;
// Notes read, parsed and stored per step of a scan; a first index of a large library goes in
// several steps so that reading, parsing and storing overlap.
export const SCAN_STEP_NOTES = 500;
// The first step is smaller: its read and its parse, in workers that have only just started, are
// all the first store waits for, and the full steps after it are read and parsed meanwhile.
export const SCAN_FIRST_STEP_NOTES = 100;
// Steps of a scan under way at once, from the start of their read to the end of their store: one
// being stored, one being parsed, one being read. More would only hold more text in memory.
export const SCAN_STEPS_IN_FLIGHT = 3;
// Notes per batch of task rows: one transaction each, small enough that a refused batch costs
// little to send again note by note.
export const TASK_BATCH_NOTES = 2000;

export const isIndexedNote = isNoteFile;
export { folderPrefix, noteTitle, wordCount, buildUpsertPayload, taskRows };
export type { LinkTree };

async function inPool<T>(items: readonly T[], width: number, run: (item: T) => Promise<void>): Promise<void> {
  let next = 0;
  const worker = async () => {
    while (next < items.length) await run(items[next++] as T);
  };
  await Promise.all(Array.from({ length: Math.min(width, items.length) }, worker));
}

// A note the index has never seen has no task rows to replace, so one without tasks needs no
// call: on a first index that spares the rows of every task-less note.
function notesWithTasks(files: readonly NoteFile[], parsed: ParsedStep, known: ReadonlyMap<string, number>, into: PendingTasks[], texts: Map<string, string>): void {
  const { tasksJson, taskEnds } = parsed;
  for (let i = 0; i < files.length; i++) {
    const file = files[i] as NoteFile;
    if (tasksJson && taskEnds) {
      const from = i > 0 ? (taskEnds[i - 1] as number) : 0;
      const to = taskEnds[i] as number;
      if (to === from && !known.has(file.path)) continue;
      // A known note without tasks any more: its rows are cleared with an empty list.
      const json = to > from ? tasksJson.subarray(from, to) : utf8.encode(JSON.stringify({ path: file.path, tasks: [] } satisfies NoteTasks));
      into.push({ path: file.path, json });
    } else {
      const tasks = parsed.tasks[i] ?? [];
      if (tasks.length === 0 && !known.has(file.path)) continue;
      into.push({ path: file.path, tasks });
    }
    texts.set(file.path, file.content);
  }
}

// Failures are swallowed; a refused batch is sent again note by note, so one bad note costs only
// its own rows.
async function sendTasks(notes: readonly PendingTasks[], texts: ReadonlyMap<string, string>, services: ScanServices): Promise<void> {
  const { setTasks, setTasksBatch, setTasksBatchJson } = services;
  const one = (note: PendingTasks) =>
    setTasks ? setTasks(note.path, texts.get(note.path) ?? '').catch(() => {}) : Promise.resolve();
  if (!setTasksBatch && !setTasksBatchJson) {
    await inPool(notes, TASK_CONCURRENCY, one);
    return;
  }
  for (let i = 0; i < notes.length; i += TASK_BATCH_NOTES) {
    const chunk = notes.slice(i, i + TASK_BATCH_NOTES);
    try {
      // A scan's notes are all of one kind: encoded only when the encoded batch can be sent.
      const encoded = chunk.flatMap((n) => (n.json ? [n.json] : []));
      if (setTasksBatchJson && encoded.length === chunk.length) await setTasksBatchJson(encoded);
      else if (setTasksBatch) await setTasksBatch(chunk.map((n) => ({ path: n.path, tasks: n.tasks ?? [] })));
    } catch {
      await inPool(chunk, TASK_CONCURRENCY, one);
    }
  }
}

// A promise whose failure is kept for later instead of being left unhandled meanwhile.
type Settled<T> = Promise<{ ok: true; value: T } | { ok: false; error: unknown }>;
const settle = <T>(p: Promise<T>): Settled<T> =>
  p.then(
    (value) => ({ ok: true as const, value }),
    (error: unknown) => ({ ok: false as const, error }),
  );
async function unwrap<T>(p: Settled<T>): Promise<T> {
  const r = await p;
  if (!r.ok) throw r.error;
  return r.value;
}

export async function scanFolderIntoIndex(
  root: string,
  tree: readonly DirNode[],
  services: ScanServices,
  onProgress: (done: number, total: number) => void = () => {},
  stepNotes: number = SCAN_STEP_NOTES,
  signal?: AbortSignal,
): Promise<ScanResult> {
  // The parse workers start while the library is listed: loading their code and the tree took
  // as long as the first step's parse. A scan that finds nothing changed ends them unused.
  const pool = openParsePool(tree);
  pool.warm();
  try {
    return await scanWith(pool, root, services, onProgress, stepNotes, signal);
  } finally {
    pool.close();
  }
}

async function scanWith(
  pool: ParsePool,
  root: string,
  services: ScanServices,
  onProgress: (done: number, total: number) => void,
  stepNotes: number,
  signal?: AbortSignal,
): Promise<ScanResult> {
  const [listed, mtimes] = await Promise.all([services.listMeta(root), services.indexMtimes()]);
  const prefix = folderPrefix(root);
  const known = new Map<string, number>();
  for (const row of mtimes) if (row.path.startsWith(prefix)) known.set(row.path, row.mtime);

  const listedTimes = new Map(listed.map((m) => [m.path, m.modified_ms] as const));
  const changed = listed.filter((m) => known.get(m.path) !== m.modified_ms).map((m) => m.path);
  const gone = [...known.keys()].filter((path) => !listedTimes.has(path));

  let indexed = 0;
  if (changed.length > 0 && !signal?.aborted) {
    onProgress(0, changed.length);
    // The notes go in steps that overlap: while one step is stored, the next is parsed (in the
    // workers) and the one after is read. Stores go one at a time in step order; a failed one
    // ends the scan before any later step is sent, and a cancelled scan sends no further step.
    const steps: string[][] = [];
    const first = Math.min(stepNotes, SCAN_FIRST_STEP_NOTES);
    steps.push(changed.slice(0, first));
    for (let i = first; i < changed.length; i += stepNotes) steps.push(changed.slice(i, i + stepNotes));
    const taskNotes: PendingTasks[] = [];
    const taskTexts = new Map<string, string>();
    const withTasks = services.setTasks !== undefined || services.setTasksBatch !== undefined || services.setTasksBatchJson !== undefined;
    const encode = services.upsertBatchJson !== undefined;
    // Task rows are encoded in the workers too when they can be sent encoded.
    const encodeTasks = services.setTasksBatchJson !== undefined;
    const sendReadyTasks = async (all: boolean) => {
      const ready = taskNotes.splice(0, all ? taskNotes.length : taskNotes.length - (taskNotes.length % TASK_BATCH_NOTES));
      if (ready.length > 0) await sendTasks(ready, taskTexts, services);
      for (const note of ready) taskTexts.delete(note.path);
    };
    const store = async (step: number, files: NoteFile[], parsed: ParsedStep) => {
      // A cancelled scan still sends the task rows of the notes it stored, so none of them is
      // left without its tasks until it changes again.
      if (signal?.aborted) return sendReadyTasks(true);
      if (withTasks) notesWithTasks(files, parsed, known, taskNotes, taskTexts);
      if (files.length > 0) {
        if (parsed.json !== undefined && services.upsertBatchJson) await services.upsertBatchJson(parsed.json);
        else await services.upsertBatch(parsed.payloads);
      }
      indexed += files.length;
      // Task rows follow their notes in whole batches, on the same queue so the two never wait
      // for each other's lock; the rest go with the last step.
      await sendReadyTasks(step + 1 === steps.length);
      onProgress(indexed, changed.length);
    };
    const underWay: Settled<void>[] = [];
    let stored: Settled<void> = settle(Promise.resolve());
    let lastRead: Promise<void> = Promise.resolve();
    for (let step = 0; step < steps.length; step++) {
      if (underWay.length >= SCAN_STEPS_IN_FLIGHT) await unwrap(underWay.shift() as Settled<void>);
      if (signal?.aborted) break;
      const paths = steps[step] as string[];
      // Reads go one after another: the first step's read then has the back end to itself, so
      // the first store starts as early as it can, and the reads stay ahead of the stores.
      const read = settle(lastRead.then(() => services.readFiles(paths)));
      lastRead = read.then(() => {});
      const parsed = settle(
        unwrap(read).then(async (files) => ({
          files,
          records: await pool.parse(files, files.map((f) => listedTimes.get(f.path) ?? 0), withTasks, encode, encodeTasks),
        })),
      );
      const before = stored;
      stored = settle(
        (async () => {
          await unwrap(before);
          const { files, records } = await unwrap(parsed);
          await store(step, files, records);
        })(),
      );
      underWay.push(stored);
    }
    await unwrap(stored);
    if (signal?.aborted) await sendReadyTasks(true);
  }

  let removed = 0;
  for (const path of gone) {
    if (signal?.aborted) break;
    await services.removePath(path);
    removed++;
  }
  return { indexed, removed, unchanged: listed.length - changed.length };
}

// The index's commands, for the indexer's own use: nothing else writes the index.
export const indexUpsert = noteIndex.upsert;
export const indexUpsertBatch = noteIndex.upsertBatch;
export const indexRemove = noteIndex.remove;
export const indexRemovePrefix = noteIndex.removePrefix;
export const indexSetTasks = noteIndex.setTasks;
export const indexSetTasksBatch = noteIndex.setTasksBatch;
export const indexTouchOpened = (path: string) => noteIndex.touchOpened(path, Date.now());
export const indexNoteMtimes = noteIndex.noteMtimes;

export const backendScanServices: ScanServices = {
  listMeta: files.markdownMeta,
  indexMtimes: indexNoteMtimes,
  readFiles: files.readMany,
  upsertBatch: async (payloads) => {
    await indexUpsertBatch(payloads);
  },
  upsertBatchJson: async (payloadsJson) => {
    await noteIndex.upsertBatchEncoded(payloadsJson);
  },
  removePath: async (path) => {
    await indexRemove(path);
  },
  setTasks: async (path, text) => {
    await indexSetTasks(path, taskRows(text));
  },
  setTasksBatch: async (notes) => {
    await indexSetTasksBatch(notes);
  },
  setTasksBatchJson: async (notes) => {
    await noteIndex.setTasksBatchEncoded(notes);
  },
};

// Link resolution needs the workspace tree; the root (or the sidebar that shows it) says where it is.
let treeSource: () => readonly DirNode[] = () => [];

export function setIndexTreeSource(source: () => readonly DirNode[]): () => void {
  treeSource = source;
  return () => {
    if (treeSource === source) treeSource = () => [];
  };
}

export interface IndexNoteOptions {
  /** Also refresh the note's task rows (a save does; closing with "Save" and assistant writes don't). */
  tasks?: boolean;
  tree?: readonly DirNode[];
}

/** Indexes a note the user just wrote; its stored time is now, so the next start re-reads it. */
export async function indexNote(path: string, text: string, options: IndexNoteOptions = {}): Promise<void> {
  try {
    await indexUpsert(buildUpsertPayload(path, text, Date.now(), options.tree ?? treeSource()));
    scheduleIndexUpdated();
  } catch (e) {
    console.error('Metadata index upsert failed:', e);
  }
  if (options.tasks === false) return;
  try {
    await indexSetTasks(path, taskRows(text));
  } catch (e) {
    console.error('Task index failed:', e);
  }
}

export async function removeNoteFromIndex(path: string): Promise<void> {
  await indexRemove(path).catch(() => {});
  scheduleIndexUpdated();
}

// Scans of library folders under way, by folder: removing a folder from the library cancels its
// scan and waits for the store in flight, so no note of it is written after its rows are gone.
const runningScans = new Map<string, { controller: AbortController; done: Promise<unknown> }>();

/** Cancels the scans of the folder and of folders inside it, and waits until they have stopped. */
export async function cancelScansUnder(prefix: string): Promise<void> {
  const stopping: Promise<unknown>[] = [];
  for (const [root, scan] of runningScans) {
    if (!isInside(root, prefix)) continue;
    scan.controller.abort();
    stopping.push(scan.done);
  }
  await Promise.all(stopping);
}

// Folders removed from the index, each with the count of removals when it was: a scan that began
// before a removal of its folder and had not yet begun storing stores nothing.
let removals = 0;
const removedAt: { prefix: string; at: number }[] = [];
function removedSince(root: string, since: number): boolean {
  return removedAt.some((r) => r.at > since && isInside(root, r.prefix));
}

export async function removeFolderFromIndex(prefix: string): Promise<void> {
  removedAt.push({ prefix, at: ++removals });
  await cancelScansUnder(prefix);
  await indexRemovePrefix(prefix).catch(() => {});
  scheduleIndexUpdated();
}

/** Brings one library folder up to date; failures are logged, never shown. */
export async function scanLibraryFolder(root: string, tree?: readonly DirNode[]): Promise<ScanResult | null> {
  // A scan of the same folder already under way stops first: two would store the same notes.
  const since = removals;
  await cancelScansUnder(root);
  if (removedSince(root, since)) return null;
  const controller = new AbortController();
  const scan = scanFolderIntoIndex(
    root,
    tree ?? treeSource(),
    backendScanServices,
    (done, total) => {
      if (!controller.signal.aborted) scanProgress.set(total > 0 ? { root, done, total } : null);
    },
    SCAN_STEP_NOTES,
    controller.signal,
  );
  const entry = { controller, done: scan.catch(() => {}) };
  runningScans.set(root, entry);
  try {
    return await scan;
  } catch (e) {
    console.error('Metadata index scan failed:', e);
    return null;
  } finally {
    if (runningScans.get(root) === entry) runningScans.delete(root);
    scanProgress.set(null);
    // A failed batch still stored the notes before the one that failed.
    scheduleIndexUpdated();
  }
}

export interface RelinkServices {
  brokenLinks(): Promise<{ sourcePath: string; target: string }[]>;
  indexMtimes(): Promise<{ path: string; mtime: number }[]>;
  readFiles(paths: string[]): Promise<NoteFile[]>;
  upsertBatch(payloads: UpsertPayload[]): Promise<void>;
}

export const backendRelinkServices: RelinkServices = {
  brokenLinks: () => noteQueries.brokenLinks(),
  indexMtimes: indexNoteMtimes,
  readFiles: files.readMany,
  upsertBatch: async (payloads) => {
    await indexUpsertBatch(payloads);
  },
};

/**
 * Stores again every note with a link that was unresolved when the note was indexed but names a
 * file now: its target was written later, or lies in a folder that joined the library after it.
 * A scan reads only notes that changed, so without this such links would stay broken. The stored
 * modification time is kept, so the next scan does not read the note again. Returns how many
 * notes were stored.
 */
export async function relinkUnresolved(tree: LinkTree, services: RelinkServices = backendRelinkServices): Promise<number> {
  const resolve = typeof tree === 'function' ? tree : wikilinkResolver(tree);
  const broken = await services.brokenLinks();
  const stale = [...new Set(broken.filter((l) => resolve(l.target) !== null).map((l) => l.sourcePath))];
  if (stale.length === 0) return 0;
  const mtimes = new Map((await services.indexMtimes()).map((r) => [r.path, r.mtime] as const));
  let stored = 0;
  for (let i = 0; i < stale.length; i += SCAN_STEP_NOTES) {
    const read = await services.readFiles(stale.slice(i, i + SCAN_STEP_NOTES));
    const payloads = read.map((f) => buildUpsertPayload(f.path, f.content, mtimes.get(f.path) ?? 0, resolve));
    if (payloads.length > 0) await services.upsertBatch(payloads);
    stored += payloads.length;
  }
  return stored;
}

/** Brings links stored unresolved up to date; failures are logged, never shown. */
export async function relinkLibrary(tree: readonly DirNode[]): Promise<void> {
  try {
    if ((await relinkUnresolved(tree)) > 0) scheduleIndexUpdated();
  } catch (e) {
    console.error('Metadata index relink failed:', e);
  }
}

/** The start-up scan: every library folder in library order, one after another. */
export async function scanLibraryFolders(roots: readonly string[], tree?: readonly DirNode[]): Promise<void> {
  for (const root of roots) await scanLibraryFolder(root, tree);
}

/** Keeps the index in step with a rename in the Explorer (or anywhere else). */
export async function renameInIndex(from: string, to: string, isDir: boolean, tree?: readonly DirNode[]): Promise<void> {
  if (isDir) {
    await indexRemovePrefix(from).catch(() => {});
    try {
      await scanFolderIntoIndex(to, tree ?? treeSource(), backendScanServices);
    } catch (e) {
      console.error('Metadata index rename-rescan failed:', e);
    }
    scheduleIndexUpdated();
    return;
  }
  const wasNote = isIndexedNote(from);
  const isNote = isIndexedNote(to);
  if (!wasNote && !isNote) return;
  if (wasNote) await indexRemove(from).catch(() => {});
  if (isNote) {
    try {
      const text = await files.read(to);
      await indexUpsert(buildUpsertPayload(to, text, Date.now(), tree ?? treeSource()));
      await indexSetTasks(to, taskRows(text)).catch((e: unknown) => console.error('Task index failed:', e));
    } catch (e) {
      console.error('Metadata index rename-upsert failed:', e);
    }
  }
  scheduleIndexUpdated();
}

/** Forgets a deleted file (Markdown only) or everything under a deleted folder. */
export async function deleteFromIndex(path: string, isDir: boolean): Promise<void> {
  if (isDir) await removeFolderFromIndex(path);
  else if (isIndexedNote(path)) await removeNoteFromIndex(path);
}

export function touchOpened(path: string): void {
  void indexTouchOpened(path).catch(() => {});
}

/** The root's index hooks, reading the workspace tree wherever the root keeps it. */
export function indexHooksFor(tree: () => readonly DirNode[]) {
  setIndexTreeSource(tree);
  return {
    indexNote: (path: string, text: string) => indexNote(path, text, { tree: tree() }),
    removeNote: removeNoteFromIndex,
    removeFolder: removeFolderFromIndex,
    scanFolder: async (folder: string) => {
      await scanLibraryFolder(folder, tree());
    },
    relink: () => relinkLibrary(tree()),
  };
}
