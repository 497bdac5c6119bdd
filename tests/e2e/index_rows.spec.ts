// The rows a first index writes, compared with a dump made by the indexer before it parsed in
// workers and pipelined its steps: every table of the index's SQLite file, for a library with
// front matter, aliases, headings, tasks, tags, non-ASCII text and names, nested and hidden
// folders, a note whose front matter does not parse, one that cannot be read, a big note and
// enough small notes for several steps of a scan.
import { spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdtempSync, readFileSync, readdirSync, rmSync, statSync, utimesSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Page } from '@playwright/test';
import { expect, test } from './backend';
import { invokeInPage, withNotes } from './pages';

const indexedCount = async (page: Page) => (await invokeInPage<unknown[]>(page, 'index_note_mtimes')).length;

// Every file's modification time, fixed so the stored times are the same run after run.
const FIXED_MTIME_S = 1_700_000_000;
// A dump of the rows as this test writes them: `VELLUMLY_WRITE_GOLDEN=1` makes it again.
const GOLDEN = join(__dirname, 'fixtures', 'index_rows.golden.txt');
// Small generated notes: more than one scan step of the indexer (1,000 notes).
const GENERATED = 1_150;

function bigNote(): string {
  const lines = ['---', 'tags: [big, "long one"]', 'aliases: [Huge]', '---', '# Big'];
  for (let i = 0; i < 3000; i++) {
    lines.push(`## Part ${i}`, `Line ${i} links [[Index]] and [[gen/g${i % 40}|g]] with #t${i % 7} and words ${'lorem '.repeat(i % 9)}`);
    if (i % 5 === 0) lines.push(`- [${i % 10 === 0 ? 'x' : ' '}] task ${i} 📅 2026-0${1 + (i % 9)}-1${i % 10}`);
  }
  return lines.join('\n') + '\n';
}

function library(): Record<string, string | Buffer> {
  const notes: Record<string, string | Buffer> = {
    'Index.md': [
      '---',
      'title: The Index',
      'aliases: [Start, "Home page"]',
      'tags: [hub, project/alpha]',
      'rating: 4.5',
      'published: 2026-03-01',
      'draft: false',
      'authors:',
      '  - Ann',
      '  - Bo',
      'nested: { a: 1, b: [x, y] }',
      '---',
      '# Index',
      'Links: [[Тетрадь]], [[deep#Heading|deep one]], [[missing note]], [[Big]], ![[picture.png]] and [md](nested/deeper/deep.md).',
      'Tags #inline #nested/tag/leaf #日本語 and `#not-a-tag` in code.',
      '## Tasks',
      '- [ ] plain task',
      '- [x] done task ✅ 2026-01-02',
      '- [ ] due task 📅 2026-05-01 ⏫',
      '- [ ] recurring 🔁 every week 📅 2026-06-01',
      '- [ ] low 🔽',
      '```',
      '- [ ] a task in code is none',
      '[[not a link]]',
      '```',
      '## Day Planner',
      '- [ ] 09:00 - 10:00 Standup',
      '- [ ] 10:30 Review',
      '### Deeper heading',
      'Text with emoji 🎉 and accents éàü.',
      '',
    ].join('\n'),
    'Ünïcode/Тетрадь.md': '---\ntags: кириллица\nключ: значение\n---\n# Тетрадь\nСсылка на [[Index]] и #тег.\n- [ ] задача 📅 2026-02-03\n',
    'nested/deeper/deep.md': '# Heading\nBack to [[Index|home]] and [[Start]].\n\r\nCRLF line\r\n- [ ] crlf task\r\n',
    '.hidden/secret.md': '# Secret\n#hidden [[Index]]\n- [ ] hidden task\n',
    'broken.md': '---\ntitle: [unclosed\n: : bad: yaml: {\n---\n# Broken\n#still-tagged [[Index]]\n- [ ] task under broken yaml\n',
    'unreadable.md': Buffer.from([0x23, 0x20, 0xff, 0xfe, 0x0a, 0x5b, 0x5b, 0x49, 0x5d, 0x5d, 0x0a]),
    'empty.md': '',
    'only-front.md': '---\nstatus: idea\n---\n',
    'notes.txt': 'not a note #tag [[Index]]\n',
    'Big.md': bigNote(),
  };
  for (let i = 0; i < GENERATED; i++) {
    notes[`gen/g${i}.md`] = `# G${i}\nSee [[g${(i + 1) % GENERATED}]] #gen${i % 3}\n${i % 4 === 0 ? `- [ ] gen task ${i}\n` : ''}`;
  }
  return notes;
}

function fixTimes(folder: string): void {
  for (const name of readdirSync(folder)) {
    const path = join(folder, name);
    if (statSync(path).isDirectory()) fixTimes(path);
    utimesSync(path, FIXED_MTIME_S, FIXED_MTIME_S);
  }
}

// Every table's rows, sorted, with the home folder written as "~" and the generated notes'
// rows folded into one digest per table so the dump stays readable.
function dumpIndex(db: string, home: string): string {
  const sql = (query: string) => {
    const r = spawnSync('sqlite3', ['-json', '-readonly', db, query], { encoding: 'utf8' });
    if (r.status !== 0) throw new Error(`sqlite3: ${r.stderr}`);
    return r.stdout.trim() === '' ? [] : (JSON.parse(r.stdout) as Record<string, unknown>[]);
  };
  const tables = sql("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name").map((r) => String(r.name));
  const out: string[] = [];
  for (const table of tables) {
    const rows = sql(`SELECT * FROM "${table}"`).map((r) => JSON.stringify(r).split(home).join('~'));
    const generated = rows.filter((r) => r.includes('~/Vellumly/gen/')).sort();
    const own = rows.filter((r) => !r.includes('~/Vellumly/gen/')).sort();
    out.push(`## ${table}: ${rows.length} rows`);
    out.push(...own);
    if (generated.length > 0) out.push(`generated: ${generated.length} rows, ${generated.join('\n').length} characters, first ${generated[0]}, last ${generated[generated.length - 1]}`);
    if (generated.length > 0) out.push(`generated text: ${hash(generated.join('\n'))}`);
  }
  return out.join('\n') + '\n';
}

const hash = (text: string): string => createHash('sha256').update(text).digest('hex');

// The index's SQLite file, wherever under the data folder the back end keeps it.
function findIndexDb(folder: string): string | null {
  for (const name of readdirSync(folder)) {
    const path = join(folder, name);
    if (name === 'index.db') return path;
    if (statSync(path).isDirectory()) {
      const found = findIndexDb(path);
      if (found) return found;
    }
  }
  return null;
}

test('a first index writes the same rows as before, table by table', async ({ page }) => {
  test.setTimeout(120_000);
  const root = mkdtempSync(join(tmpdir(), 'vellumly-e2e-'));
  // The notes are parsed in the page's parse workers, not on its thread.
  const workers: string[] = [];
  page.on('worker', (w) => workers.push(w.url()));
  try {
    let dataDir = '';
    let home = '';
    // The start-up scan has finished when the workspace reports ready: every note is in.
    await withNotes(
      page,
      library(),
      async (backend) => {
        dataDir = backend.dataDir;
        home = backend.home;
        expect(await indexedCount(page)).toBeGreaterThan(GENERATED);
      },
      { root, prepare: (h) => fixTimes(join(h, 'Vellumly')) },
    );
    const db = findIndexDb(dataDir);
    expect(db).not.toBeNull();
    const dump = dumpIndex(db as string, home);
    if (process.env.VELLUMLY_WRITE_GOLDEN === '1') writeFileSync(GOLDEN, dump);
    expect(dump).toBe(readFileSync(GOLDEN, 'utf8'));
    expect(workers.filter((url) => /parseWorker/.test(url)).length).toBeGreaterThan(0);
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
});
