// The real back end of a recording: the speech client and its two live events.
import { listenEvent } from '../../base/bridge';
import { speech } from '../../base/bridge/clients';
import type { DictationBackend } from './dictation';

export const liveDictationBackend: DictationBackend = {
  start: (tierId) => speech.startDictation(tierId),
  stop: () => speech.stopDictation(),
  cancel: () => speech.cancelDictation(),
  listen: (event, handler) => listenEvent<string>(event, (e) => handler(typeof e.payload === 'string' ? e.payload : '')),
};

/** Whether voice typing can start, and with which tier; each failing status counts as not installed. */
export async function loadDictationReadiness(stored: string | null) {
  const { dictationReadiness } = await import('./dictation');
  const [model, tiers, engine] = await Promise.all([
    speech.dictationModelStatus().catch((e) => (console.error('dictation_model_status failed:', e), false)),
    speech.sttModelStatus().catch((e) => (console.error('stt_model_status failed:', e), [])),
    speech.sttEngineStatus().catch((e) => (console.error('stt_engine_status failed:', e), { installed: false })),
  ]);
  return dictationReadiness(model === true, Array.isArray(tiers) ? tiers : [], engine?.installed === true, stored);
}
