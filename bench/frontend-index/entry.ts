// Runs inside the benchmark page: the real indexer and the real bridge, without the rest of the app.
import { invoke } from '../../frontend/src/base/bridge';
import { backendScanServices, buildUpsertPayload, scanFolderIntoIndex, taskRows, type NoteFile, type NoteMeta, type ScanServices } from '../../frontend/src/state/knowledge/indexer';
import { wikilinkResolver } from '../../frontend/src/base/markdown';
import type { DirNode } from '../../frontend/src/state/workspace/api';
import { setParseWorkerFactory, type ParseWorkerLike } from '../../frontend/src/state/knowledge/parsePool';
// The page script is one inline bundle, so the parse worker comes inline too (the application
// loads the same module from its own file).
import ParseWorker from '../../frontend/src/state/knowledge/parseWorker?worker&inline';

setParseWorkerFactory(() => new ParseWorker() as unknown as ParseWorkerLike);

// The tree the Explorer starts with: the library folder and its first level.
async function libraryTree(root: string): Promise<DirNode[]> {
  const children = await invoke<DirNode[]>('read_dir', { path: root });
  return [{ name: root.split('/').pop() ?? root, path: root, is_dir: true, children }];
}

// Time spent in each service, to show where a scan's time goes.
// Each call's start and end, from the start of the scan, for a timeline of the overlap.
const trace: string[] = [];
let traceStart = 0;
function timed(phases: Record<string, number>): ScanServices {
  const wrap =
    <A extends unknown[], R>(name: string, f: (...a: A) => Promise<R>) =>
    async (...a: A): Promise<R> => {
      const t = performance.now();
      try {
        return await f(...a);
      } finally {
        const end = performance.now();
        phases[name] = (phases[name] ?? 0) + end - t;
        trace.push(`${name} ${(t - traceStart).toFixed(0)}–${(end - traceStart).toFixed(0)}`);
      }
    };
  const s = backendScanServices;
  return {
    listMeta: wrap('list', s.listMeta),
    indexMtimes: wrap('mtimes', s.indexMtimes),
    readFiles: wrap('read', s.readFiles),
    upsertBatch: wrap('upsert', s.upsertBatch),
    upsertBatchJson: wrap('upsert', s.upsertBatchJson!),
    removePath: wrap('remove', s.removePath),
    setTasks: wrap('tasks, note by note', s.setTasks!),
    setTasksBatch: wrap('tasks', s.setTasksBatch!),
  };
}

// The longest main-thread task while `run` runs (Chromium reports tasks over 50 ms; 0 when none).
async function longestTask<T>(run: () => Promise<T>): Promise<{ value: T; longestTaskMs: number }> {
  let longest = 0;
  const observer = new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) longest = Math.max(longest, entry.duration);
  });
  observer.observe({ type: 'longtask', buffered: false });
  try {
    const value = await run();
    // Entries are delivered after their task; one more task lets the last of them arrive.
    await new Promise((r) => setTimeout(r, 0));
    for (const entry of observer.takeRecords()) longest = Math.max(longest, entry.duration);
    return { value, longestTaskMs: longest };
  } finally {
    observer.disconnect();
  }
}

async function scan(root: string) {
  const tree = await libraryTree(root);
  const phases: Record<string, number> = {};
  const t0 = performance.now();
  traceStart = t0;
  trace.length = 0;
  const { value: result, longestTaskMs } = await longestTask(() => scanFolderIntoIndex(root, tree, timed(phases)));
  return { ms: performance.now() - t0, phases, longestTaskMs, trace: [...trace], ...result };
}

// The peer: the same listing, reading and parsing, then one awaited index_upsert and one
// index_set_tasks per note, as a page without a batch command would do it.
async function plainLoop(root: string) {
  const tree = await libraryTree(root);
  const t0 = performance.now();
  const listed = await invoke<NoteMeta[]>('list_markdown_meta', { root });
  const files = await invoke<NoteFile[]>('read_markdown_files', { paths: listed.map((m) => m.path) });
  const times = new Map(listed.map((m) => [m.path, m.modified_ms] as const));
  const resolve = wikilinkResolver(tree);
  for (const file of files) {
    await invoke('index_upsert', { payload: buildUpsertPayload(file.path, file.content, times.get(file.path) ?? 0, resolve) });
    await invoke('index_set_tasks', { path: file.path, tasks: taskRows(file.content) });
  }
  return { ms: performance.now() - t0, indexed: files.length };
}

(window as unknown as { indexBench: unknown }).indexBench = { scan, plainLoop };
