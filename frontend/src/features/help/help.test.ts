import { describe, expect, it } from 'vitest';
import { HELP_GROUPS, HELP_TOPICS, noMatchText, searchTopics } from './topics';

describe('help topics', () => {
  it('has 61 topics in 12 groups with unique ids', () => {
    expect(HELP_GROUPS).toHaveLength(12);
    expect(HELP_TOPICS).toHaveLength(61);
    expect(new Set(HELP_TOPICS.map((t) => t.id)).size).toBe(61);
    expect(HELP_TOPICS[0]!.id).toBe('first-launch');
    expect(HELP_TOPICS.at(-1)!.id).toBe('troubleshooting');
  });

  it('matches when every word occurs in label, keywords or group', () => {
    const cases: { query: string; ids: string[] }[] = [
      { query: 'restore caret', ids: ['saving-tabs'] },
      { query: 'restore tabs', ids: ['saving-tabs'] },
      { query: '  SAVING  ', ids: ['saving-tabs', 'save-answer'] },
      { query: 'canvas', ids: ['canvas-basics', 'canvas-outline'] },
      { query: 'zzz', ids: [] },
      { query: 'relocate', ids: ['vellumly-folder'] },
      { query: 'studio flashcards', ids: ['studio-flashcards'] },
    ];
    for (const c of cases) expect(searchTopics(c.query).map((t) => t.id), c.query).toEqual(c.ids);
    expect(searchTopics('')).toHaveLength(61);
    expect(noMatchText('zzz')).toBe('No topics match "zzz".');
  });
});
