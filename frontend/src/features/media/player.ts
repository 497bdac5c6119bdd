// The read-aloud queue: synthesises a few chunks ahead of the one playing, one synthesis at a
// time, and plays them in order. Every play, stop and skip starts a new generation; work of an
// older one is dropped when it comes back.
import type { AudioSink } from './audioSink';
import type { WordSpan } from './wordTrack';

export type PlayerState = 'idle' | 'loading' | 'playing' | 'paused';

/** How many chunks after the one playing are synthesised ahead. */
export const SYNTH_AHEAD = 3;

/** One chunk's audio and its words as they are spoken (none for voices that do not report them). */
export interface SpokenClip {
  wav: ArrayLike<number>;
  words: readonly WordSpan[];
}

export interface PlayerDeps {
  synthesize: (text: string) => Promise<SpokenClip>;
  sink: AudioSink;
  /** State, index and chunk count after every change. */
  changed: () => void;
  /** A chunk starts playing, with its words. */
  chunkStarted: (index: number, words: readonly WordSpan[]) => void;
  failed: (message: string) => void;
}

interface Prepared {
  version: number;
  audio: Promise<SpokenClip>;
}

export class ReadAloudQueue {
  state: PlayerState = 'idle';
  index = 0;
  chunks: string[] = [];
  private generation = 0;
  /** Bumped when prepared audio goes stale (a speed change). */
  private version = 0;
  private prepared = new Map<number, Prepared>();
  private chain: Promise<unknown> = Promise.resolve();

  constructor(private readonly deps: PlayerDeps) {}

  get active(): boolean {
    return this.state !== 'idle';
  }

  private set(state: PlayerState): void {
    this.state = state;
    this.deps.changed();
  }

  play(chunks: string[], start = 0): void {
    this.generation++;
    this.deps.sink.stop();
    this.chunks = chunks;
    this.index = Math.max(0, Math.min(start, chunks.length - 1));
    this.prepared.clear();
    if (chunks.length === 0) return this.finish();
    void this.run(this.generation);
  }

  stop(): void {
    this.generation++;
    this.deps.sink.stop();
    this.prepared.clear();
    this.finish();
  }

  pause(): void {
    if (this.state !== 'playing') return;
    this.deps.sink.pause();
    this.set('paused');
  }

  resume(): void {
    if (this.state !== 'paused') return;
    this.deps.sink.resume();
    this.set('playing');
  }

  skip(delta: number): void {
    if (!this.active) return;
    const next = Math.max(0, Math.min(this.index + delta, this.chunks.length - 1));
    this.generation++;
    this.deps.sink.stop();
    this.prepared.clear();
    this.index = next;
    void this.run(this.generation);
  }

  /** The chunks after the current one are synthesised again at the new speed; the current plays on. */
  speedChanged(): void {
    if (!this.active) return;
    this.version++;
    for (const i of [...this.prepared.keys()]) if (i > this.index) this.prepared.delete(i);
    for (let i = this.index + 1; i <= this.index + SYNTH_AHEAD; i++) this.request(i);
  }

  private finish(): void {
    this.index = 0;
    this.set('idle');
  }

  private request(i: number): Prepared | null {
    if (i < 0 || i >= this.chunks.length) return null;
    const have = this.prepared.get(i);
    if (have && have.version === this.version) return have;
    const text = this.chunks[i] as string;
    const generation = this.generation;
    // A synthesis queued for an older generation is skipped when its turn comes.
    const audio = this.chain.then(() =>
      generation === this.generation ? this.deps.synthesize(text) : Promise.reject(new Error('stale')),
    );
    // One synthesis at a time: the next waits for this one, failed or not.
    this.chain = audio.catch(() => {});
    const entry = { version: this.version, audio };
    this.prepared.set(i, entry);
    return entry;
  }

  private async run(generation: number): Promise<void> {
    while (generation === this.generation && this.index < this.chunks.length) {
      const i = this.index;
      for (let k = i; k <= i + SYNTH_AHEAD; k++) this.request(k);
      const entry = this.request(i) as Prepared;
      if (this.state !== 'paused') this.set('loading');
      let clip: SpokenClip;
      try {
        clip = await entry.audio;
      } catch (e) {
        if (generation !== this.generation) return;
        console.error('TTS synthesis failed:', e);
        this.generation++;
        this.prepared.clear();
        this.deps.failed(e instanceof Error ? e.message : String(e));
        return this.finish();
      }
      if (generation !== this.generation) return;
      this.prepared.delete(i);
      this.set('playing');
      this.deps.chunkStarted(i, clip.words);
      this.request(i + SYNTH_AHEAD + 1);
      try {
        await this.deps.sink.play(clip.wav);
      } catch (e) {
        if (generation !== this.generation) return;
        this.generation++;
        this.prepared.clear();
        this.deps.failed(e instanceof Error ? e.message : String(e));
        return this.finish();
      }
      if (generation !== this.generation) return;
      this.index = i + 1;
    }
    if (generation === this.generation) this.finish();
  }
}
