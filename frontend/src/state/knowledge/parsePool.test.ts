// The parse workers against the page: whatever runs a step (a worker, several, the page after a
// worker failed), the records and their order are those of parsing each note on the page.
import { afterEach, describe, expect, it } from 'vitest';
import { wikilinkResolver } from '../../base/markdown';
import type { DirNode, NoteFile } from '../../base/model';
import { buildUpsertPayload, taskRows, wordCount } from './noteRecords';
import { openParsePool, setParseWorkerFactory, type ParseReply, type ParseRequest, type ParseWorkerLike } from './parsePool';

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
  content: `---\ntags: [t${i % 3}]\nrank: ${i}\n---\n# N${i}\n[[Index]] [[тетрадь]] [[missing]] #x${i}\n- [ ] task ${i} 📅 2026-01-0${1 + (i % 9)}\n`,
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
          const reply: ParseReply = { id: request.id, ...parseStep(request.files, request.mtimes, wikilinkResolver(request.tree ?? tree), request.withTasks, request.encode) };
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
  it.each([
    ['no worker (the page parses)', () => setParseWorkerFactory(() => null), false],
    ['two workers, a step split between them', () => fakeWorkers(), false],
    ['two workers, encoded payloads', () => fakeWorkers(), true],
    ['a worker that fails its request (its part is parsed on the page)', () => fakeWorkers(2), true],
  ])('%s: the same records in the same order', async (_name, setup, encode) => {
    setup();
    const pool = openParsePool(tree);
    try {
      const step = await pool.parse(notes, mtimes, true, encode);
      expect(encode ? JSON.parse(step.json as string) : step.payloads).toEqual(expected.payloads);
      expect(step.tasks).toEqual(expected.tasks);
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
