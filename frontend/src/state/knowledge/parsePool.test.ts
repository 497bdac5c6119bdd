// The parse workers against the page: whatever runs a step (a worker, several, the page after a
// worker failed), the records and their order are those of parsing each note on the page.
import { afterEach, describe, expect, it } from 'vitest';
import { wikilinkResolver } from '../../base/markdown';
import type { DirNode, NoteFile } from '../../base/model';
import { buildUpsertPayload, taskRows, wordCount, type ParsedStep } from './noteRecords';
import { joinJsonArrays, openParsePool, setParseWorkerFactory, type ParseReply, type ParseRequest, type ParseWorkerLike } from './parsePool';

const tree: DirNode[] = [
  {
    name: 'n',
    path: '/n',
    is_dir: true,
    children: [
      { name: 'Index.md', path: '/n/Index.md', is_dir: false },
      { name: 'sub', path: '/n/sub', is_dir: true, children: [{ name: 'Тетрадь.md', path: '/n/sub/Тетрадь.md', is_dir: false }] },
    ],
  },
];

const notes: NoteFile[] = Array.from({ length: 130 }, (_, i) => ({
  path: `/n/note${i}.md`,
  name: `note${i}.md`,
  content: `---\ntags: [t${i % 3}]\nrank: ${i}\n---\n# N${i}\n[[Index]] [[тетрадь]] [[missing]] #x${i}\n${i % 4 === 0 ? 'no tasks here' : `- [ ] task ${i} 📅 2026-01-0${1 + (i % 9)}`}\n`,
}));
const mtimes = notes.map((_, i) => 1000 + i);

// What the page alone makes of the notes.
const resolve = wikilinkResolver(tree);
const expected = {
  payloads: notes.map((n, i) => buildUpsertPayload(n.path, n.content, mtimes[i] as number, resolve)),
  tasks: notes.map((n) => taskRows(n.content)),
};

// A worker that runs the real worker module's handler in this process, after a turn, and can be
// told to fail its nth request.
function fakeWorkers(failAt = -1) {
  const started: { requests: number; tree: boolean }[] = [];
  setParseWorkerFactory(() => {
    const seen = { requests: 0, tree: false };
    started.push(seen);
    const worker: ParseWorkerLike = {
      onmessage: null,
      onerror: null,
      terminate: () => {},
      postMessage(request: ParseRequest) {
        seen.requests++;
        if (request.tree) seen.tree = true;
        const n = started.reduce((sum, s) => sum + s.requests, 0);
        setTimeout(async () => {
          if (n === failAt) return worker.onerror?.(new Event('error'));
          const { parseStep } = await import('./noteRecords');
          const reply: ParseReply = { id: request.id, ...parseStep(request.files, request.mtimes, wikilinkResolver(request.tree ?? tree), request.withTasks, request.encode, request.encodeTasks) };
          worker.onmessage?.({ data: reply } as MessageEvent<ParseReply>);
        }, 0);
      },
    };
    return worker;
  });
  return started;
}

afterEach(() => setParseWorkerFactory(null));

describe('openParsePool', () => {
  const decode = (bytes: Uint8Array | undefined) => new TextDecoder('utf-8', { fatal: true }).decode(bytes);
  // Each note's task object out of the encoded ranges, or its rows.
  const tasksOf = (step: ParsedStep) =>
    step.tasksJson
      ? notes.map((_, i) => {
          const range = step.tasksJson!.subarray(i > 0 ? step.taskEnds![i - 1] : 0, step.taskEnds![i]);
          return range.length > 0 ? JSON.parse(decode(range)) : null;
        })
      : step.tasks;
  const expectedTasks = (encodeTasks: boolean) =>
    encodeTasks ? expected.tasks.map((tasks, i) => (tasks.length > 0 ? { path: notes[i]!.path, tasks } : null)) : expected.tasks;

  it.each([
    ['no worker (the page parses)', () => setParseWorkerFactory(() => null), false, false],
    ['no worker, tasks encoded', () => setParseWorkerFactory(() => null), true, true],
    ['two workers, a step split between them', () => fakeWorkers(), false, false],
    ['two workers, encoded payloads', () => fakeWorkers(), true, false],
    ['two workers, encoded payloads and tasks', () => fakeWorkers(), true, true],
    ['a worker that fails its request (its part is parsed on the page)', () => fakeWorkers(2), true, true],
  ])('%s: the same records in the same order', async (_name, setup, encode, encodeTasks) => {
    setup();
    const pool = openParsePool(tree);
    try {
      const step = await pool.parse(notes, mtimes, true, encode, encodeTasks);
      expect(encode ? JSON.parse(decode(step.json)) : step.payloads).toEqual(expected.payloads);
      expect(tasksOf(step)).toEqual(expectedTasks(encodeTasks));
      if (encodeTasks) expect(step.taskEnds).toHaveLength(notes.length);
    } finally {
      pool.close();
    }
  });

  it('sends the tree once per worker and splits only steps big enough', async () => {
    const started = fakeWorkers();
    const pool = openParsePool(tree);
    await pool.parse(notes.slice(0, 10), mtimes.slice(0, 10), false);
    await pool.parse(notes, mtimes, false);
    pool.close();
    expect(started).toEqual([
      { requests: 2, tree: true },
      { requests: 1, tree: true },
    ]);
  });
});

describe('joinJsonArrays', () => {
  const bytes = (text: string) => new TextEncoder().encode(text);
  it.each([
    ['two arrays', ['[1,{"a":"x"}]', '[2]'], [1, { a: 'x' }, 2]],
    ['empty arrays add nothing', ['[]', '["é"]', '[]', '[3]', '[]'], ['é', 3]],
    ['all empty', ['[]', '[]'], []],
    ['none', [], []],
    ['text of several bytes per character and brackets inside strings', ['["Тетрадь ]["]', '["📅 [x]"]'], ['Тетрадь ][', '📅 [x]']],
  ])('%s', (_name, arrays, joined) => {
    const out = joinJsonArrays(arrays.map(bytes));
    expect(JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(out))).toEqual(joined);
  });
});

describe('wordCount', () => {
  // The count is that of splitting the body on JavaScript's white space.
  const bySplit = (body: string) => body.split(/\s+/).filter((w) => w !== '').length;
  it.each([
    ['plain words', 'one two  three'],
    ['tabs, line ends and form feeds', '\tone\r\ntwo\vthree\ffour\n'],
    ['Unicode spaces', 'a\u00a0b\u1680c\u2000d\u200ae\u2028f\u2029g\u202fh\u205fi\u3000j\ufeffk'],
    ['joiners and other invisible marks are not spaces', 'a\u200bb\u200dc\u180ed\u0085e'],
    ['emoji and surrogate pairs', '🎉🎉 ok 𝒜𝒷'],
    ['only spaces', ' \n\t '],
    ['CJK without spaces is one word', '日本語のテキスト'],
  ])('%s', (_name, body) => {
    expect(wordCount(body)).toBe(bySplit(body));
    expect(wordCount(`---\na: b c d\n---\n${body}`)).toBe(bySplit(body));
  });
});
