// What a dictation button shows before and around a recording: whether the chosen speech model is
// ready (and which tier it is), and a short hint that clears itself.
import { readKey } from '../../state/settings/store';
import { STORAGE_KEYS } from '../../state/settings/keys';
import { DICTATION_TIMING } from './dictation';
import { loadDictationReadiness } from './dictationBackend';

export class DictationReadiness {
  hint = $state<string | null>(null);
  ready = $state(false);
  tierId: string | null = null;
  #hintTimer: ReturnType<typeof setTimeout> | undefined;

  showHint(text: string): void {
    this.hint = text;
    clearTimeout(this.#hintTimer);
    this.#hintTimer = setTimeout(() => (this.hint = null), DICTATION_TIMING.hintMs);
  }

  async refresh(): Promise<void> {
    const r = await loadDictationReadiness(readKey(STORAGE_KEYS.sttTier));
    this.ready = r.ready;
    this.tierId = r.tierId;
  }

  dispose(): void {
    clearTimeout(this.#hintTimer);
  }
}
