// Plays synthesised WAV audio through the page's audio element, one clip at a time.

export const PLAYBACK_ERROR = 'Audio playback error';

export interface AudioSink {
  /** Plays one clip; settles when it ends, fails on an element error, resolves early on stop. */
  play(wav: ArrayLike<number>): Promise<void>;
  pause(): void;
  resume(): void;
  stop(): void;
  /** Seconds into the clip playing (0 when none). */
  position(): number;
}

export class WavSink implements AudioSink {
  private audio: HTMLAudioElement | null = null;
  private url: string | null = null;
  private settle: (() => void) | null = null;

  play(wav: ArrayLike<number>): Promise<void> {
    this.stop();
    const bytes = wav instanceof Uint8Array ? wav : Uint8Array.from(wav as ArrayLike<number>);
    this.url = URL.createObjectURL(new Blob([bytes as BlobPart], { type: 'audio/wav' }));
    const audio = new Audio(this.url);
    this.audio = audio;
    return new Promise<void>((resolve, reject) => {
      const done = (error: boolean) => {
        if (this.audio !== audio) return;
        this.release();
        if (error) reject(new Error(PLAYBACK_ERROR));
        else resolve();
      };
      this.settle = () => resolve();
      audio.onended = () => done(false);
      audio.onerror = () => done(true);
      audio.play().catch(() => done(true));
    });
  }

  pause(): void {
    this.audio?.pause();
  }

  resume(): void {
    void this.audio?.play().catch(() => {});
  }

  position(): number {
    return this.audio?.currentTime ?? 0;
  }

  stop(): void {
    const settle = this.settle;
    if (this.audio) {
      this.audio.onended = null;
      this.audio.onerror = null;
      this.audio.pause();
    }
    this.release();
    settle?.();
  }

  private release(): void {
    if (this.url) URL.revokeObjectURL(this.url);
    this.url = null;
    this.audio = null;
    this.settle = null;
  }
}
