import { beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';

const calls: { name: string; args: unknown }[] = [];
let fail = false;
vi.mock('../bridge/clients', () => ({
  call: async (name: string, args: unknown) => {
    calls.push({ name, args });
    if (fail) throw new Error('database is locked');
    return null;
  },
}));

const { rebuildStudy, recordReview, studyDataVersion } = await import('./client');

describe('study client', () => {
  beforeEach(() => {
    calls.length = 0;
    fail = false;
  });

  it('stores an answer with the next box and due time', async () => {
    vi.spyOn(Date, 'now').mockReturnValue(1_000_000_500);
    const next = await recordReview({ id: 7, box: 2, dueAt: 0, consecutiveCorrect: 1 }, 'correct');
    expect(next).toEqual({ box: 3, dueAt: 1_000_000 + 3 * 86400, consecutiveCorrect: 2 });
    expect(calls).toEqual([{ name: 'study_record_review', args: { cardId: 7, result: 'correct', newBox: 3, newDueAt: 1_000_000 + 3 * 86400 } }]);
  });

  it('reports a failed recording as nothing stored', async () => {
    fail = true;
    vi.spyOn(console, 'error').mockImplementation(() => {});
    expect(await recordReview({ id: 7, box: 4, dueAt: 0, consecutiveCorrect: 3 }, 'incorrect')).toBeNull();
  });

  it('raises the data version after a rebuild, failed or not', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const before = get(studyDataVersion);
    await rebuildStudy();
    fail = true;
    await rebuildStudy();
    expect(get(studyDataVersion)).toBe(before + 2);
    expect(calls.map((c) => c.name)).toEqual(['study_rebuild', 'study_rebuild']);
  });
});
