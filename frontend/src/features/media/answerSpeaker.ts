// Reads the assistant's answer aloud while it streams: complete sentences are queued as they
// arrive and spoken one after another.
import { errorText } from '../../base/bridge';
import { speech } from '../../base/bridge/clients';
import { normalizeForSpeech, splitSentences, stripMarkdownForSpeech, takeCompleteSentences } from './speechText';
import { recordSynthesis, speedFor } from './voices';
import { resolveVoiceNow } from './voiceChoice';
import { readKey, writeKey } from '../../state/settings/store';
import { STORAGE_KEYS } from '../../state/settings/keys';
import { WavSink, type AudioSink } from './audioSink';

/** Sent on the window when "Read Answers Aloud" is switched, wherever that happened. */
export const CHAT_READ_ALOUD_EVENT = 'vellumly-chat-read-aloud-changed';

export function chatReadAloudOn(): boolean {
  return readKey(STORAGE_KEYS.chatReadAloud) === 'true';
}

/** Stores the choice and tells every surface that shows it (Settings, the chat header). */
export function setChatReadAloud(on: boolean): void {
  writeKey(STORAGE_KEYS.chatReadAloud, on ? 'true' : 'false');
  window.dispatchEvent(new CustomEvent(CHAT_READ_ALOUD_EVENT, { detail: on }));
}

export class AnswerSpeaker {
  private queue: string[] = [];
  /** How much of the normalised answer has been queued. */
  private spokenTo = 0;
  private generation = 0;
  private looping = false;

  constructor(
    private readonly voiceId: string,
    private readonly onError: (message: string) => void,
    private readonly sink: AudioSink = new WavSink(),
  ) {}

  private text(whole: string): string {
    return normalizeForSpeech(stripMarkdownForSpeech(whole));
  }

  /** The whole answer so far. */
  feed(whole: string): void {
    const text = this.text(whole);
    const { sentences, consumed } = takeCompleteSentences(text.slice(this.spokenTo));
    if (consumed === 0) return;
    this.spokenTo += consumed;
    this.enqueue(sentences);
  }

  /** The answer is complete: whatever is left is spoken too. */
  finish(whole: string): void {
    const rest = this.text(whole).slice(this.spokenTo);
    this.spokenTo += rest.length;
    this.enqueue(splitSentences(rest).map((s) => s.trim()).filter((s) => s !== ''));
  }

  stop(): void {
    this.generation++;
    this.queue = [];
    this.spokenTo = 0;
    this.looping = false;
    this.sink.stop();
  }

  private enqueue(sentences: string[]): void {
    if (sentences.length === 0) return;
    this.queue.push(...sentences);
    if (!this.looping) void this.loop(this.generation);
  }

  private async loop(generation: number): Promise<void> {
    this.looping = true;
    while (generation === this.generation && this.queue.length > 0) {
      const sentence = this.queue.shift() as string;
      try {
        const started = performance.now();
        const wav = await speech.synthesize(sentence, this.voiceId, speedFor(this.voiceId));
        recordSynthesis(this.voiceId, performance.now() - started, wav);
        if (generation !== this.generation) return;
        await this.sink.play(wav);
      } catch (e) {
        if (generation !== this.generation) return;
        this.onError(`Read Aloud error: ${errorText(e)}`);
      }
    }
    if (generation === this.generation) this.looping = false;
  }
}

/** The assistant's side of "Read Answers Aloud": one speaker per answer while the setting is on. */
export class ChatReadAloud {
  private speaker: AnswerSpeaker | null = null;

  constructor(private readonly onError: (message: string) => void) {}

  /** A new answer starts; answers whether it will be read, or that no voice is chosen. */
  begin(): 'off' | 'reading' | 'no-voice' {
    this.stop();
    if (!chatReadAloudOn()) return 'off';
    const voice = resolveVoiceNow();
    if (!voice) return 'no-voice';
    this.speaker = new AnswerSpeaker(voice, this.onError);
    return 'reading';
  }

  feed(whole: string): void {
    this.speaker?.feed(whole);
  }

  finish(whole: string): void {
    this.speaker?.finish(whole);
  }

  stop(): void {
    this.speaker?.stop();
    this.speaker = null;
  }
}
