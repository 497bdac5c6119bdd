// Whether the setup guide shows, and what finishing it stores.
import { writable } from 'svelte/store';
import { readKey, writeKey } from '../../state/settings/store';
import { STORAGE_KEYS } from '../../state/settings/keys';
import { speech } from '../../base/bridge/clients';
import { speedFor, storeSpeed, storeVoice } from '../media/voices';
import { MODELS_CHANGED_EVENT } from '../ai/target';

export const onboardingOpen = writable(false);

/** At boot: the guide shows until it was finished or left once. */
export function showOnboardingAtBoot(): void {
  if (readKey(STORAGE_KEYS.onboardingComplete) !== 'true') onboardingOpen.set(true);
}

export function replayOnboarding(): void {
  onboardingOpen.set(true);
}

/** The guide closes for good; its voice becomes the Read Aloud voice only when it is installed. */
export async function completeOnboarding(voiceId: string | null): Promise<void> {
  onboardingOpen.set(false);
  writeKey(STORAGE_KEYS.onboardingComplete, 'true');
  if (voiceId) {
    const installed = await speech.installedVoices().catch(() => []);
    if (installed.some((v) => v.id === voiceId)) {
      storeVoice(voiceId);
      storeSpeed(voiceId, speedFor(voiceId));
    }
  }
  window.dispatchEvent(new Event(MODELS_CHANGED_EVENT));
}
