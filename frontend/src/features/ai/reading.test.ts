import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { GenerationError } from './stream';
import { CloudConsentDeclinedError } from './consent';
import {
  SUMMARY_CACHE_KEY,
  cacheKey,
  documentOutline,
  etaText,
  firstSentence,
  foldGroups,
  mapReduceSummary,
  orientedContext,
  readSummary,
  runUnits,
  splitIntoParts,
  storeSummary,
  type ReadChat,
  type ReadChatOptions,
} from './reading';
import { holdForeground, reading, resetDocumentSummary, startDocumentSummary, startMessage, statusLine, stopDocumentSummary, summaryNote, takePendingResults } from './background.svelte';

// Paragraphs of n characters; chunkNote keeps 700-character paragraphs apart.
const paras = (...lengths: number[]) => lengths.map((n, i) => String.fromCharCode(97 + (i % 26)).repeat(n)).join('\n\n');

/** A chat that answers from a script and logs what it was asked. */
function scripted(answer: (o: ReadChatOptions, call: number) => string | Error): { chat: ReadChat; asked: ReadChatOptions[] } {
  const asked: ReadChatOptions[] = [];
  const chat: ReadChat = async (o) => {
    asked.push(o);
    const a = answer(o, asked.length);
    if (a instanceof Error) throw a;
    o.onToken?.(a);
    return a;
  };
  return { chat, asked };
}

describe('splitIntoParts', () => {
  it('joins chunks while they fit and cuts an oversized chunk into budget slices', () => {
    expect(splitIntoParts(paras(700, 700, 700), 1402).map((p) => p.length)).toEqual([1402, 700]);
    expect(splitIntoParts(paras(700, 700, 700), 1401).map((p) => p.length)).toEqual([700, 700, 700]);
    expect(splitIntoParts(paras(700, 1500), 600).map((p) => p.length)).toEqual([600, 100, 600, 600, 300]);
    expect(splitIntoParts('', 100)).toEqual([]);
  });
});

describe('foldGroups', () => {
  it('groups five blocks of 3000 with a budget of 8000 into three', () => {
    const blocks = Array.from({ length: 5 }, () => 'x'.repeat(3000));
    expect(foldGroups(blocks, 8000).map((g) => g.length)).toEqual([2, 2, 1]);
  });
});

describe('etaText', () => {
  it.each([
    [0, 'about a minute'],
    [90_000, 'about two minutes'],
    [7 * 60_000, 'about seven minutes'],
    [12 * 60_000, 'about 10 minutes'],
    [53 * 60_000, 'about 55 minutes'],
    [58 * 60_000, 'about an hour'],
    [75 * 60_000, 'about an hour and 20 minutes'],
    [130 * 60_000, 'about 2 hours and 10 minutes'],
    [176 * 60_000, 'about 3 hours'],
  ])('%i ms reads %s', (ms, text) => expect(etaText(ms)).toBe(text));
});

describe('documentOutline', () => {
  it('lists headings with their first body sentence, skipping fenced code and non-prose lines', () => {
    const text = [
      '# The [Cell](https://x) _Theory_',
      '',
      '| a | b |',
      '> quoted',
      '---',
      'Cells are units of life. They divide.',
      '```',
      '## Not a heading',
      '```',
      '## Division',
      '### Empty',
      '#### Deep one',
      'Body under a level-four heading does not belong to Empty.',
      '## `#`',
    ].join('\n');
    expect(documentOutline(text)).toBe('- **The Cell Theory** — Cells are units of life.\n- **Division**\n- **Empty**');
  });
  it('caps the list at twelve and counts the rest', () => {
    const text = Array.from({ length: 14 }, (_, i) => `## S${i}\nText ${i}.`).join('\n');
    const lines = documentOutline(text)?.split('\n') ?? [];
    expect(lines).toHaveLength(13);
    expect(lines.at(-1)).toBe('- …and 2 more sections');
  });
  it('has nothing for a short note without headings and a lead sentence for a long one', () => {
    expect(documentOutline('Just a little text.')).toBeNull();
    expect(documentOutline(`${'word '.repeat(900)}end.`)).toBe(`> ${firstSentence(`${'word '.repeat(900)}end.`, 220)}`);
  });
  it('cuts a long first sentence at a word', () => {
    expect(firstSentence(`${'abcd '.repeat(40)}.`)).toBe(`${'abcd '.repeat(28).trim()}…`);
    expect(firstSentence('One!  Two.')).toBe('One!');
  });
});

describe('orientedContext', () => {
  // Four parts of 1000 characters: with a budget of 1500 one part's full text fits, not two.
  const text = paras(1000, 1000, 1000, 1000);
  const parts = splitIntoParts(text, 1500);
  const summaries: Record<number, string> = { 0: 'about mitochondria energy', 1: 'about membranes', 2: 'about the nucleus and energy' };
  const lookup = (p: string) => summaries[parts.indexOf(p)] ?? null;

  it('picks the matching parts in document order, with a summary where the full text no longer fits', () => {
    expect(parts).toHaveLength(4);
    const r = orientedContext(text, 1500, 'Tell me about the energy of mitochondria', lookup);
    expect(r?.usedParts).toEqual([1, 3]);
    expect(r?.totalParts).toBe(4);
    expect(r?.context).toBe(`## Part 1 of 4\n\n${parts[0]}\n\n## Part 3 of 4 (summary — the full text did not fit)\n\nabout the nucleus and energy`);
  });
  it.each([
    ['too few cached parts', (p: string) => (parts.indexOf(p) === 0 ? 'energy' : null), 'energy'],
    ['only stop words', lookup, 'what does this note say about'],
    ['nothing matches', lookup, 'ribosomes'],
  ])('gives null with %s', (_n, summary, query) => expect(orientedContext(text, 1500, query, summary)).toBeNull());
});

describe('summary cache', () => {
  beforeEach(() => localStorage.clear());

  it('keys entries by kind, engine and fingerprint and never stores blanks', () => {
    storeSummary('p', 'local:/m.gguf', 'part text', 'sum');
    storeSummary('p', 'local:/m.gguf', 'other', '  ');
    expect(readSummary('p', 'local:/m.gguf', 'part text')).toBe('sum');
    expect(readSummary('p', 'cloud:x', 'part text')).toBeNull();
    expect(readSummary('f', 'local:/m.gguf', 'part text')).toBeNull();
    expect(cacheKey('p', 'e', 'foobar')).toBe(`p:2:e:${(0xbf9cf968).toString(36)}-6`);
    expect(Object.keys(JSON.parse(localStorage.getItem(SUMMARY_CACHE_KEY) ?? '{}').entries)).toHaveLength(1);
  });
  it('drops the least recently read entry when the cap is reached', () => {
    const cap = 400;
    storeSummary('p', 'e', 'one', 'x'.repeat(100), localStorage, cap);
    storeSummary('p', 'e', 'two', 'y'.repeat(100), localStorage, cap);
    readSummary('p', 'e', 'one');
    storeSummary('p', 'e', 'three', 'z'.repeat(100), localStorage, cap);
    expect(readSummary('p', 'e', 'one')).not.toBeNull();
    expect(readSummary('p', 'e', 'two')).toBeNull();
    expect(readSummary('p', 'e', 'three')).not.toBeNull();
    expect(localStorage.getItem(SUMMARY_CACHE_KEY)!.length).toBeLessThanOrEqual(cap);
  });
  it('counts a malformed value as empty', () => {
    localStorage.setItem(SUMMARY_CACHE_KEY, '{"tick":');
    expect(readSummary('p', 'e', 'x')).toBeNull();
    storeSummary('p', 'e', 'x', 'ok');
    expect(readSummary('p', 'e', 'x')).toBe('ok');
  });
});

describe('runUnits', () => {
  const units = [1, 2, 3].map((i) => ({ system: 's', user: `u${i}` }));

  it('retries a rejected unit and skips it after its last try', async () => {
    const { chat, asked } = scripted((o) => (o.user === 'u2' ? new GenerationError(new Error('engine died'), 'half') : `ok ${o.user}`));
    const done: number[] = [];
    const out = await runUnits(units, chat, 10, undefined, { retries: 1, skipOnError: true, onUnitDone: (i) => done.push(i) });
    expect(out).toEqual(['ok u1', null, 'ok u3']);
    expect(asked.map((o) => o.user)).toEqual(['u1', 'u2', 'u2', 'u3']);
    expect(done).toEqual([0, 2]);
  });
  it('fails the run without skipping, and rethrows a declined consent at once', async () => {
    await expect(runUnits(units, scripted(() => new Error('boom')).chat, 10, undefined, { retries: 2 })).rejects.toThrow('boom');
    const declined = scripted(() => new CloudConsentDeclinedError('p'));
    await expect(runUnits(units, declined.chat, 10, undefined, { retries: 2, skipOnError: true })).rejects.toBeInstanceOf(CloudConsentDeclinedError);
    expect(declined.asked).toHaveLength(1);
  });
  it('stops with null when aborted between units', async () => {
    const ac = new AbortController();
    const { chat } = scripted(() => (ac.abort(), 'x'));
    expect(await runUnits(units, chat, 10, ac.signal)).toBeNull();
  });
});

describe('mapReduceSummary', () => {
  beforeEach(() => localStorage.clear());

  it('maps the parts not cached, folds until the blocks fit and reduces with the request', async () => {
    const text = paras(700, 700, 700, 700);
    const cache = new Map<string, string>([[splitIntoParts(text, 700)[0] as string, 'cached one']]);
    const { chat, asked } = scripted((o) => (o.system.startsWith('Summarize') ? `summary ${'s'.repeat(300)}` : o.system.startsWith('Combine') ? 'folded' : 'THE ANSWER '));
    const progress: string[] = [];
    const r = await mapReduceSummary(text, 'Cells', 'Summarize it', 700, chat, undefined, {
      partCache: { get: (t) => cache.get(t) ?? null, set: (t, s) => cache.set(t, s) },
      onProgress: (p) => progress.push(`${p.phase}:${p.done}/${p.total}${p.cached ? '*' : ''}`),
    });
    expect(r).toEqual({ answer: 'THE ANSWER', parts: 4, skipped: 0, aborted: false });
    expect(asked[0]?.system).toContain('titled "Cells" (part 2 of 4).');
    expect(asked[0]?.maxTokens).toBe(512);
    expect(cache.size).toBe(4);
    expect(progress).toEqual(['map:1/4*', 'map:2/4', 'map:3/4', 'map:4/4', 'fold:1/2', 'fold:2/2', 'reduce:1/1']);
    const reduce = asked.at(-1)!;
    expect(reduce.system).toContain('The reader\'s request, in their own words: "Summarize it".');
    expect(reduce.user).toBe('folded\n\nfolded');
    expect([reduce.maxTokens, reduce.thinking]).toEqual([2048, false]);
  });
  it('writes the answer from the parts that could be read and counts the others', async () => {
    const { chat } = scripted((o) => (o.system.startsWith('Summarize') ? (o.system.includes('part 1 of') ? new Error('x') : 'short') : 'answer'));
    const r = await mapReduceSummary(paras(700, 700), 'T', 'q', 700, chat, undefined, { reduceThinking: true });
    expect(r).toEqual({ answer: 'answer', parts: 2, skipped: 1, aborted: false });
  });
});

describe('background reading', () => {
  beforeEach(() => {
    localStorage.clear();
    reading.reset();
  });
  afterEach(() => {
    stopDocumentSummary();
    resetDocumentSummary();
  });
  const start = (chat: ReadChat, text = paras(700, 700, 700)) =>
    startDocumentSummary({ sessionId: 's1', docPath: '/n.md', title: 'Cells', text, userRequest: 'Summarize', budget: 700, engineKey: 'local:/m', compute: 'cpu-fast', chat });

  it('waits for foreground chats between parts, then leaves its answer for the chat that asked', async () => {
    const release = holdForeground();
    const { chat, asked } = scripted((o) => (o.system.startsWith('Summarize') ? 'part summary' : 'the summary'));
    const r = start(chat);
    expect(r).toMatchObject({ kind: 'started', parts: 3, cachedParts: 0 });
    await vi.waitFor(() => expect(reading.waitingForForeground).toBe(true));
    expect(asked).toHaveLength(0);
    expect(statusLine('s1')).toBe('Summary paused at part 1 of 3 while I answer you — reading resumes right after.');
    expect(statusLine('other')).toBe('Reading “Cells” in the background for another chat.');
    release();
    await vi.waitFor(() => expect(reading.status).toBe('done'));
    expect(takePendingResults('other')).toEqual([]);
    expect(takePendingResults('s1')).toMatchObject([{ answer: 'the summary', parts: 3, skipped: 0, docPath: '/n.md' }]);
    expect(takePendingResults('s1')).toEqual([]);
    resetDocumentSummary();
    expect(start(chat)).toEqual({ kind: 'cached', answer: 'the summary' });
  });

  it('keeps the parts read when stopped, and the next start resumes with them', async () => {
    // Stopped while the third part is being read: that part's text is not kept.
    let stopAfter = 3;
    const { chat } = scripted((o) => {
      if (o.system.startsWith('Summarize') && --stopAfter === 0) queueMicrotask(stopDocumentSummary);
      return 'part summary';
    });
    start(chat, paras(700, 700, 700, 700, 700));
    await vi.waitFor(() => expect(reading.status).toBe('stopped'));
    resetDocumentSummary();
    const again = start(scripted(() => 'x').chat, paras(700, 700, 700, 700, 700));
    expect(again).toMatchObject({ kind: 'started', parts: 5, cachedParts: 2 });
    expect(startMessage(5, 2, 'about a minute', null)).toContain('I have already read 2 of the 5 parts on an earlier run, so this will be quicker.');
    expect(start(chat)).toEqual({ kind: 'refused', runningTitle: 'Cells' });
  });

  it.each([
    ['every part skipped', () => new Error('no'), 'The note could not be read for a summary. Please try again.'],
    ['a blank answer', (o: ReadChatOptions) => (o.system.startsWith('Summarize') ? 'p' : '  '), 'The model did not produce a summary. Please try again.'],
    ['a long engine error', (o: ReadChatOptions) => (o.system.startsWith('Summarize') ? 'p' : new Error(`${'e'.repeat(400)}  `)), `${'e'.repeat(360)}…`],
  ])('fails on %s', async (_n, answer, message) => {
    start(scripted(answer).chat);
    await vi.waitFor(() => expect(reading.status).toBe('failed'));
    expect(reading.error).toBe(message);
  });

  it('words its notes', () => {
    expect(summaryNote(1, 0)).toBe('Summarized the whole note in 1 part.');
    expect(summaryNote(4, 1)).toBe('Summarized the whole note in 4 parts. 1 part could not be read and was skipped.');
    expect(summaryNote(4, 2)).toBe('Summarized the whole note in 4 parts. 2 parts could not be read and were skipped.');
    expect(startMessage(3, 0, 'about two minutes', '- **A**')).toBe(
      'Here is the document at a glance, from its own structure:\n\n- **A**\n\nThis document is large, so I will read it in 3 parts — about two minutes on this computer. I will keep working in the background and the summary will appear here when it is ready. You can keep using Vellumly meanwhile, and your questions will take priority.',
    );
  });
});
