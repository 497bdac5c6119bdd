// Which voice reads when the user never chose one: the installed fallback voice, so Read Aloud
// speaks on a fresh profile without a download.
import { speech } from '../../base/bridge/clients';
import type { InstalledVoice } from '../../base/bridge/commands';
import { BUILTIN_VOICE_ID, readVoice } from './voices';

export { BUILTIN_VOICE_ID };

/** The chosen voice, else the first fallback row of the installed voices, else none. */
export function chooseVoice(stored: string | null, installed: readonly Pick<InstalledVoice, 'id' | 'is_fallback'>[]): string | null {
  if (stored) return stored;
  return installed.find((v) => v.is_fallback)?.id ?? null;
}

/** Whether the installed list offers the built-in voice (the natural voices are downloads). */
export function hasBuiltinVoice(installed: readonly Pick<InstalledVoice, 'id'>[]): boolean {
  return installed.some((v) => v.id === BUILTIN_VOICE_ID);
}

// The fallback last seen in the installed list: callers that cannot wait (an answer that starts
// streaming) use it; the built-in voice speaks everywhere, so it is the first guess.
let lastFallback: string | null = BUILTIN_VOICE_ID;

/** The voice to read with now: the stored one, else the installed fallback voice. */
export async function resolveVoice(): Promise<string | null> {
  const stored = readVoice();
  if (stored) return stored;
  try {
    lastFallback = chooseVoice(null, await speech.installedVoices());
  } catch {
    // The last answer stands.
  }
  return lastFallback;
}

/** As `resolveVoice`, without waiting: the stored voice or the fallback last seen. */
export function resolveVoiceNow(): string | null {
  return readVoice() ?? lastFallback;
}
