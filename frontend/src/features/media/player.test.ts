import { describe, expect, it } from 'vitest';
import type { AudioSink } from './audioSink';
import { ReadAloudQueue } from './player';

/** A sink whose clips end when the test says so. */
function fakeSink() {
  const playing: { clip: string; end: () => void; fail: () => void }[] = [];
  const sink: AudioSink & { playing: typeof playing } = {
    playing,
    play: (wav) =>
      new Promise<void>((resolve, reject) => {
        playing.push({ clip: String.fromCharCode(...Array.from(wav)), end: resolve, fail: () => reject(new Error('Audio playback error')) });
      }),
    pause: () => {},
    resume: () => {},
    stop: () => {
      for (const p of playing.splice(0)) p.end();
    },
    position: () => 0,
  };
  return sink;
}

const flush = () => new Promise((r) => setTimeout(r, 0));

function player(failOn: string | null = null) {
  const sink = fakeSink();
  const synthesized: string[] = [];
  const started: number[] = [];
  const startedWords: (readonly (readonly number[])[])[] = [];
  const errors: string[] = [];
  let speed = 1;
  const q = new ReadAloudQueue({
    synthesize: async (text) => {
      synthesized.push(`${text}@${speed}`);
      if (text === failOn) throw new Error('synthesis returned no audio');
      // One word per letter, timed by the speed it was synthesised at.
      const at = speed;
      return { wav: Array.from(text, (c) => c.charCodeAt(0)), words: Array.from(text, (_, i) => [i, i + 1, (i * 100) / at] as const) };
    },
    sink,
    changed: () => {},
    chunkStarted: (i, words) => {
      started.push(i);
      startedWords.push(words);
    },
    failed: (m) => errors.push(m),
  });
  return { q, sink, synthesized, started, startedWords, errors, setSpeed: (s: number) => (speed = s) };
}

const CHUNKS = ['a', 'b', 'c', 'd', 'e', 'f', 'g'];

describe('the read-aloud queue', () => {
  it('plays from the first chunk while synthesising three ahead, one at a time, then asks for the fourth', async () => {
    const p = player();
    p.q.play(CHUNKS, 0);
    expect(p.q.state).toBe('loading');
    await flush();
    expect(p.q.state).toBe('playing');
    expect(p.sink.playing.map((x) => x.clip)).toEqual(['a']);
    expect(p.synthesized).toEqual(['a@1', 'b@1', 'c@1', 'd@1', 'e@1']);
    p.sink.playing[0]?.end();
    await flush();
    expect(p.sink.playing.map((x) => x.clip)).toEqual(['a', 'b']);
    expect(p.synthesized.at(-1)).toBe('f@1');
    expect(p.started).toEqual([0, 1]);
  });

  it('starts at a clamped index, skips both ways within the list, and ends idle at 0', async () => {
    const p = player();
    p.q.play(['a', 'b', 'c'], 9);
    await flush();
    expect(p.q.index).toBe(2);
    p.q.skip(-5);
    await flush();
    expect(p.q.index).toBe(0);
    expect(p.sink.playing.at(-1)?.clip).toBe('a');
    p.q.skip(1);
    await flush();
    expect(p.sink.playing.at(-1)?.clip).toBe('b');
    p.sink.playing.at(-1)?.end();
    await flush();
    p.sink.playing.at(-1)?.end();
    await flush();
    expect(p.q.state).toBe('idle');
    expect(p.q.index).toBe(0);
  });

  it('a failed synthesis ends the reading with the error', async () => {
    const p = player('b');
    p.q.play(['a', 'b', 'c'], 0);
    await flush();
    p.sink.playing[0]?.end();
    await flush();
    expect(p.errors).toEqual(['synthesis returned no audio']);
    expect(p.q.state).toBe('idle');
    expect(p.q.index).toBe(0);
    expect(p.sink.playing).toHaveLength(1);
  });

  it('a speed change synthesises the chunks after the current one again', async () => {
    const p = player();
    p.q.play(CHUNKS, 0);
    await flush();
    p.setSpeed(1.5);
    p.q.speedChanged();
    await flush();
    expect(p.synthesized.slice(5)).toEqual(['b@1.5', 'c@1.5', 'd@1.5']);
    p.sink.playing[0]?.end();
    await flush();
    expect(p.sink.playing.at(-1)?.clip).toBe('b');
    // The words that come with a chunk are those of the audio that plays, not of the stale one.
    expect(p.startedWords).toEqual([[[0, 1, 0]], [[0, 1, 0]]]);
    const long = player();
    long.q.play(['ab', 'cd'], 0);
    await flush();
    long.setSpeed(2);
    long.q.speedChanged();
    await flush();
    long.sink.playing[0]?.end();
    await flush();
    expect(long.startedWords).toEqual([
      [[0, 1, 0], [1, 2, 100]],
      [[0, 1, 0], [1, 2, 50]],
    ]);
  });

  it('stop and pause leave no late audio playing', async () => {
    const p = player();
    p.q.play(CHUNKS, 0);
    await flush();
    p.q.pause();
    expect(p.q.state).toBe('paused');
    p.q.resume();
    expect(p.q.state).toBe('playing');
    p.q.stop();
    await flush();
    expect(p.q.state).toBe('idle');
    expect(p.sink.playing).toHaveLength(0);
  });
});
