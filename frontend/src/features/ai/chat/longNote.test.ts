// What the chat answers by itself about a note longer than its budget, with the background
// reading scripted.
import { describe, expect, it, vi } from 'vitest';
import { orientFor, readingReply, type LongNoteAsk, type ReadingDeps } from './longNote';
import type { StartResult } from '../background.svelte';
import type { DeviceClass } from '../budget';
import { splitIntoParts, storeSummary } from '../reading';

const LONG = `# Plan\n\n${'Intro text. '.repeat(40)}\n\n## Budget\n\n${'Figures. '.repeat(40)}\n`;
const ask = (over: Partial<LongNoteAsk> = {}): LongNoteAsk => ({
  scope: 'note',
  noteAvailable: true,
  path: '/lib/Plan.md',
  content: LONG,
  question: 'Summarize this note',
  budget: 200,
  cloudId: null,
  modelPath: '/models/small.gguf',
  ...over,
});
function reading(result: StartResult, compute: DeviceClass = 'gpu') {
  const start = vi.fn<ReadingDeps['start']>(() => result);
  return { start, deps: { start, compute: () => compute } };
}
const STARTED: StartResult = { kind: 'started', parts: 4, cachedParts: 1, etaText: 'about 2 minutes' };

describe('a request to summarise a long note', () => {
  it.each([
    ['a library question', { scope: 'library' as const }],
    ['a note that is not the chat\'s note', { noteAvailable: false }],
    ['a note within the budget', { budget: LONG.length }],
    ['a question that asks for no summary', { question: 'Who approved the budget?' }],
    ['a note not saved yet', { path: null }],
  ])('is not one for %s: the reading does not start', (_case, over) => {
    const { start, deps } = reading(STARTED);
    expect(readingReply('s1', ask(over), deps)).toBeNull();
    expect(start).not.toHaveBeenCalled();
  });

  it('starts the reading of that note, under the engine that will read it', () => {
    const { start, deps } = reading(STARTED);
    readingReply('s1', ask({ cloudId: 'openai' }), deps);
    expect(start).toHaveBeenCalledWith(
      expect.objectContaining({ sessionId: 's1', docPath: '/lib/Plan.md', title: 'Plan', text: LONG, userRequest: 'Summarize this note', budget: 200, engineKey: 'cloud:openai' }),
    );
  });

  it.each([
    ['a summary read before answers at once, marked as from the cache', { kind: 'cached', answer: 'It plans the year.' }, 'gpu', null, 'It plans the year.', { summaryFromCache: true }],
    ['a reading of another note under way is named', { kind: 'refused', runningTitle: 'Diary' }, 'gpu', null, /already reading “Diary”/, {}],
    ['a started reading says how long, with no outline on a fast computer', STARTED, 'gpu', null, /^This document is large, so I will read it in 4 parts — about 2 minutes/, {}],
    ['a started reading on a slow computer gives the outline to go on with', STARTED, 'cpu-slow', null, /^Here is the document at a glance[\s\S]*Budget[\s\S]*4 parts/, {}],
    ['a cloud model reads quickly enough: no outline even on a slow computer', STARTED, 'cpu-slow', 'openai', /^This document is large/, {}],
  ] as const)('%s', (_case, result, compute, cloudId, text, flags) => {
    const { deps } = reading(result as StartResult, compute);
    const reply = readingReply('s1', ask({ cloudId }), deps)!;
    if (typeof text === 'string') expect(reply.text).toBe(text);
    else expect(reply.text).toMatch(text);
    expect(reply.flags).toEqual(flags);
  });
});

describe('a question about a long note', () => {
  it.each([
    ['a library question', { scope: 'library' as const }],
    ['a note within the budget', { budget: LONG.length }],
    ['a note that is not the chat\'s note', { noteAvailable: false }],
  ])('takes no read parts for %s', (_case, over) => {
    expect(orientFor(ask(over))).toBeNull();
  });

  it('is answered from the parts the same engine has read; another engine\'s parts do not count', () => {
    localStorage.clear();
    for (const part of splitIntoParts(LONG, 200)) storeSummary('p', 'local:/models/small.gguf', part, 'The budget figures for the year.');
    const question = 'What are the figures in the budget?';
    expect(orientFor(ask({ question }))?.context).toContain('The budget figures for the year.');
    expect(orientFor(ask({ question, modelPath: '/models/other.gguf' }))).toBeNull();
    expect(orientFor(ask({ question, cloudId: 'openai' }))).toBeNull();
    localStorage.clear();
  });
});
