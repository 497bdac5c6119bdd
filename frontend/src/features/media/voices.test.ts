import { beforeEach, describe, expect, it } from 'vitest';
import { chunkCapFor, clampSpeed, readRtfProfile, readVoice, recordSynthesis, RETIRED_VOICE, speedFor, speedLabel, storeSpeed, wavDurationMs } from './voices';

/** A WAV header (plus optional chunk before the data) for `seconds` of 16-bit mono audio. */
function wav(rate: number, seconds: number, options: { extraChunk?: boolean; riff?: string } = {}): Uint8Array {
  const dataSize = Math.round(rate * 2 * seconds);
  const extra = options.extraChunk ? 8 + 4 : 0;
  const out = new Uint8Array(44 + extra);
  const view = new DataView(out.buffer);
  const put = (at: number, s: string) => [...s].forEach((c, i) => (out[at + i] = c.charCodeAt(0)));
  put(0, options.riff ?? 'RIFF');
  view.setUint32(4, 36 + extra + dataSize, true);
  put(8, 'WAVE');
  put(12, 'fmt ');
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true);
  view.setUint16(22, 1, true);
  view.setUint32(24, rate, true);
  view.setUint32(28, rate * 2, true);
  view.setUint16(32, 2, true);
  view.setUint16(34, 16, true);
  let at = 36;
  if (options.extraChunk) {
    put(at, 'LIST');
    view.setUint32(at + 4, 4, true);
    at += 12;
  }
  put(at, 'data');
  view.setUint32(at + 4, dataSize, true);
  return out;
}

beforeEach(() => localStorage.clear());

describe('WAV durations', () => {
  it.each([
    ['plain header', wav(24000, 2), 2000],
    ['another chunk before the data', wav(16000, 0.5, { extraChunk: true }), 500],
    ['not RIFF', wav(24000, 1, { riff: 'RIFX' }), null],
    ['too short', new Uint8Array(43), null],
  ])('%s', (_name, bytes, expected) => {
    expect(wavDurationMs(bytes)).toBe(expected);
  });
});

describe('speeds', () => {
  it.each([
    [1.3, 1.3],
    [0.1, 0.5],
    [9, 2],
    ['x', 1],
    [Number.NaN, 1],
  ])('clamps %s to %s', (input, expected) => expect(clampSpeed(input)).toBe(expected));

  it("reads a voice's own speed, else the default, and stores a choice as both", () => {
    expect(speedFor('a')).toBe(1);
    localStorage.setItem('vellumly-tts-speed', 'fast');
    expect(speedFor('a')).toBe(1);
    localStorage.setItem('vellumly-tts-speed', '1.4');
    localStorage.setItem('vellumly-tts-speed-by-voice', JSON.stringify({ a: 0.8, b: 'slow' }));
    expect(speedFor('a')).toBe(0.8);
    expect(speedFor('b')).toBe(1.4);
    storeSpeed('b', 5);
    expect(localStorage.getItem('vellumly-tts-speed')).toBe('2');
    expect(JSON.parse(localStorage.getItem('vellumly-tts-speed-by-voice') ?? '')).toEqual({ a: 0.8, b: 2 });
  });

  it('labels speeds with one decimal only when needed', () => {
    expect([0.8, 1, 1.2, 1.5, 2].map(speedLabel)).toEqual(['0.8x', '1x', '1.2x', '1.5x', '2x']);
  });

  it('removes the retired voice when it is read', () => {
    localStorage.setItem('vellumly-tts-voice', RETIRED_VOICE);
    expect(readVoice()).toBeNull();
    expect(localStorage.getItem('vellumly-tts-voice')).toBeNull();
  });
});

describe('real-time factor', () => {
  it('starts at the first sample, then moves 30% towards each new one, and sets the chunk cap', () => {
    expect(chunkCapFor('v')).toBe(0);
    recordSynthesis('v', 1000, wav(24000, 2), 1); // 0.5
    expect(readRtfProfile().v).toEqual({ rtf: 0.5, n: 1, updatedAt: 1 });
    expect(chunkCapFor('v')).toBe(450);
    recordSynthesis('v', 3000, wav(24000, 1), 2); // sample 3 → 0.5 + 0.3 × 2.5 = 1.25
    expect(readRtfProfile().v?.rtf).toBeCloseTo(1.25);
    expect(readRtfProfile().v?.n).toBe(2);
    expect(chunkCapFor('v')).toBe(0);
    expect(recordSynthesis('v', 100, new Uint8Array(10))).toBeNull();
    expect(readRtfProfile().v?.n).toBe(2);
  });
  it('counts an unreadable profile as empty', () => {
    localStorage.setItem('vellumly.tts.rtfProfile', '{oops');
    expect(readRtfProfile()).toEqual({});
  });
});
