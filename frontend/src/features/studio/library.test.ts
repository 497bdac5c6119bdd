import { describe, expect, it } from 'vitest';
import { deckItems, docItems, itemTypes, masteryPercent, renamedPath } from './library';
import type { DeckSummary } from './decks';

const deck = (id: number, deckType: 'flashcard' | 'mcq', dueCount: number, createdAt: number, title = `D${id}`): DeckSummary => ({
  id,
  title,
  sourcePath: `/n/${title}.md`,
  deckType,
  cardCount: 4,
  dueCount,
  boxSum: 4,
  createdAt,
});

describe('saved items', () => {
  it.each([
    [{ boxSum: 10, cardCount: 10 }, 0],
    [{ boxSum: 50, cardCount: 10 }, 100],
    [{ boxSum: 23, cardCount: 10 }, 33],
    [{ boxSum: 0, cardCount: 0 }, 0],
  ])('mastery of %j is %i%%', (d, pct) => expect(masteryPercent(d)).toBe(pct));

  it('lists documents by prefix and title, searching title and file name', () => {
    const notes = [
      { path: '/s/FAQ - Zebra.md', modifiedMs: 1 },
      { path: '/s/FAQ - apple.markdown', modifiedMs: null },
      { path: '/s/FAQ about.md', modifiedMs: 2 },
      { path: '/s/Study Guide - Bio.md', modifiedMs: 3 },
    ];
    expect(docItems(notes, 'FAQ - ', '').map((d) => d.title)).toEqual(['Zebra', 'apple']);
    expect(docItems(notes, 'FAQ - ', 'markdown').map((d) => d.title)).toEqual(['apple']);
  });

  it('sorts decks by due count, then newest, and counts any non-quiz deck as flash cards', () => {
    const list = [deck(1, 'flashcard', 0, 10), deck(2, 'flashcard', 3, 5), deck(3, 'mcq', 9, 1), { ...deck(4, 'flashcard', 0, 20), deckType: 'other' as 'flashcard' }];
    expect(deckItems(list, 'flashcard', '').map((d) => d.id)).toEqual([2, 4, 1]);
    expect(deckItems(list, 'mcq', '').map((d) => d.id)).toEqual([3]);
    expect(itemTypes('study', []).slice(0, 3).map((t) => t.label)).toEqual(['Flashcards', 'Quizzes', 'Study Guide']);
  });

  it.each([
    ['/s/Mind Map - Bio.md', 'Cell Map', '/s/Mind Map - Cell Map.md'],
    ['/s/Follow-up Email - A - B.md', 'C', '/s/Follow-up Email - C.md'],
    ['C:\\s\\FAQ - Bio.md', 'New', 'C:\\s\\FAQ - New.md'],
  ])('renames %s to %s', (from, title, to) => expect(renamedPath(from, title)).toBe(to));
});
