import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { charBudgetFor, contextSizeFor, ctxSizeOptions, classify, effectiveClass, fastestSummaryPace, resetDeviceClass } from './budget';
import { parseStreamEvent, makeGenerator, clampBudget, GenerationError, type ChatOptions } from './stream';
import { CloudConsentDeclinedError, ensureCloudConsent } from './consent';
import { countWords, elapsedFromDeliveries, mergePace, paceLabel, readPace, sampleRate, PACE_KEY, LEGACY_PACE_KEY } from './pace';
import { customRating, defaultTier, fitRating, listLabel, memoryRating, type FitContext } from './fit';
import { pendingCloudConsent, answerCloudConsent } from '../../base/dialogs/service';
import type { ModelTier } from '../../base/model';

vi.mock('../../base/bridge', () => ({
  invoke: (name: string) => Promise.reject(`Command ${name} not found`),
  errorText: (e: unknown) => (e instanceof Error ? e.message : String(e)),
  Channel: class {},
  listenEvent: () => Promise.resolve(() => {}),
}));

beforeEach(() => localStorage.clear());

describe('stream events', () => {
  it.each([
    ['{"k":"c","t":"Hello"}', { k: 'c', t: 'Hello' }],
    ['{"k":"r","t":"hmm"}', { k: 'r', t: 'hmm' }],
    ['{"k":"f","t":"length"}', { k: 'f', t: 'length' }],
    ['not json {', { k: 'c', t: 'not json {' }],
    ['{"k":"x","t":"odd"}', { k: 'c', t: '{"k":"x","t":"odd"}' }],
    ['{"k":"c","t":5}', { k: 'c', t: '{"k":"c","t":5}' }],
    ['"just a string"', { k: 'c', t: '"just a string"' }],
    ['null', { k: 'c', t: 'null' }],
  ])('%s', (message, event) => expect(parseStreamEvent(message)).toEqual(event));
});

describe('budgets per device class', () => {
  it.each([
    // stored, class, context, note characters
    [null, 'gpu', 16384, 46668],
    [null, 'cpu-fast', 16384, 46668],
    [null, 'cpu-slow', 8192, 8000],
    ['32768', 'gpu', 32768, 99097],
    ['32768', 'cpu-slow', 8192, 8000],
    ['0', 'gpu', 0, 99097],
    ['0', 'cpu-slow', 8192, 8000],
    ['4096', 'cpu-fast', 4096, 8000],
    ['4096', 'cpu-slow', 4096, 8000],
    ['12345', 'gpu', 16384, 46668],
    ['banana', 'cpu-slow', 8192, 8000],
  ] as const)('stored %s on %s gives context %i and %i characters', (stored, cls, ctx, chars) => {
    expect(contextSizeFor(stored, cls)).toBe(ctx);
    expect(charBudgetFor(ctx, cls)).toBe(chars);
  });

  it.each([
    ['RTX 4070', 'x86_64', 'gpu'],
    [null, 'aarch64', 'cpu-fast'],
    [null, 'arm64', 'cpu-fast'],
    [null, 'x86_64', 'cpu-slow'],
  ] as const)('GPU %s on %s is %s', (gpu, arch, cls) => expect(classify(gpu, arch)).toBe(cls));

  it.each([
    ['cpu-slow', null, 'cpu-slow'],
    ['cpu-slow', 3000, 'cpu-fast'],
    ['gpu', 4001, 'cpu-slow'],
    ['gpu', 4000, 'gpu'],
    ['cpu-fast', 4000, 'cpu-fast'],
  ] as const)('base %s with summary pace %s is %s', (base, pace, cls) => expect(effectiveClass(base, pace)).toBe(cls));

  it('reads the smallest summary pace and counts an unreadable record as none', () => {
    expect(fastestSummaryPace('{"local:/a":5200,"cloud:x":900}')).toBe(900);
    expect(fastestSummaryPace('{oops')).toBeNull();
    expect(fastestSummaryPace(null)).toBeNull();
  });

  it('labels the context choices with the default of this computer', () => {
    expect(ctxSizeOptions(null).map((o) => o.label)).toEqual(['4096 (Fastest)', '8192', '16384 (Default)', '32768 (Largest)', 'Model Maximum']);
    expect(ctxSizeOptions(8192).map((o) => o.label)).toEqual(['4096 (Fastest)', '8192 (Default for this computer)', '16384', '32768 (Largest)', 'Model Maximum']);
    expect(ctxSizeOptions(16384).map((o) => o.label)[2]).toBe('16384 (Default for this computer)');
  });
});

describe('makeGenerator', () => {
  beforeEach(() => resetDeviceClass('gpu'));
  afterEach(() => resetDeviceClass());

  it.each([
    // maxTokens, thinking, ctx, prompt chars, budget
    [1024, false, 16384, 400, 1024],
    [1024, true, 16384, 400, 2224],
    [4000, false, 4096, 400, 3484],
    [4000, false, 4096, 16000, 256],
    [4000, false, 0, 400000, 4000],
  ])('asks %i tokens (thinking %s) in context %i with %i prompt characters: %i', (max, thinking, ctx, chars, budget) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    expect(clampBudget(max, thinking, ctx, chars)).toBe(budget);
    expect(warn.mock.calls.length > 0).toBe(budget < max + (thinking ? 1200 : 0));
    warn.mockRestore();
  });

  function scripted(steps: (o: ChatOptions) => Promise<void>) {
    const seen: ChatOptions[] = [];
    return { seen, stream: (o: ChatOptions) => (seen.push(o), steps(o)) };
  }

  it('sends system and user, clamps against the stored context, and reports the whole text', async () => {
    localStorage.setItem('vellumly-ctx-size', '4096');
    const { seen, stream } = scripted(async (o) => ['Hel', 'lo'].forEach((t) => o.onToken(t)));
    const wholes: string[] = [];
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const text = await makeGenerator(stream, true)({ system: 'S', user: 'x'.repeat(3999), maxTokens: 3000, onToken: (w) => wholes.push(w) });
    expect(text).toBe('Hello');
    expect(wholes).toEqual(['Hel', 'Hello']);
    expect(seen[0]?.messages).toEqual([
      { role: 'system', content: 'S' },
      { role: 'user', content: 'x'.repeat(3999) },
    ]);
    expect(seen[0]).toMatchObject({ ctxSize: 4096, maxTokens: 4096 - 1000 - 512, thinking: true });
    const noSystem = scripted(async () => {});
    await makeGenerator(noSystem.stream)({ system: '', user: 'u', maxTokens: 10 });
    expect(noSystem.seen[0]?.messages).toEqual([{ role: 'user', content: 'u' }]);
  });

  it('rejects a stream error with the partial text kept, and a declined consent as it is', async () => {
    const failing = scripted(async (o) => {
      o.onToken('half an ');
      throw 'The request was stopped.';
    });
    const error = await makeGenerator(failing.stream)({ system: '', user: 'u', maxTokens: 10 }).catch((e) => e);
    expect(error).toBeInstanceOf(GenerationError);
    expect(error.message).toBe('The request was stopped.');
    expect(error.partialText).toBe('half an ');
    const declined = scripted(async () => {
      throw new CloudConsentDeclinedError('openai');
    });
    await expect(makeGenerator(declined.stream)({ system: '', user: 'u', maxTokens: 10 })).rejects.toBeInstanceOf(CloudConsentDeclinedError);
  });

  it('resolves with the text so far once aborted and ignores later pieces', async () => {
    vi.useFakeTimers();
    let push: (t: string) => void = () => {};
    const { stream } = scripted((o) => {
      push = o.onToken;
      return new Promise(() => {}); // never ends by itself
    });
    const abort = new AbortController();
    const result = makeGenerator(stream)({ system: '', user: 'u', maxTokens: 10, signal: abort.signal });
    push('so far');
    abort.abort();
    await vi.advanceTimersByTimeAsync(200);
    push(' and more');
    expect(await result).toBe('so far');
    vi.useRealTimers();
  });
});

describe('generation pace', () => {
  const ten = 'one two three four five six seven eight nine ten';
  it.each([
    ['ten words over one second', ten, [0, 500, 1000], 10],
    ['nine words do not count', 'one two three four five six seven eight nine', [0, 1000], null],
    ['under 100 ms does not count', ten, [0, 99], null],
    ['a gap over 30 s spoils the sample', ten, [0, 30001, 31000], null],
    ['a gap of exactly 30 s is kept', ten, [0, 30000], 1 / 3],
    ['too fast to be real', `${ten} ${ten} ${ten} ${ten} ${ten} ${ten} ${ten}`, [0, 100], null],
    ['pieces without letters or digits are no words', `${ten} -- ** ##`, [0, 2000], 5],
  ])('%s', (_case, answer, times, rate) => {
    const r = sampleRate(answer, times);
    if (rate === null) expect(r).toBeNull();
    else expect(r).toBeCloseTo(rate, 6);
  });

  it('counts elapsed time from the first delivery and words containing a letter or digit', () => {
    expect(elapsedFromDeliveries([1000, 1200, 1500])).toBe(500);
    expect(countWords(' a-b  ... 42\n—\tx ')).toBe(3);
  });

  it('smooths the same model, replaces another, and drops the older key on reading', () => {
    let record = mergePace({}, 'balanced', '/m/small.gguf', 10);
    record = mergePace(record, 'balanced', '/other/small.gguf', 5);
    expect(record.balanced).toEqual({ wps: 8, model: 'small.gguf' });
    record = mergePace(record, 'balanced', '/m/new.gguf', 3);
    expect(record.balanced).toEqual({ wps: 3, model: 'new.gguf' });
    localStorage.setItem(LEGACY_PACE_KEY, '{}');
    localStorage.setItem(PACE_KEY, '{"high":{"wps":2,"model":"h.gguf"},"bad":{"wps":"x"}}');
    expect(readPace()).toEqual({ high: { wps: 2, model: 'h.gguf' } });
    expect(localStorage.getItem(LEGACY_PACE_KEY)).toBeNull();
    localStorage.setItem(PACE_KEY, 'not json');
    expect(readPace()).toEqual({});
  });

  it.each([
    [null, 'Speed is measured the first time you use this model'],
    [0, 'Speed is measured the first time you use this model'],
    [0.05, 'Less than 0.1 words per second on this computer'],
    [0.44, 'About 0.4 words per second on this computer'],
    [0.96, 'About 1 word per second on this computer'],
    [1.4, 'About 1 word per second on this computer'],
    [7.6, 'About 8 words per second on this computer'],
  ])('%s words per second reads "%s"', (wps, label) => expect(paceLabel(wps)).toBe(label));
});

describe('model fit', () => {
  it.each([
    [8, 16, 0, 'insufficient'],
    [8, 16, 16, 'recommended'],
    [8, 16, 12, 'works'],
    [8, 16, 7.9, 'insufficient'],
  ] as const)('min %i, recommended %i, total %i: %s', (min, rec, total, rating) => expect(memoryRating(min, rec, total)).toBe(rating));

  it.each([
    ['works', null, 'gpu', 1, 'works'],
    ['recommended', 3.5, 'cpu-slow', 5, 'recommended'],
    ['recommended', 3.4, 'gpu', 1, 'works'],
    ['recommended', null, 'cpu-slow', 2.1, 'works'],
    ['recommended', null, 'cpu-slow', 2, 'recommended'],
    ['recommended', null, 'cpu-fast', 9, 'recommended'],
  ] as const)('memory %s, rate %s, %s, %i GB: %s', (memory, rate, cls, size, fit) => expect(fitRating(memory, rate, cls, size)).toBe(fit));

  it.each([
    [4, 8192, 16, 'recommended'],
    [4, 4096, 16, 'works'],
    [4, null, 7, 'insufficient'],
  ] as const)('custom %i GB with %s MiB VRAM and %i GB RAM: %s', (size, vram, ram, r) => expect(customRating(size, vram, ram)).toBe(r));

  const tier = (tier_id: string, size: number, min: number, rec: number, extra: Partial<ModelTier> = {}): ModelTier => ({
    tier_id,
    label: tier_id,
    installed: false,
    approx_size_gb: size,
    min_ram_gb: min,
    recommended_ram_gb: rec,
    kind: 'chat',
    is_custom: false,
    source_label: null,
    has_chat_template: true,
    ...extra,
  });
  const tiers = [
    tier('balanced', 2.5, 6, 8),
    tier('high', 5, 12, 16),
    tier('embedding', 9, 1, 1, { kind: 'embedding' }),
    tier('custom-1', 20, 1, 1, { is_custom: true }),
  ];
  const ctx = (over: Partial<FitContext>): FitContext => ({ totalRamGb: 32, freeVramMib: null, deviceClass: 'gpu', rateOf: () => null, ...over });

  it.each([
    ['plenty of memory takes the largest', ctx({}), 'high'],
    ['16 GB of RAM still fits the larger one', ctx({ totalRamGb: 16 }), 'high'],
    ['12 GB leaves only the smaller one recommended', ctx({ totalRamGb: 12 }), 'balanced'],
    ['a slow machine without measurements takes neither large model', ctx({ deviceClass: 'cpu-slow' }), 'balanced'],
    ['a measured slow high tier is passed over', ctx({ rateOf: (t) => (t === 'high' ? 2 : null) }), 'balanced'],
    ['nothing recommended falls back to balanced', ctx({ totalRamGb: 4 }), 'balanced'],
  ])('%s', (_case, c, id) => expect(defaultTier(tiers, c)).toBe(id));

  it('shows the recommended label only on the default choice', () => {
    expect(listLabel('recommended', true)).toBe('Recommended for your system');
    expect(listLabel('recommended', false)).toBeNull();
    expect(listLabel('works', false)).toBe('Works, may be slower');
    expect(listLabel('insufficient', true)).toBe('Not enough memory');
  });
});

describe('cloud consent', () => {
  afterEach(() => answerCloudConsent(false));

  it('asks once per provider: a second caller shares the answer, another provider waits its turn', async () => {
    const a1 = ensureCloudConsent('openai');
    const a2 = ensureCloudConsent('openai');
    const b = ensureCloudConsent('anthropic');
    await Promise.resolve();
    expect(get(pendingCloudConsent)?.providerId).toBe('openai');
    answerCloudConsent(true);
    expect(await a1).toBe(true);
    expect(await a2).toBe(true);
    expect(localStorage.getItem('vellumly-cloud-consent-openai')).toBe('true');
    for (let i = 0; i < 5; i++) await Promise.resolve();
    expect(get(pendingCloudConsent)?.providerId).toBe('anthropic');
    answerCloudConsent(false);
    expect(await b).toBe(false);
    expect(localStorage.getItem('vellumly-cloud-consent-anthropic')).toBeNull();
    // Stored consent answers at once, with nothing on screen.
    expect(await ensureCloudConsent('openai')).toBe(true);
    expect(get(pendingCloudConsent)).toBeNull();
  });

  it('a caller waiting for another provider takes a consent given meanwhile without asking', async () => {
    const a = ensureCloudConsent('gemini');
    const b = ensureCloudConsent('openrouter');
    localStorage.setItem('vellumly-cloud-consent-openrouter', 'true');
    answerCloudConsent(false);
    expect(await a).toBe(false);
    expect(await b).toBe(true);
    expect(get(pendingCloudConsent)).toBeNull();
  });
});
