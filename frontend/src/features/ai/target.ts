// Which model answers: a local tier or a cloud provider, chosen in local storage.
import { engine } from '../../base/bridge/clients';
import { readKey, writeKey } from '../../state/settings/store';
import { STORAGE_KEYS } from '../../state/settings/keys';

export const MODEL_TIER_CHANGED_EVENT = 'vellumly-model-tier-changed';
export const MODELS_CHANGED_EVENT = 'vellumly-models-changed';
export const RAG_INDEX_CHANGED_EVENT = 'vellumly:rag-index-changed';
export const CLOUD_TIER_PREFIX = 'cloud:';

export type ChatTarget =
  | { kind: 'cloud'; providerId: string }
  | { kind: 'local'; modelPath: string; tierId: string }
  | { kind: 'none' };

export function readModelTier(): string | null {
  return readKey(STORAGE_KEYS.modelTier);
}

/** Stores the choice (null removes it) and tells every screen that shows it. */
export function writeModelTier(tier: string | null): void {
  writeKey(STORAGE_KEYS.modelTier, tier);
  dispatch(MODEL_TIER_CHANGED_EVENT);
}

export function cloudProviderOf(tier: string | null): string | null {
  return tier !== null && tier.startsWith(CLOUD_TIER_PREFIX) ? tier.slice(CLOUD_TIER_PREFIX.length) : null;
}

export function dispatch(name: string): void {
  if (typeof window !== 'undefined') window.dispatchEvent(new Event(name));
}

export async function resolveChatTarget(): Promise<ChatTarget> {
  const tier = readModelTier();
  const providerId = cloudProviderOf(tier);
  if (providerId !== null) return { kind: 'cloud', providerId };
  if (!tier) return { kind: 'none' };
  const modelPath = await engine.modelPathForTier(tier);
  return modelPath ? { kind: 'local', modelPath, tierId: tier } : { kind: 'none' };
}

export async function hasChatModel(): Promise<boolean> {
  return (await resolveChatTarget()).kind !== 'none';
}
