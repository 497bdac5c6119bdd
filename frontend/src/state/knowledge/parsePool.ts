// Parses a scan's steps in workers, so a first index of thousands of notes leaves the page's thread
// free; without a worker (or when one fails) the step is parsed on the page in slices instead.
// Either way the records are those of `parseStep`, the same function on the same text and tree.
import { wikilinkResolver, type TreeNode } from '../../base/markdown';
import type { DirNode, NoteFile } from '../../base/model';
import { eachInSlices } from '../frame/slices';
import { encodeStep, parseStep, type ParsedStep } from './noteRecords';
import { commaSeparated, concatBytes } from '../../base/bridge/bytes';

export interface ParseRequest {
  id: number;
  /** The tree links resolve against: sent with a worker's first request of a scan. */
  tree?: TreeNode[];
  files: NoteFile[];
  mtimes: number[];
  withTasks: boolean;
  /** The payloads as one JSON array in UTF-8: cheaper to hand back, and sent to the back end as it is. */
  encode: boolean;
  /** The task rows encoded too (`ParsedStep.tasksJson`). */
  encodeTasks?: boolean;
}

export type ParseReply = ({ id: number } & ParsedStep) | { id: number; error: string };

export interface ParseWorkerLike {
  postMessage(message: ParseRequest): void;
  onmessage: ((e: MessageEvent<ParseReply>) => void) | null;
  onerror: ((e: Event) => void) | null;
  terminate(): void;
}

export type ParseWorkerFactory = () => ParseWorkerLike | null;

// Workers of one scan: two parse while the back end reads and stores, which keeps the parsing off
// the critical path without taking more cores from a busy machine.
export const PARSE_WORKERS = 2;
// A step is split between the workers only in parts of at least this many notes.
export const MIN_PART_NOTES = 50;

const defaultFactory: ParseWorkerFactory = () =>
  typeof Worker === 'undefined' ? null : (new Worker(new URL('./parseWorker.ts', import.meta.url), { type: 'module' }) as unknown as ParseWorkerLike);

let factory: ParseWorkerFactory = defaultFactory;

/** Lets tests and benchmarks put their own workers (or none) in place of the module worker. */
export function setParseWorkerFactory(next: ParseWorkerFactory | null): void {
  factory = next ?? defaultFactory;
}

/** The page's copy of the tree: names, paths and folders only, which is all links resolve by. */
function plainTree(nodes: readonly DirNode[]): TreeNode[] {
  return nodes.map((n) => ({ name: n.name, path: n.path, is_dir: n.is_dir, children: n.children ? plainTree(n.children) : null }));
}

async function parseOnPage(files: readonly NoteFile[], mtimes: readonly number[], resolve: (raw: string) => string | null, withTasks: boolean, encode: boolean, encodeTasks: boolean): Promise<ParsedStep> {
  const out: ParsedStep = { payloads: [], tasks: [] };
  // Without a worker the page parses in slices, handing the thread back between them.
  await eachInSlices(files.length, (from, to) => {
    const part = parseStep(files.slice(from, to), mtimes.slice(from, to), resolve, withTasks);
    out.payloads.push(...part.payloads);
    out.tasks.push(...part.tasks);
  });
  return encodeStep(files, out, encode, withTasks && encodeTasks);
}

// Parts of a step joined in order: their payload arrays, as objects or as JSON in UTF-8.
function joinParts(parts: readonly ParsedStep[], encode: boolean): ParsedStep {
  if (parts.length === 1) return parts[0] as ParsedStep;
  const tasks = parts.flatMap((p) => p.tasks);
  const step: ParsedStep = encode ? { payloads: [], json: joinJsonArrays(parts.map((p) => p.json ?? EMPTY_ARRAY)), tasks } : { payloads: parts.flatMap((p) => p.payloads), tasks };
  if (!parts.some((p) => p.tasksJson)) return step;
  // The parts' task objects one after another, each part's ends moved on by what came before.
  const taskEnds: number[] = [];
  let at = 0;
  for (const p of parts) {
    for (const end of p.taskEnds ?? []) taskEnds.push(at + end);
    at += p.tasksJson?.length ?? 0;
  }
  return { ...step, tasksJson: concatBytes(parts.flatMap((p) => (p.tasksJson ? [p.tasksJson] : []))), taskEnds };
}

const utf8 = new TextEncoder();
const EMPTY_ARRAY = utf8.encode('[]');
const OPEN_BRACKET = utf8.encode('[');
const CLOSE_BRACKET = utf8.encode(']');

/** JSON arrays in UTF-8 as one array of all their elements, in order. */
export function joinJsonArrays(arrays: readonly Uint8Array[]): Uint8Array {
  // Each is "[" elements "]"; an empty one ("[]" with nothing between) adds nothing.
  const inner = arrays.map((a) => a.subarray(1, a.length - 1)).filter((a) => a.length > 0);
  return concatBytes([OPEN_BRACKET, ...commaSeparated(inner), CLOSE_BRACKET]);
}

interface Slot {
  worker: ParseWorkerLike;
  busy: number;
  sentTree: boolean;
  waiting: Map<number, (reply: ParseReply | null) => void>;
}

export interface ParsePool {
  /** Starts the workers ahead of the first step. */
  warm(): void;
  parse(files: NoteFile[], mtimes: number[], withTasks: boolean, encode?: boolean, encodeTasks?: boolean): Promise<ParsedStep>;
  /** Ends the workers; a step still being parsed finishes on the page. */
  close(): void;
}

/** Workers for one scan over `tree`, started on first use. */
export function openParsePool(tree: readonly DirNode[], width: number = PARSE_WORKERS): ParsePool {
  let slots: Slot[] | null = null;
  let snapshot: TreeNode[] | null = null;
  let onPage: ((raw: string) => string | null) | null = null;
  let nextId = 1;
  const resolveOnPage = (raw: string) => (onPage ??= wikilinkResolver(tree))(raw);

  const drop = (slot: Slot) => {
    if (!slots) return;
    slots = slots.filter((s) => s !== slot);
    try {
      slot.worker.terminate();
    } catch {
      // already gone
    }
    for (const answer of slot.waiting.values()) answer(null);
    slot.waiting.clear();
  };

  const start = (): Slot[] => {
    if (slots) return slots;
    slots = [];
    for (let i = 0; i < width; i++) {
      let worker: ParseWorkerLike | null = null;
      try {
        worker = factory();
      } catch (e) {
        console.error('Index parse worker could not start:', e);
      }
      if (!worker) break;
      const slot: Slot = { worker, busy: 0, sentTree: false, waiting: new Map() };
      worker.onmessage = (e) => {
        const answer = slot.waiting.get(e.data.id);
        if (!answer) return;
        slot.waiting.delete(e.data.id);
        slot.busy--;
        answer(e.data);
      };
      // A worker that fails answers nothing more; its steps are parsed on the page.
      worker.onerror = (e) => {
        e.preventDefault?.();
        drop(slot);
      };
      slots.push(slot);
    }
    return slots;
  };

  const inWorker = (slot: Slot, files: NoteFile[], mtimes: number[], withTasks: boolean, encode: boolean, encodeTasks = false): Promise<ParseReply | null> => {
    const id = nextId++;
    const request: ParseRequest = { id, files, mtimes, withTasks, encode, encodeTasks };
    if (!slot.sentTree) {
      request.tree = snapshot ??= plainTree(tree);
      slot.sentTree = true;
    }
    return new Promise((answer) => {
      slot.waiting.set(id, answer);
      slot.busy++;
      try {
        slot.worker.postMessage(request);
      } catch {
        drop(slot);
      }
    });
  };

  // A part of a step in the least busy worker, or on the page when none runs or it fails.
  const parsePart = async (files: NoteFile[], mtimes: number[], withTasks: boolean, encode: boolean, encodeTasks: boolean): Promise<ParsedStep> => {
    const slot = start().slice().sort((a, b) => a.busy - b.busy)[0];
    const reply = slot ? await inWorker(slot, files, mtimes, withTasks, encode, encodeTasks) : null;
    if (reply && !('error' in reply)) return reply;
    if (reply) console.error('Index parse worker failed:', reply.error);
    return parseOnPage(files, mtimes, resolveOnPage, withTasks, encode, encodeTasks);
  };

  return {
    warm() {
      // The workers load their code and the tree while the folder is still being listed.
      for (const slot of start()) if (!slot.sentTree) void inWorker(slot, [], [], false, false);
    },
    async parse(files, mtimes, withTasks, encode = false, encodeTasks = false) {
      // A step is cut into one part per worker, so its records are ready in a fraction of the time.
      const parts = Math.max(1, Math.min(start().length, Math.floor(files.length / MIN_PART_NOTES)));
      const size = Math.ceil(files.length / parts);
      const done = await Promise.all(
        Array.from({ length: parts }, (_, i) => parsePart(files.slice(i * size, (i + 1) * size), mtimes.slice(i * size, (i + 1) * size), withTasks, encode, encodeTasks)),
      );
      return joinParts(done, encode);
    },
    close() {
      for (const slot of slots ?? []) drop(slot);
      slots = [];
    },
  };
}
