import { describe, expect, it, vi } from 'vitest';
import type { WebResult } from '../../../base/model';
import type { Hit, NoteSource } from '../chat';
import {
  NO_ANSWER_TEXT,
  NO_MODEL_TEXT,
  QUESTION_NOT_SAVED_TEXT,
  THOUGHT_WITHOUT_ANSWER_TEXT,
  TITLE_NOT_SAVED_TEXT,
  answerMessage,
  answerProblem,
  citeAnswer,
  gatherContext,
  gateQuestion,
  maxTokensFor,
  saveQuestion,
  streamAnswer,
  type ContextIo,
  type MessageStore,
} from './send';
import type { AnswerExtras } from './types';

vi.spyOn(console, 'error').mockImplementation(() => {});

describe('gating a question', () => {
  const base = { question: 'Why?', cloudId: null, modelError: '', modelPath: '/m.gguf', consented: false, cloudBudget: 100, localBudget: 10 };
  it.each([
    ['a local model ready', {}, { kind: 'go', budget: 10 }],
    ['the model failing to resolve', { modelError: 'The model file is missing.' }, { kind: 'refuse', message: 'The model file is missing.' }],
    ['no local model chosen', { modelPath: null }, { kind: 'refuse', message: NO_MODEL_TEXT }],
    ['a cloud model not yet agreed to', { cloudId: 'openai', modelPath: null }, { kind: 'consent' }],
    ['a cloud model agreed to, with its own budget', { cloudId: 'openai', consented: true, question: 'x'.repeat(50) }, { kind: 'go', budget: 100 }],
    ['a question just at the budget', { question: 'x'.repeat(10) }, { kind: 'go', budget: 10 }],
  ])('%s', (_, change, want) => {
    expect(gateQuestion({ ...base, ...change })).toEqual(want);
  });

  it('refuses a question over the budget with its length and the limit', () => {
    const gate = gateQuestion({ ...base, question: 'x'.repeat(11) });
    expect(gate.kind).toBe('refuse');
    expect(gate.kind === 'refuse' && gate.message).toMatch(/11 characters; the limit here is about 10/);
  });
});

function fakeStore(fail: { add?: boolean; rename?: boolean } = {}) {
  const writes: string[] = [];
  const store: MessageStore = {
    addMessage: async (sessionId, role, content, ordinal) => {
      if (fail.add) throw new Error('database is locked');
      writes.push(`add ${sessionId} ${ordinal} ${role} ${content}`);
      return `m${ordinal}`;
    },
    renameSession: async (id, title) => {
      if (fail.rename) throw new Error('database is locked');
      writes.push(`rename ${id} ${title}`);
    },
    touchSession: async (id) => void writes.push(`touch ${id}`),
  };
  return { store, writes };
}

describe('saving a question', () => {
  it.each([
    ['a later question keeps the title', {}, 3, { id: 'm3', title: null, problem: null }, ['add s 3 user Why  now?']],
    ['the first question names the chat', {}, 0, { id: 'm0', title: 'Why now?', problem: null }, ['add s 0 user Why  now?', 'rename s Why now?']],
    ['a question that cannot be stored is not sent', { add: true }, 0, { id: null, title: null, problem: QUESTION_NOT_SAVED_TEXT }, []],
    // The question is stored, so it stays on screen, but it is not sent without its chat's title.
    ['a title that cannot be stored stops the send', { rename: true }, 0, { id: 'm0', title: null, problem: TITLE_NOT_SAVED_TEXT }, ['add s 0 user Why  now?']],
  ])('%s', async (_, fail, ordinal, want, writes) => {
    const f = fakeStore(fail);
    expect(await saveQuestion(f.store, 's', 'Why  now?', ordinal)).toEqual(want);
    expect(f.writes).toEqual(writes);
  });
});

const web: WebResult[] = [{ title: 'A page', url: 'https://example.org', snippet: 'text' } as WebResult];
const hit: Hit = { path: '/w/a.md', text: 'passage', startOffset: 0 } as Hit;

function contextIo(over: Partial<ContextIo> = {}) {
  const seen: string[] = [];
  const io: ContextIo = {
    webSearch: async () => web,
    retrieve: async () => [hit],
    embedPath: () => '/models/embed.gguf',
    indexedChunks: () => 4,
    onStatus: (s) => void seen.push(`status ${s}`),
    onSearchKeyMissing: () => void seen.push('needs key'),
    current: () => true,
    ...over,
  };
  return { io, seen };
}

describe('gathering the context', () => {
  it.each([
    ['a general question without the web asks nothing', false, 'general', {}, { web: [], hits: [], noNotesYet: false, notCovered: false }, []],
    ['the web adds its results', true, 'note', {}, { web, hits: [], noNotesYet: false, notCovered: false }, ['status web']],
    ['the library adds passages', false, 'library', {}, { web: [], hits: [hit], noNotesYet: false, notCovered: false }, ['status notes']],
    ['an empty index says no notes are indexed yet', false, 'library', { indexedChunks: () => 0 }, { web: [], hits: [], noNotesYet: true, notCovered: false }, []],
    ['no search model says the same', false, 'library', { embedPath: () => null }, { web: [], hits: [], noNotesYet: true, notCovered: false }, []],
    ['nothing matching says the notes do not cover it', false, 'library', { retrieve: async () => [] }, { web: [], hits: [], noNotesYet: false, notCovered: true }, ['status notes']],
    [
      'a failed retrieval answers without passages',
      false,
      'library',
      { retrieve: async () => Promise.reject(new Error('engine gone')) },
      { web: [], hits: [], noNotesYet: false, notCovered: false },
      ['status notes'],
    ],
    [
      'a missing search key asks for one and still answers',
      true,
      'general',
      { webSearch: async () => Promise.reject(new Error('no-search-key')) },
      { web: [], hits: [], noNotesYet: false, notCovered: false },
      ['status web', 'needs key'],
    ],
    [
      'another web failure only goes to the console',
      true,
      'general',
      { webSearch: async () => Promise.reject(new Error('offline')) },
      { web: [], hits: [], noNotesYet: false, notCovered: false },
      ['status web'],
    ],
  ] as const)('%s', async (_, webOn, scope, over, want, seen) => {
    const c = contextIo(over as Partial<ContextIo>);
    expect(await gatherContext('Why?', webOn, scope, c.io)).toEqual(want);
    expect(c.seen).toEqual(seen);
  });

  it('reads the index counts after the web search, not before', async () => {
    let chunks = 0;
    const c = contextIo({
      indexedChunks: () => chunks,
      webSearch: async () => {
        chunks = 5;
        return [];
      },
    });
    expect((await gatherContext('Why?', true, 'library', c.io))?.hits).toEqual([hit]);
  });

  it('gives up, without searching the notes, once the question is stopped during the web search', async () => {
    let live = true;
    const retrieve = vi.fn(async () => [hit]);
    const c = contextIo({
      retrieve,
      current: () => live,
      webSearch: async () => {
        live = false;
        return web;
      },
    });
    expect(await gatherContext('Why?', true, 'library', c.io)).toBeNull();
    expect(retrieve).not.toHaveBeenCalled();
  });
});

describe('streaming an answer', () => {
  const request = { messages: [{ role: 'user' as const, content: 'Why?' }], thinking: true, maxTokens: 400 };

  it('collects the pieces and the reasoning, and hands the model the request', async () => {
    const shown: string[] = [];
    let asked: unknown;
    const result = await streamAnswer(request, {
      stream: async (o) => {
        asked = { messages: o.messages, thinking: o.thinking, maxTokens: o.maxTokens };
        o.onReasoning('hm');
        o.onToken('Be');
        o.onToken('cause.');
      },
      current: () => true,
      onText: (whole) => shown.push(whole),
      onReasoning: () => {},
    });
    expect(asked).toEqual(request);
    expect(result).toEqual({ answer: 'Because.', reasoning: 'hm', failure: null });
    expect(shown).toEqual(['Be', 'Because.']);
  });

  it('keeps what arrived before a failure, and the failure as text', async () => {
    const result = await streamAnswer(request, {
      stream: async (o) => {
        o.onToken('Half');
        throw new Error('The engine stopped.');
      },
      current: () => true,
      onText: () => {},
      onReasoning: () => {},
    });
    expect(result).toEqual({ answer: 'Half', reasoning: '', failure: 'The engine stopped.' });
  });

  it('ignores pieces that arrive after the answer was stopped', async () => {
    let live = true;
    const shown: string[] = [];
    const result = await streamAnswer(request, {
      stream: async (o) => {
        o.onToken('Kept');
        live = false;
        o.onToken(' dropped');
        o.onReasoning('late');
      },
      current: () => live,
      onText: (whole) => shown.push(whole),
      onReasoning: (p) => shown.push(p),
    });
    expect(result).toEqual({ answer: 'Kept', reasoning: '', failure: null });
    expect(shown).toEqual(['Kept']);
  });
});

describe('after the stream', () => {
  it.each([
    ['an answer', null, 'Because.', '', ''],
    ['a failure', 'The engine stopped.', 'Half', '', 'The engine stopped.'],
    ['an empty failure', '', '', '', "Couldn't reach the model. Try again, and if it keeps failing check Settings → Local Models."],
    ['only reasoning', null, '  ', 'hm', THOUGHT_WITHOUT_ANSWER_TEXT],
    ['nothing at all', null, '', '', NO_ANSWER_TEXT],
  ])('%s', (_, failure, answer, reasoning, want) => {
    expect(answerProblem(failure, answer, reasoning)).toBe(want);
  });

  it.each([
    [0, false, undefined],
    [3, false, 400],
    [3, true, 2048],
  ])('caps an answer from %i passages (cloud %s) at %s tokens', (hits, cloud, want) => {
    expect(maxTokensFor(hits, cloud)).toBe(want);
  });
});

describe('the stored answer', () => {
  const a: NoteSource = { path: '/w/a.md', name: 'a', quote: 'qa', startOffset: 0, endOffset: 2 } as NoteSource;
  const b: NoteSource = { path: '/w/b.md', name: 'b', quote: 'qb', startOffset: 0, endOffset: 2 } as NoteSource;
  const extras = (over: Partial<AnswerExtras> = {}): AnswerExtras => ({
    sources: [],
    noteSources: [a, b],
    contextPaths: ['/w/a.md', '/w/b.md'],
    noNotesYet: false,
    notePartial: false,
    ...over,
  });

  it('keeps only the notes the answer cites', () => {
    const cited = citeAnswer('Only the second [2].', extras());
    expect(cited.noteSources.map((n) => n.path)).toEqual(['/w/b.md']);
  });

  it('leaves an answer without note sources as it is', () => {
    expect(citeAnswer('Plain [1].', extras({ noteSources: [] }))).toEqual({ text: 'Plain [1].', noteSources: [] });
  });

  it('shows the reasoning, the flags and the oriented parts, and no proposal without its context', () => {
    const m = answerMessage(
      { id: 'm1', text: 'Because.', ordinal: 1, reasoning: '', noteSources: [] },
      extras({ notePartial: true, oriented: { context: 'x', usedParts: [1, 3], totalParts: 4 } as never }),
    );
    expect(m).toMatchObject({ id: 'm1', role: 'assistant', content: 'Because.', ordinal: 1, notePartial: true, noteOrientedParts: [1, 3], noteOrientedTotal: 4, proposal: null });
    expect(m.reasoning).toBeUndefined();
  });
});
