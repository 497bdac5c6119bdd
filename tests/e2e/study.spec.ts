// Study decks through the browser door: the commands' answers, and the study files they leave
// in the signed-in account's sync roots (the test account stands in for a sign-in).
import { existsSync, mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { join, relative } from 'node:path';
import { expect, openApp, startBackend, test } from './backend';
import { invokeInPage, tryInPage } from './pages';

const ACCOUNT = 'aaaaaaaa-1111-4222-8333-444444444444';
const OTHER = 'bbbbbbbb-1111-4222-8333-444444444444';

// Every file below a folder with its bytes, for comparing a folder before and after.
function snapshot(dir: string): Record<string, string> {
  const out: Record<string, string> = {};
  if (!existsSync(dir)) return out;
  const walk = (d: string) => {
    for (const name of readdirSync(d)) {
      const p = join(d, name);
      if (statSync(p).isDirectory()) walk(p);
      else out[relative(dir, p)] = readFileSync(p, 'latin1');
    }
  };
  walk(dir);
  return out;
}

function vault(home: string): string {
  const root = (id: number, path: string, account: string) => ({
    rootId: `00000000-0000-4000-8000-00000000000${id}`,
    displayName: path,
    localPath: join(home, path),
    enabled: true,
    hydrated: true,
    removed: false,
    version: 1,
    accountId: account,
  });
  return JSON.stringify([root(1, 'Sync', ACCOUNT), root(2, 'Theirs', OTHER)], null, 2);
}

function prepare(home: string): void {
  const data = join(home, '.local', 'share', 'com.tolemlabs.vellumly');
  mkdirSync(data, { recursive: true });
  writeFileSync(join(data, 'sync-vault.json'), vault(home));
  mkdirSync(join(home, 'Sync', 'Bio'), { recursive: true });
  writeFileSync(join(home, 'Sync', 'Bio', 'cell.md'), '# Cells\n');
  mkdirSync(join(home, 'Theirs'), { recursive: true });
  writeFileSync(join(home, 'Theirs', 'note.md'), '# Theirs\n');
}

const payload = (home: string, folder: string) => ({
  payload: {
    title: 'Cells: Part 1',
    sourcePath: join(home, folder, folder === 'Sync' ? 'Bio/cell.md' : 'note.md'),
    sourceKind: 'note',
    sourceHash: 'abc',
    deckType: 'mcq',
    cards: [
      { cardType: 'mcq', prompt: 'What holds the cell?', answer: 'Membrane', sourceExcerpt: '', choices: '["Membrane","Wall"]' },
      { cardType: 'flashcard', prompt: 'Front', answer: 'Back', sourceExcerpt: 'Cells' },
    ],
  },
});

test('a deck in a sync root is created, reviewed, renamed and removed through the door', async ({ page }) => {
  const backend = await startBackend({ env: { VELLUMLY_TEST_SYNC_ACCOUNT: ACCOUNT }, prepare });
  try {
    await openApp(page, backend.url);
    const sync = join(backend.home, 'Sync');
    const theirs = join(backend.home, 'Theirs');
    const theirsBefore = snapshot(theirs);

    const id = await invokeInPage<number>(page, 'study_deck_create', payload(backend.home, 'Sync'));
    const file = join(sync, 'Vellumly', 'Studio', 'Quizzes', 'Cells Part 1.deck.json');
    const deckFile = JSON.parse(readFileSync(file, 'utf8'));
    expect(Object.keys(deckFile)).toEqual(['cards', 'deckId', 'deckType', 'schema', 'title']);
    expect(deckFile.cards.map((c: { id: string; choices: unknown }) => [c.id, c.choices])).toEqual([
      ['c1', ['Membrane', 'Wall']],
      ['c2', null],
    ]);

    const list = (await invokeInPage<Record<string, unknown>[]>(page, 'study_deck_list'))[0];
    expect(Object.keys(list)).toEqual(['id', 'title', 'sourcePath', 'deckType', 'cardCount', 'dueCount', 'masteredCount', 'boxSum', 'createdAt']);
    const deck = await invokeInPage<{ deck: object; cards: { id: number }[] }>(page, 'study_deck_get', { deckId: id });
    expect(Object.keys(deck)).toEqual(['deck', 'cards']);
    expect(Object.keys(deck.cards[0])).toEqual(['id', 'deckId', 'cardType', 'prompt', 'answer', 'choices', 'sourceExcerpt', 'ord', 'box', 'dueAt', 'consecutiveCorrect', 'lastResult']);

    await invokeInPage(page, 'study_record_review', { cardId: deck.cards[0].id, result: 'correct', newBox: 2, newDueAt: 1_900_000_000 });
    expect(await invokeInPage(page, 'study_deck_stats', { deckId: id })).toEqual({ total: 2, dueNow: 1, mastered: 0, neverReviewed: 1 });
    const studyFiles = readdirSync(join(sync, '.study')).sort();
    expect(studyFiles.map((n) => n.replace(/[0-9a-f-]{36}/, 'DEVICE'))).toEqual(['events.DEVICE.ndjson', 'review.DEVICE.json']);
    const review = JSON.parse(readFileSync(join(sync, '.study', studyFiles[1]), 'utf8'));
    expect(review[deckFile.deckId].c1).toMatchObject({ box: 2, consecutiveCorrect: 1, dueAt: 1_900_000_000_000, lastResult: 'correct' });
    expect(readFileSync(join(sync, '.study', studyFiles[0]), 'utf8').split('\n')).toHaveLength(2);

    expect(await tryInPage(page, 'study_deck_rename', { deckId: id, title: '   ' })).toEqual({ error: 'A deck title cannot be empty.' });
    await invokeInPage(page, 'study_deck_rename', { deckId: id, title: 'Zellen' });
    expect(JSON.parse(readFileSync(file, 'utf8')).title).toBe('Zellen');

    // A deck whose source lies in another account's root is kept in the tables only.
    const elsewhere = await invokeInPage<number>(page, 'study_deck_create', payload(backend.home, 'Theirs'));
    expect(await invokeInPage(page, 'study_rebuild')).toBeNull();

    await invokeInPage(page, 'study_deck_remove', { deckId: id });
    await invokeInPage(page, 'study_deck_remove', { deckId: elsewhere });
    expect(existsSync(file)).toBe(false);
    expect(await invokeInPage(page, 'study_deck_list')).toEqual([]);
    // The review file and the answer log keep the removed deck's entries.
    expect(readdirSync(join(sync, '.study'))).toHaveLength(2);
    expect(snapshot(theirs)).toEqual(theirsBefore);
    expect(await tryInPage(page, 'study_deck_create', { payload: { title: 'x' } })).toEqual({
      error: 'invalid args `payload` for command `study_deck_create`: missing field `sourcePath`',
    });
  } finally {
    await page.context().close();
    await backend.stop();
  }
});

test('signed out, every study command works on the tables and no file is written', async ({ page }) => {
  // Without --test-hooks' account the vault's roots belong to nobody signed in.
  const backend = await startBackend({ prepare });
  try {
    await openApp(page, backend.url);
    const before = { sync: snapshot(join(backend.home, 'Sync')), theirs: snapshot(join(backend.home, 'Theirs')) };
    const id = await invokeInPage<number>(page, 'study_deck_create', payload(backend.home, 'Sync'));
    const deck = await invokeInPage<{ cards: { id: number }[] }>(page, 'study_deck_get', { deckId: id });
    await invokeInPage(page, 'study_record_review', { cardId: deck.cards[1].id, result: 'incorrect', newBox: 1, newDueAt: 0 });
    expect(await invokeInPage(page, 'study_deck_stats', { deckId: id })).toEqual({ total: 2, dueNow: 2, mastered: 0, neverReviewed: 1 });
    await invokeInPage(page, 'study_deck_rename', { deckId: id, title: 'Renamed' });
    expect(await invokeInPage(page, 'study_rebuild')).toBeNull();
    expect((await invokeInPage<{ title: string }[]>(page, 'study_deck_list')).map((d) => d.title)).toEqual(['Renamed']);
    await invokeInPage(page, 'study_deck_remove', { deckId: id });
    expect(await invokeInPage(page, 'study_deck_list')).toEqual([]);
    expect({ sync: snapshot(join(backend.home, 'Sync')), theirs: snapshot(join(backend.home, 'Theirs')) }).toEqual(before);
  } finally {
    await page.context().close();
    await backend.stop();
  }
});
