import { afterAll, describe, expect, it } from 'vitest';
import { mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
// @ts-expect-error The check is a plain script run by the build; it has no type declarations.
import { checkTiers, staleAllowances } from '../scripts/tiers.mjs';

interface TierTable {
  tiers: string[];
  units: Record<string, string>;
  allowed?: string[];
}

const check = checkTiers as (src: string, table: TierTable) => string[];
const stale = staleAllowances as (src: string, table: TierTable) => string[];

const made: string[] = [];
afterAll(() => made.forEach((d) => rmSync(d, { recursive: true, force: true })));

function tree(files: Record<string, string>): string {
  const root = mkdtempSync(join(tmpdir(), 'tiers-'));
  made.push(root);
  for (const [path, text] of Object.entries(files)) {
    mkdirSync(dirname(join(root, path)), { recursive: true });
    writeFileSync(join(root, path), text);
  }
  return root;
}

const TABLE: TierTable = {
  tiers: ['base', 'state', 'features', 'shell'],
  units: { model: 'base', store: 'state', ai: 'features', board: 'features', 'board/View.svelte': 'shell', shell: 'shell' },
};

describe('the tier check', () => {
  it.each<[string, Record<string, string>, string[], string[]?]>([
    [
      'imports downward, inside a unit and of tests pass',
      {
        'model/types.ts': 'export type A = 1;',
        'store/s.ts': "import type { A } from '../model/types';",
        'ai/chat.ts': "import '../store/s';\nimport { x } from './util';",
        'ai/util.ts': 'export const x = 1;',
        'ai/chat.test.ts': "import '../shell/App.svelte';",
        'shell/App.svelte': "<script lang=\"ts\">import '../ai/chat';</script>",
      },
      [],
    ],
    [
      'an upward import fails, static or dynamic, file or folder index',
      {
        'model/types.ts': "export const load = () => import('../store/s');",
        'store/s.ts': "import { v } from '../ai';",
        'ai/index.ts': 'export const v = 1;',
      },
      [
        'model/types.ts imports store/s.ts: tier base may not import from tier state',
        'store/s.ts imports ai/index.ts: tier state may not import from tier features',
      ],
    ],
    [
      'a file-level entry outranks its folder',
      { 'board/View.svelte': '<p>board</p>', 'board/rules.ts': '', 'ai/chat.ts': "import '../board/View.svelte';\nimport '../board/rules';" },
      ['ai/chat.ts imports board/View.svelte: tier features may not import from tier shell'],
    ],
    [
      'two folders of one tier that import each other are a circle',
      { 'ai/a.ts': "import '../board/b';", 'board/b.ts': "export * from '../ai/a';" },
      ['these folders import each other in a circle: ai, board'],
    ],
    [
      'a listed import is let through and leaves the circle search',
      { 'ai/a.ts': "import '../board/b';", 'board/b.ts': "import '../ai/a';\nimport '../shell/x';", 'shell/x.ts': '' },
      [],
      ['board/b.ts -> ai/a.ts', 'board/b.ts -> shell/x.ts'],
    ],
    ['a file outside every unit fails', { 'stray/x.ts': '' }, ['stray/x.ts belongs to no unit of the tier table']],
  ])('%s', (_name, files, faults, allowed = []) => {
    expect(check(tree(files), { ...TABLE, allowed })).toEqual(faults);
  });

  it('names listed imports that no longer break the rule, so the list only shrinks', () => {
    const root = tree({
      'model/a.ts': '',
      'store/s.ts': "import '../ai/x';",
      'store/t.ts': "import '../model/a';",
      'ai/x.ts': "import '../board/y';",
      'board/y.ts': "import '../ai/z';\nimport '../store/s';",
      'ai/z.ts': '',
    });
    const allowed = ['store/s.ts -> ai/x.ts', 'model/a.ts -> store/s.ts', 'board/y.ts -> ai/z.ts', 'store/t.ts -> model/a.ts'];
    // An import that is gone, and one that points down with no way back, are stale; an upward
    // import and a half of a circle stay.
    expect(stale(root, { ...TABLE, allowed })).toEqual(['model/a.ts -> store/s.ts', 'store/t.ts -> model/a.ts']);
  });

  it('passes on the page itself, with no stale entries in its list', () => {
    const src = join(__dirname);
    const table = JSON.parse(readFileSync(join(__dirname, '../scripts/tiers.json'), 'utf8')) as TierTable;
    expect(check(src, table)).toEqual([]);
    expect(stale(src, table)).toEqual([]);
  });
});
