// Once per cloud provider the user agrees before any text leaves the machine.
import { pendingCloudConsent } from '../../base/dialogs/service';
import { readKey, writeKey } from '../../state/settings/store';

export const cloudConsentKey = (providerId: string): string => `vellumly-cloud-consent-${providerId}`;

export function hasCloudConsent(providerId: string): boolean {
  return readKey(cloudConsentKey(providerId)) === 'true';
}

export function grantCloudConsent(providerId: string): void {
  writeKey(cloudConsentKey(providerId), 'true');
}

export class CloudConsentDeclinedError extends Error {
  constructor(readonly providerId: string) {
    super('Cloud use declined.');
    this.name = 'CloudConsentDeclinedError';
  }
}

let pending: { providerId: string; answer: Promise<boolean> } | null = null;

function ask(providerId: string): Promise<boolean> {
  const answer = new Promise<boolean>((resolve) => {
    pendingCloudConsent.set({
      providerId,
      resolve: (ok) => {
        if (ok) grantCloudConsent(providerId);
        resolve(ok);
      },
    });
  }).finally(() => {
    if (pending?.answer === answer) pending = null;
  });
  pending = { providerId, answer };
  return answer;
}

/**
 * One question on screen at a time: a caller for the provider being asked about shares its
 * answer; a caller for another provider waits for it to settle and then asks in turn.
 */
export async function ensureCloudConsent(providerId: string): Promise<boolean> {
  for (;;) {
    if (hasCloudConsent(providerId)) return true;
    if (!pending) return ask(providerId);
    if (pending.providerId === providerId) return pending.answer;
    await pending.answer;
  }
}
