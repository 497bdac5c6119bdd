import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import type { SttTier } from '../../base/bridge/commands';
import {
  acquireDictationLock,
  chooseSttTier,
  DICTATION_TIMING,
  dictationLock,
  DictationSession,
  dictationReadiness,
  nextDictationState,
  releaseDictationLock,
  spliceDictation,
  tierFit,
  type DictationBackend,
  type DictationEvent,
  type DictationState,
} from './dictation';

describe('dictation state machine', () => {
  const table: [DictationState, DictationEvent, DictationState][] = [
    ['idle', 'start', 'recording'],
    ['recording', 'stop', 'transcribing'],
    ['recording', 'cancel', 'idle'],
    ['transcribing', 'resolved', 'idle'],
    ['transcribing', 'failed', 'error'],
    ['error', 'reset', 'idle'],
    ['error', 'start', 'recording'],
    ['idle', 'stop', 'idle'],
    ['transcribing', 'cancel', 'transcribing'],
    ['recording', 'start', 'recording'],
    ['idle', 'failed', 'idle'],
  ];
  it.each(table)('%s --%s--> %s', (from, event, to) => expect(nextDictationState(from, event)).toBe(to));
});

describe('surface lock', () => {
  beforeEach(() => dictationLock.set(null));
  it('lets one surface hold it; the other waits until it is released by its holder', () => {
    expect(acquireDictationLock('editor')).toBe(true);
    expect(acquireDictationLock('editor')).toBe(true);
    expect(acquireDictationLock('chat')).toBe(false);
    releaseDictationLock('chat');
    expect(get(dictationLock)).toBe('editor');
    releaseDictationLock('editor');
    expect(acquireDictationLock('chat')).toBe(true);
  });
});

const tier = (id: string, installed: boolean, mode = 'offline'): SttTier => ({
  tier_id: id, label: id, language: 'multi', size: '0.6b', installed, approx_size_gb: 0.9, min_ram_gb: 2, recommended_ram_gb: 4, mode,
});

describe('tier choice and readiness', () => {
  it.each([
    [[tier('multilingual', true), tier('en', true)], 'en', 'en'],
    [[tier('multilingual', true), tier('en', true)], 'gone', 'multilingual'],
    [[tier('multilingual', false), tier('en', true)], null, 'en'],
    [[tier('multilingual', false)], 'multilingual', null],
    [[tier('cloud', true, 'online')], null, null],
  ])('%#', (tiers, stored, chosen) => expect(chooseSttTier(tiers, stored)).toBe(chosen));

  it('is ready with the model, or with an installed tier and the engine', () => {
    expect(dictationReadiness(true, [], false, null).ready).toBe(true);
    expect(dictationReadiness(false, [tier('multilingual', true)], true, null)).toEqual({ ready: true, tierId: 'multilingual' });
    expect(dictationReadiness(false, [tier('multilingual', true)], false, null).ready).toBe(false);
  });

  it.each([
    [1.5, 'insufficient'],
    [3, 'tight'],
    [4, 'good'],
  ])('%s GB is %s', (ram, fit) => expect(tierFit(tier('m', true), ram)).toBe(fit));
});

describe('the message box while dictating', () => {
  it.each([
    ['Hello', '', ['world'], '', 'Hello world', 11],
    ['Hello ', ' again', ['world'], '', 'Hello world again', 11],
    ['Hello', 'again', ['world'], '', 'Hello world again', 11],
    ['', ' end', ['one', 'two'], 'thr', 'one two thr end', 11],
    ['a', 'b', [], '', 'ab', 1],
    ['x\n', '', ['line'], '', 'x\nline', 6],
  ])('%j + %j', (before, after, finals, partial, text, caret) => {
    expect(spliceDictation(before, after, finals, partial)).toEqual({ text, caret });
  });
});

/** A back end whose events and answers the test drives. */
function fakeBackend(stopAnswer: () => Promise<string>) {
  const handlers = new Map<string, (t: string) => void>();
  const calls: string[] = [];
  const backend: DictationBackend = {
    start: async () => void calls.push('start'),
    stop: () => (calls.push('stop'), stopAnswer()),
    cancel: async () => void calls.push('cancel'),
    listen: async (event, handler) => {
      handlers.set(event, handler);
      return () => handlers.delete(event);
    },
  };
  return { backend, calls, handlers, send: (event: string, text: string) => handlers.get(event)?.(text) };
}

function session(surface: 'editor' | 'chat', stopAnswer: () => Promise<string>, watchdogMs: number | null = null) {
  const fake = fakeBackend(stopAnswer);
  const seen = { states: [] as string[], finals: [] as string[], partial: '' };
  const s = new DictationSession(
    surface,
    fake.backend,
    { state: (st) => seen.states.push(st), partial: (t) => (seen.partial = t), final: (t) => seen.finals.push(t) },
    { watchdogMs },
  );
  return { s, fake, seen };
}

describe('one recording', () => {
  beforeEach(() => {
    dictationLock.set(null);
    vi.useFakeTimers();
  });
  afterEach(() => vi.useRealTimers());

  it('inserts finals as they come and a leftover live text after the stop', async () => {
    const { s, fake, seen } = session('editor', async () => '');
    expect(await s.start('multilingual')).toBe('started');
    fake.send('dictation-partial', 'hel');
    expect(seen.partial).toBe('hel');
    fake.send('dictation-final', '  hello there ');
    fake.send('dictation-partial', 'and more');
    const stopped = s.stop();
    await vi.advanceTimersByTimeAsync(DICTATION_TIMING.settleMs);
    expect(await stopped).toBe('resolved');
    expect(seen.finals).toEqual(['hello there', 'and more']);
    expect(seen.partial).toBe('');
    expect(seen.states).toEqual(['recording', 'transcribing', 'idle']);
    expect(get(dictationLock)).toBeNull();
    expect(fake.handlers.size).toBe(0);
  });

  it.each([
    ['a text answered by the stop is inserted', async (): Promise<string> => 'from stop', 'resolved', ['from stop']],
    ['an empty answer fails', async (): Promise<string> => '  ', 'failed', []],
    ['a failing stop fails', (): Promise<string> => Promise.reject(new Error('no audio was captured')), 'failed', []],
  ] as const)('without events: %s', async (_name, answer, outcome, finals) => {
    const { s, seen } = session('editor', answer);
    await s.start(null);
    expect(await s.stop()).toBe(outcome);
    expect(seen.finals).toEqual(finals);
    expect(s.state).toBe(outcome === 'failed' ? 'error' : 'idle');
    expect(get(dictationLock)).toBeNull();
  });

  it('in the editor, events without any text fail; in the chat they resolve', async () => {
    for (const surface of ['editor', 'chat'] as const) {
      const { s, fake } = session(surface, async () => '');
      await s.start(null);
      fake.send('dictation-partial', '   ');
      const stopped = s.stop();
      await vi.advanceTimersByTimeAsync(DICTATION_TIMING.settleMs);
      expect(await stopped).toBe(surface === 'editor' ? 'failed' : 'resolved');
    }
  });

  it('gives up on a stop that never answers in the chat and cancels the recording', async () => {
    const { s, fake } = session('chat', () => new Promise<string>(() => {}), 1000);
    await s.start(null);
    const stopped = s.stop();
    await vi.advanceTimersByTimeAsync(1000);
    expect(await stopped).toBe('failed');
    expect(fake.calls).toEqual(['start', 'stop', 'cancel']);
    expect(get(dictationLock)).toBeNull();
  });

  it('refuses to start while the other surface records, and cancels back to idle', async () => {
    const chat = session('chat', async () => '');
    const editor = session('editor', async () => '');
    await chat.s.start(null);
    expect(await editor.s.start(null)).toBe('busy');
    expect(chat.s.cancel()).toBe(true);
    expect(chat.s.state).toBe('idle');
    expect(chat.fake.calls).toEqual(['start', 'cancel']);
    expect(await editor.s.start(null)).toBe('started');
  });

  it('a start that fails releases the lock and stays idle', async () => {
    const { s, fake } = session('editor', async () => '');
    fake.backend.start = () => Promise.reject(new Error('cannot open microphone: busy'));
    expect(await s.start(null)).toBe('failed');
    expect(s.state).toBe('idle');
    expect(get(dictationLock)).toBeNull();
    expect(fake.handlers.size).toBe(0);
  });
});
