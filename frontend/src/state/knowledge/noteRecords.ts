// Note text to the records the index stores: the note row, its tags, links and properties, and its
// task rows. Pure functions of the text (and the tree links resolve against), so the indexer can
// run them on the page or in its parse workers and store the same rows either way.
import { countWords, extractLinks, extractTags, listTasks, parsePlan, splitFrontMatter, wikilinkResolver } from '../../base/markdown';
import { noteTitle, type DirNode, type NoteFile, type NoteTasks, type TaskRow, type UpsertPayload } from '../../base/model';
import { concatBytes } from '../../base/bridge/bytes';
import { propertiesIndexRows } from './properties';

/** Words of the body (front matter left out): runs of characters between white space. */
export function wordCount(text: string): number {
  return countWords(splitFrontMatter(text).body);
}

/** The tree, or a resolver made once from it for the many notes of a scan. */
export type LinkTree = readonly DirNode[] | ((raw: string) => string | null);

export function buildUpsertPayload(path: string, text: string, mtime: number, tree: LinkTree): UpsertPayload {
  const resolve = typeof tree === 'function' ? tree : wikilinkResolver(tree);
  return {
    note: { path, title: noteTitle(path), mtime, wordCount: wordCount(text) },
    tags: extractTags(text),
    links: extractLinks(text).map((target) => ({ target, resolvedPath: resolve(target) })),
    frontmatter: propertiesIndexRows(text),
  };
}

export function taskRows(text: string): TaskRow[] {
  // Day Planner blocks are checkbox lines too, but they are appointments, not tasks.
  const planLines = new Set(parsePlan(text).map((b) => b.line));
  return listTasks(text)
    .filter((t) => !planLines.has(t.line))
    .map((t) => ({
      line: t.line,
      text: t.text,
      done: t.done,
      due: t.due,
      priority: t.priority,
      recurrence: t.recurrence ? `${t.recurrence.every}:${t.recurrence.unit}` : null,
    }));
}

/** One step of a scan parsed: a payload per note and its task rows, in the order of the files. */
export interface ParsedStep {
  /** Empty when the payloads come as `json`. */
  payloads: UpsertPayload[];
  /** The payloads as the JSON array the back end reads, in UTF-8, when asked for: encoded where parsed. */
  json?: Uint8Array;
  /** Empty when the task rows come as `tasksJson`. */
  tasks: TaskRow[][];
  /**
   * The task rows, when asked for encoded: for each note with tasks its `{"path","tasks"}` object
   * of a task batch in UTF-8, one after another; note i's object ends at `taskEnds[i]` and starts
   * where the one before it ends (an empty range: no tasks).
   */
  tasksJson?: Uint8Array;
  taskEnds?: number[];
}

const utf8 = new TextEncoder();

/** Parses the notes of one step; `mtimes[i]` is the listed time of `files[i]`. */
export function parseStep(
  files: readonly NoteFile[],
  mtimes: readonly number[],
  resolve: (raw: string) => string | null,
  withTasks: boolean,
  encode = false,
  encodeTasks = false,
): ParsedStep {
  const payloads: UpsertPayload[] = [];
  const tasks: TaskRow[][] = [];
  for (let i = 0; i < files.length; i++) {
    const file = files[i] as NoteFile;
    payloads.push(buildUpsertPayload(file.path, file.content, mtimes[i] ?? 0, resolve));
    if (withTasks) tasks.push(taskRows(file.content));
  }
  return encodeStep(files, { payloads, tasks }, encode, withTasks && encodeTasks);
}

/** A step's records encoded as asked: the payloads as one JSON array, the task rows per note (see `ParsedStep`). */
export function encodeStep(files: readonly NoteFile[], step: ParsedStep, encode: boolean, encodeTasks: boolean): ParsedStep {
  const out: ParsedStep = encode ? { payloads: [], json: utf8.encode(JSON.stringify(step.payloads)), tasks: step.tasks } : step;
  return encodeTasks ? { ...out, tasks: [], ...encodeNoteTasks(files, step.tasks) } : out;
}

/** Each note's task list as the object a task batch holds for it, in UTF-8; see `ParsedStep`. */
export function encodeNoteTasks(files: readonly NoteFile[], tasks: readonly TaskRow[][]): { tasksJson: Uint8Array; taskEnds: number[] } {
  const parts: Uint8Array[] = [];
  const taskEnds: number[] = [];
  let size = 0;
  for (let i = 0; i < files.length; i++) {
    const rows = tasks[i] ?? [];
    if (rows.length > 0) {
      const part = utf8.encode(JSON.stringify({ path: (files[i] as NoteFile).path, tasks: rows } satisfies NoteTasks));
      parts.push(part);
      size += part.length;
    }
    taskEnds.push(size);
  }
  return { tasksJson: concatBytes(parts), taskEnds };
}
