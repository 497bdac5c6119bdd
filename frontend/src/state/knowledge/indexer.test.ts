import { afterEach, describe, expect, it, vi } from 'vitest';
import { cancelIndexUpdated } from './indexEvents';
import { parseStep } from './noteRecords';
import { PARSE_WORKERS, setParseWorkerFactory, type ParseReply, type ParseRequest, type ParseWorkerLike } from './parsePool';
import type { DirNode } from '../workspace/api';
import {
  buildUpsertPayload,
  noteTitle,
  scanFolderIntoIndex,
  taskRows,
  wordCount,
  TASK_BATCH_NOTES,
  SCAN_STEPS_IN_FLIGHT,
  type NoteFile,
  type NoteTasks,
  type ScanServices,
  type UpsertPayload,
} from './indexer';

const file = (path: string): DirNode => ({ name: path.split('/').pop() as string, path, is_dir: false, mtime_ms: 1 });
const dir = (path: string, children: DirNode[] | null): DirNode => ({
  name: path.split('/').pop() as string,
  path,
  is_dir: true,
  children,
});

// /lib/Projects is expanded, /lib/Archive was never read.
const tree: DirNode[] = [
  dir('/lib', [
    dir('/lib/Projects', [file('/lib/Projects/Plan.md'), file('/lib/Projects/Deep.md')]),
    dir('/lib/Archive', null),
    file('/lib/plan.markdown'),
  ]),
];

describe('noteTitle and wordCount', () => {
  it.each([
    ['C:\\Notes\\Report.MD', 'Report'],
    ['notes/readme.txt', 'readme.txt'],
    ['/a/b.markdown', 'b'],
    ['/a/x.md.md', 'x.md'],
  ])('the title of %s is %s', (path, title) => {
    expect(noteTitle(path)).toBe(title);
  });

  it.each([
    ['---\ntitle: x\ntags: [a]\n---\n', 0],
    ['---\ntitle: x\n---\n## Heading  two\n\nwords\there', 5],
    ['', 0],
  ])('%j has %i words', (text, n) => {
    expect(wordCount(text)).toBe(n);
  });
});

describe('buildUpsertPayload', () => {
  it('assembles tags, links and properties of one note', () => {
    const text = [
      '---',
      "tags: [Work, 'deep/focus']",
      'aliases: [a, b]',
      'done: true',
      'see: "[[Deep]]"',
      '---',
      '#work and #Project/Alpha, #123, #abc, `#code`',
      '[[Plan]] [[Projects/Plan]] [[Hidden]] [x](../Notes/Plan%20B.md#top)',
      '[web](https://example.com) ![img](a.png)',
    ].join('\n');
    const payload = buildUpsertPayload('/lib/Projects/Plan.md', text, 42, tree);
    expect(payload).toEqual<UpsertPayload>({
      note: { path: '/lib/Projects/Plan.md', title: 'Plan', mtime: 42, wordCount: 12 },
      tags: ['deep/focus', 'project/alpha', 'work'],
      links: [
        // front matter is scanned for links too
        { target: 'Deep', resolvedPath: '/lib/Projects/Deep.md' },
        { target: 'Plan', resolvedPath: '/lib/Projects/Plan.md' },
        { target: 'Projects/Plan', resolvedPath: null },
        { target: 'Hidden', resolvedPath: null },
        { target: 'Plan B', resolvedPath: null },
      ],
      frontmatter: [
        { key: 'tags', value: 'Work', position: 0 },
        { key: 'tags', value: 'deep/focus', position: 1 },
        { key: 'aliases', value: 'a', position: 0 },
        { key: 'aliases', value: 'b', position: 1 },
        { key: 'done', value: 'true', position: 0 },
        { key: 'see', value: '[[Deep]]', position: 0 },
      ],
    });
  });

  it('resolves a link to the first matching note in tree order, whatever its extension or case', () => {
    const flat: DirNode[] = [dir('/lib', [file('/lib/plan.markdown'), file('/lib/Plan.md')])];
    expect(buildUpsertPayload('/lib/x.md', '[[PLAN]]', 0, flat).links).toEqual([{ target: 'PLAN', resolvedPath: '/lib/plan.markdown' }]);
  });
});

describe('taskRows', () => {
  it('turns task lines into rows and leaves the Day Planner blocks out', () => {
    const text = [
      '# 2026-01-31',
      '- [x] Pay rent 🔁 every month 📅 2026-01-31 ⏫',
      '- [ ] Odd date 📅 2026-02-30',
      '## Plan',
      '- [ ] 09:00-10:00 Standup',
      '- [ ] Not a block',
      '## Later',
      '* [ ] Water 🔁 every 3 days 🔽',
    ].join('\n');
    expect(taskRows(text)).toEqual([
      { line: 1, text: 'Pay rent', done: true, due: '2026-01-31', priority: 'high', recurrence: '1:month' },
      { line: 2, text: 'Odd date 📅 2026-02-30', done: false, due: null, priority: null, recurrence: null },
      { line: 5, text: 'Not a block', done: false, due: null, priority: null, recurrence: null },
      { line: 7, text: 'Water', done: false, due: null, priority: 'low', recurrence: '3:day' },
    ]);
  });
});

// Scans schedule the index-updated event; none may fire after this file's page is gone.
afterEach(() => cancelIndexUpdated());

// A folder on "disk" and an index, both in memory, behind the scan's services.
function fixture(disk: Record<string, { mtime: number; content: string }>, index: Record<string, number>) {
  const calls = { upsertBatch: [] as UpsertPayload[][], removed: [] as string[], read: [] as string[][], tasks: [] as string[] };
  const services: ScanServices = {
    listMeta: async (root) =>
      Object.entries(disk)
        .filter(([p]) => p.startsWith(root + (root.includes('\\') ? '\\' : '/')))
        .map(([path, f]) => ({ path, name: path.split(/[/\\]/).pop() as string, modified_ms: f.mtime })),
    indexMtimes: async () => Object.entries(index).map(([path, mtime]) => ({ path, mtime })),
    readFiles: async (paths) => {
      calls.read.push(paths);
      return paths.filter((p) => disk[p] && !disk[p].content.startsWith('UNREADABLE')).map<NoteFile>((path) => ({ path, name: '', content: disk[path]!.content }));
    },
    upsertBatch: async (payloads) => {
      calls.upsertBatch.push(payloads);
      for (const p of payloads) index[p.note.path] = p.note.mtime;
    },
    removePath: async (path) => {
      calls.removed.push(path);
      delete index[path];
    },
    setTasks: async (path) => {
      calls.tasks.push(path);
      if (path.includes('tasks-fail')) throw new Error('locked');
    },
  };
  return { services, calls, index };
}

describe('scanFolderIntoIndex', () => {
  it('sends changed and new notes in one batch, removes vanished ones, and a second scan does nothing', async () => {
    const disk = {
      '/n/same.md': { mtime: 10, content: 'same' },
      '/n/edited.md': { mtime: 20, content: '#fresh' },
      '/n/new.md': { mtime: 30, content: 'new [[same]]' },
      '/n/tasks-fail.md': { mtime: 40, content: '- [ ] x' },
      '/n2/other.md': { mtime: 1, content: 'not ours' },
    };
    const { services, calls, index } = fixture(disk, { '/n/same.md': 10, '/n/edited.md': 19, '/n/gone.md': 5, '/n2/keep.md': 1 });
    const first = await scanFolderIntoIndex('/n', [dir('/n', [file('/n/same.md')])], services);
    expect(first).toEqual({ indexed: 3, removed: 1, unchanged: 1 });
    expect(calls.upsertBatch).toHaveLength(1);
    expect(calls.upsertBatch[0]!.map((p) => [p.note.path, p.note.mtime])).toEqual([
      ['/n/edited.md', 20],
      ['/n/new.md', 30],
      ['/n/tasks-fail.md', 40],
    ]);
    expect(calls.upsertBatch[0]![1]!.links).toEqual([{ target: 'same', resolvedPath: '/n/same.md' }]);
    // task rows for every re-read note, except a new one without tasks (it has none to replace)
    expect(calls.tasks.sort()).toEqual(['/n/edited.md', '/n/tasks-fail.md']);
    // "/n" does not own "/n2/keep.md"
    expect(calls.removed).toEqual(['/n/gone.md']);
    expect(index['/n2/keep.md']).toBe(1);

    const second = await scanFolderIntoIndex('/n', [], services);
    expect(second).toEqual({ indexed: 0, removed: 0, unchanged: 4 });
    expect(calls.upsertBatch).toHaveLength(1);
    expect(calls.read).toHaveLength(1);
  });

  it('sends task rows in batches with the same notes and rows as one call per note, and a refused batch note by note', async () => {
    const disk: Record<string, { mtime: number; content: string }> = {
      '/n/known-empty.md': { mtime: 2, content: 'no tasks any more' },
      '/n/new-empty.md': { mtime: 2, content: 'none' },
      '/n/plan-only.md': { mtime: 2, content: '## Plan\n- [ ] 09:00-10:00 Standup' },
    };
    for (let i = 0; i < TASK_BATCH_NOTES + 3; i++) disk[`/n/t${i}.md`] = { mtime: 2, content: `- [ ] task ${i} ⏫` };
    const known = { '/n/known-empty.md': 1 };

    const perNote = fixture(disk, { ...known });
    const sentOneByOne: string[] = [];
    await scanFolderIntoIndex('/n', [], { ...perNote.services, setTasks: async (path, text) => void sentOneByOne.push(JSON.stringify([path, taskRows(text)])) });

    const batched = fixture(disk, { ...known });
    const batches: NoteTasks[][] = [];
    const perNoteFallback: string[] = [];
    await scanFolderIntoIndex('/n', [], {
      ...batched.services,
      setTasks: async (path) => void perNoteFallback.push(path),
      setTasksBatch: async (notes) => {
        batches.push(notes);
        if (batches.length === 2) throw new Error('task refused');
      },
    });
    expect(batches.map((b) => b.length)).toEqual([TASK_BATCH_NOTES, 4]);
    const sentInBatches = batches.flat().map((n) => JSON.stringify([n.path, n.tasks]));
    expect(sentInBatches.sort()).toEqual(sentOneByOne.sort());
    expect(sentInBatches).toContain(JSON.stringify(['/n/known-empty.md', []]));
    expect(perNoteFallback.sort()).toEqual(batches[1]!.map((n) => n.path).sort());

    // Encoded in the parse: the same batches, each note's object the JSON of its rows.
    const encoded = fixture(disk, { ...known });
    const encodedBatches: NoteTasks[][] = [];
    const encodedFallback: string[] = [];
    await scanFolderIntoIndex('/n', [], {
      ...encoded.services,
      setTasks: async (path) => void encodedFallback.push(path),
      setTasksBatch: async () => {
        throw new Error('the rows were encoded: the encoded batch is the one to send');
      },
      setTasksBatchJson: async (notes) => {
        encodedBatches.push(notes.map((n) => JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(n)) as NoteTasks));
        if (encodedBatches.length === 2) throw new Error('task refused');
      },
    });
    expect(encodedBatches).toEqual(batches);
    expect(encodedFallback.sort()).toEqual(perNoteFallback.sort());
  });

  it('reads and parses ahead of the store, a bounded number of steps, stores in order, and stops at a refused step', async () => {
    const disk: Record<string, { mtime: number; content: string }> = {};
    for (const name of ['a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i']) disk[`/n/${name}.md`] = { mtime: 1, content: `${name} [[a]]` };
    const { services, calls, index } = fixture(disk, {});
    const log: string[] = [];
    const releases: (() => void)[] = [];
    const pipelined: ScanServices = {
      ...services,
      readFiles: async (paths) => {
        log.push(`read ${paths.join(',')}`);
        return services.readFiles(paths);
      },
      // Each store waits until the test lets it finish; the third step's store is refused.
      upsertBatch: (payloads) => {
        log.push(`store ${payloads.map((p) => p.note.path).join(',')}`);
        return new Promise<void>((resolve, reject) => {
          releases.push(() => (payloads.some((p) => p.note.path === '/n/e.md') ? reject(new Error('disk full')) : resolve(services.upsertBatch(payloads))));
        });
      },
    };
    const progress: number[] = [];
    const scan = scanFolderIntoIndex('/n', [dir('/n', [file('/n/a.md')])], pipelined, (done) => progress.push(done), 2);
    const settled = scan.then(
      () => 'resolved',
      (e: Error) => e.message,
    );
    await vi.waitFor(() => expect(releases).toHaveLength(1));
    // While the first step is stored, the next steps are read and parsed, but no more of them
    // than are allowed under way, and none is sent.
    expect(SCAN_STEPS_IN_FLIGHT).toBe(3);
    expect(log).toEqual(['read /n/a.md,/n/b.md', 'read /n/c.md,/n/d.md', 'read /n/e.md,/n/f.md', 'store /n/a.md,/n/b.md']);
    releases[0]!();
    await vi.waitFor(() => expect(releases).toHaveLength(2));
    expect(log.slice(4)).toEqual(['read /n/g.md,/n/h.md', 'store /n/c.md,/n/d.md']);
    releases[1]!();
    await vi.waitFor(() => expect(releases).toHaveLength(3));
    releases[2]!();
    expect(await settled).toBe('disk full');
    expect(calls.upsertBatch.map((b) => b.map((p) => p.note.path))).toEqual([
      ['/n/a.md', '/n/b.md'],
      ['/n/c.md', '/n/d.md'],
    ]);
    expect(calls.upsertBatch[1]![0]!.links).toEqual([{ target: 'a', resolvedPath: '/n/a.md' }]);
    expect(Object.keys(index).sort()).toEqual(['/n/a.md', '/n/b.md', '/n/c.md', '/n/d.md']);
    expect(progress).toEqual([0, 2, 4]);
  });

  it('starts its parse workers while the folder is listed and ends them whether or not anything changed', async () => {
    const workers: { requests: number; ended: boolean }[] = [];
    setParseWorkerFactory(() => {
      const seen = { requests: 0, ended: false };
      workers.push(seen);
      const worker: ParseWorkerLike = {
        onmessage: null,
        onerror: null,
        terminate: () => void (seen.ended = true),
        postMessage: (request: ParseRequest) => {
          seen.requests++;
          setTimeout(() => worker.onmessage?.({ data: { id: request.id, ...parseStep(request.files, request.mtimes, () => null, request.withTasks, request.encode, request.encodeTasks) } } as MessageEvent<ParseReply>), 0);
        },
      };
      return worker;
    });
    try {
      const { services } = fixture({ '/n/a.md': { mtime: 1, content: 'a' } }, {});
      const startedWhenListed: number[] = [];
      const listing: ScanServices = { ...services, listMeta: async (root) => (startedWhenListed.push(workers.length), services.listMeta(root)) };
      expect(await scanFolderIntoIndex('/n', [], listing)).toMatchObject({ indexed: 1 });
      expect(startedWhenListed).toEqual([PARSE_WORKERS]);
      expect(workers.every((w) => w.ended && w.requests > 0)).toBe(true);
      workers.length = 0;
      expect(await scanFolderIntoIndex('/n', [], listing)).toMatchObject({ indexed: 0, unchanged: 1 });
      expect(workers.map((w) => w.ended)).toEqual(Array(PARSE_WORKERS).fill(true));
    } finally {
      setParseWorkerFactory(null);
    }
  });

  it('a cancelled scan sends no further step, and the notes it stored keep their task rows', async () => {
    const disk: Record<string, { mtime: number; content: string }> = {};
    for (const name of ['a', 'b', 'c', 'd', 'e', 'f']) disk[`/n/${name}.md`] = { mtime: 1, content: `- [ ] task ${name}` };
    const { services, calls } = fixture(disk, {});
    const controller = new AbortController();
    let release: () => void = () => {};
    const tasksSent: string[] = [];
    const cancelling: ScanServices = {
      ...services,
      upsertBatch: async (payloads) => {
        await services.upsertBatch(payloads);
        // The folder is closed while the first step is being stored.
        if (calls.upsertBatch.length === 1) {
          controller.abort();
          await new Promise<void>((r) => (release = r));
        }
      },
      setTasksBatch: async (notes) => {
        tasksSent.push(...notes.map((n) => n.path));
      },
    };
    const scan = scanFolderIntoIndex('/n', [], cancelling, () => {}, 2, controller.signal);
    await vi.waitFor(() => expect(controller.signal.aborted).toBe(true));
    release();
    await scan;
    expect(calls.upsertBatch.map((b) => b.map((p) => p.note.path))).toEqual([['/n/a.md', '/n/b.md']]);
    expect(tasksSent.sort()).toEqual(['/n/a.md', '/n/b.md']);
  });

  it('keeps a note it could not read for the next scan', async () => {
    const disk = { 'C:\\N\\a.md': { mtime: 1, content: 'UNREADABLE' }, 'C:\\N\\b.md': { mtime: 2, content: 'b' } };
    const { services, calls } = fixture(disk, { 'C:\\N2\\a.md': 1 });
    expect(await scanFolderIntoIndex('C:\\N', [], services)).toEqual({ indexed: 1, removed: 0, unchanged: 0 });
    expect(await scanFolderIntoIndex('C:\\N', [], services)).toEqual({ indexed: 0, removed: 0, unchanged: 1 });
    expect(calls.read).toEqual([['C:\\N\\a.md', 'C:\\N\\b.md'], ['C:\\N\\a.md']]);
    expect(calls.removed).toEqual([]);
  });

  it('rejects when the batch fails, and the unsent notes are tried again next time', async () => {
    const { services, index } = fixture({ '/n/a.md': { mtime: 1, content: 'a' } }, {});
    const failing = { ...services, upsertBatch: vi.fn().mockRejectedValue('database is locked') };
    await expect(scanFolderIntoIndex('/n', [], failing)).rejects.toBe('database is locked');
    expect(await scanFolderIntoIndex('/n', [], services)).toMatchObject({ indexed: 1 });
    expect(index['/n/a.md']).toBe(1);
  });
});
