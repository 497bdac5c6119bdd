import { beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';

const calls: { name: string; args: unknown }[] = [];
let fail = false;
vi.mock('../../base/bridge/index', () => ({
  invoke: async (name: string, args: unknown) => {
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

describe('startTutor', () => {
  it('keeps working while any binding of the host remains, and opens tutor mode only on the opened note', async () => {
    const { bindTutorHost, startTutor } = await import('./tutor');
    const { assistant } = await import('../ai/assistant.svelte');
    const opened: string[] = [];
    const root = { currentPath: null as string | null, openPath: async (p: string) => void (opened.push(p), (root.currentPath = p.endsWith('gone.md') ? null : p)) };
    const unbindRoot = bindTutorHost(root);
    const unbindScreen = bindTutorHost(root);
    unbindScreen();
    await startTutor('/lib/gone.md');
    expect(assistant.tutorMode).toBe(false);
    await startTutor('/lib/Cells.md');
    expect(opened).toEqual(['/lib/gone.md', '/lib/Cells.md']);
    expect([assistant.tutorMode, assistant.open, assistant.agentMode]).toEqual([true, true, false]);
    unbindRoot();
    await startTutor('/lib/Other.md');
    expect(opened).toHaveLength(2);
  });
});
