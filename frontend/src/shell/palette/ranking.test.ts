import { describe, expect, it } from 'vitest';
import { capturePhrase, labelScore, rankItems, timePhrase, type PaletteItem } from './ranking';

const item = (label: string, section: PaletteItem['section'] = 'actions', recency?: number): PaletteItem => ({
  id: `${section}:${label}`,
  label,
  section,
  recency,
  run: () => {},
  score: 0,
});

describe('palette label score', () => {
  it.each([
    // query, label, score
    ['nm', 'Note Map', 2 / 8 + 0.5 + 0.25],
    ['nm', 'New Canvas', 0],
    ['map', 'Note Map', 3 / 8], // found, but neither at the start nor on word starts only
    ['nt', 'Note', 2 / 4 + 0.5], // t is inside a word
    ['NOTE', 'note map', 4 / 8 + 0.5 + 0], // case-blind; o, t, e are inside the word
    ['sf', 'save-file', 2 / 9 + 0.5 + 0.25], // "-" starts a word
    ['ba', 'a/b.c', 0], // order matters
    ['', 'Note Map', 0],
  ])('%s in %s scores %d', (query, label, expected) => {
    expect(labelScore(query, label)).toBeCloseTo(expected, 10);
  });
});

describe('palette ranking', () => {
  it('scores "Note Map" 1.0 for "nm" and drops "New Canvas"', () => {
    const ranked = rankItems([item('New Canvas'), item('Note Map')], ' nm ');
    expect(ranked.map((i) => [i.label, i.score])).toEqual([['Note Map', 1]]);
  });

  it('adds recency and breaks ties by label', () => {
    const ranked = rankItems([item('beta', 'files'), item('alpha', 'files'), item('abc', 'recent', 1)], 'a');
    // "abc": 1/3 + 0.5 + 0.25 + 0.3; "alpha": 1/5 + 0.75; "beta": 1/4 only
    expect(ranked.map((i) => i.label)).toEqual(['abc', 'alpha', 'beta']);
  });

  it('with an empty query groups sections, orders by recency and leaves out files and search', () => {
    const ranked = rankItems(
      [item('f', 'files'), item('a1', 'actions'), item('r-old', 'recent', 0.25), item('r-new', 'recent', 1), item('t', 'trail', 1)],
      '',
    );
    expect(ranked.map((i) => i.label)).toEqual(['t', 'r-new', 'r-old', 'a1']);
    expect(ranked.every((i) => i.score === 1)).toBe(true);
  });

  it('keeps at most 12 review items with an empty query and 50 items with a query', () => {
    const reviews = Array.from({ length: 20 }, (_, i) => item(`note ${i}`, 'review'));
    expect(rankItems(reviews, '')).toHaveLength(12);
    const many = Array.from({ length: 80 }, (_, i) => item(`note ${i}`, 'files'));
    expect(rankItems(many, 'n')).toHaveLength(50);
  });
});

describe('palette hints', () => {
  const now = new Date(2026, 5, 17, 15, 0).getTime(); // a Wednesday afternoon
  const minutes = (m: number) => now - m * 60_000;
  it.each([
    [now + 5000, 'just now'], // a clock that went back counts as now
    [minutes(0.5), 'just now'],
    [minutes(5), 'you were here a few minutes ago'],
    [minutes(42.4), 'you were here about 42 minutes ago'],
    [new Date(2026, 5, 17, 8, 0).getTime(), 'you were here earlier today'],
    [new Date(2026, 5, 16, 23, 0).getTime(), 'you were here yesterday'],
    [new Date(2026, 5, 10).getTime(), 'you were here earlier'],
  ])('trail visit at %d reads "%s"', (ts, phrase) => {
    expect(timePhrase(ts, now)).toBe(phrase);
  });

  it.each([
    [new Date(2026, 5, 17, 1).getTime(), 'captured today'],
    [new Date(2026, 5, 16, 23).getTime(), 'captured yesterday'],
    [new Date(2026, 5, 12).getTime(), 'captured Friday'],
    [new Date(2026, 5, 8).getTime(), 'captured last week'],
    [new Date(2026, 4, 2).getTime(), 'captured on 2 May'],
  ])('capture at %d reads "%s"', (t, phrase) => {
    expect(capturePhrase(t, now, 'en-GB')).toBe(phrase);
  });
});
