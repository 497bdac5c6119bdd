// The setup guide's rules: its steps, and which model, dictation tier and voice it offers first.
import type { CatalogVoice, InstalledVoice, SttTier } from '../../base/bridge/commands';
import type { ModelTier } from '../../base/model';
import { defaultTier, EMBEDDING_TIER, FALLBACK_TIER, type FitContext } from '../ai/fit';

export const STEPS = [
  { id: 'welcome', label: 'Welcome' },
  { id: 'model', label: 'AI Model' },
  { id: 'library', label: 'Your Library' },
  { id: 'dictation', label: 'Dictation' },
  { id: 'voice', label: 'Voice' },
] as const;
export type StepId = (typeof STEPS)[number]['id'];

/** How long a finished download shows before the next step opens. */
export const NEXT_STEP_DELAY_MS = 400;
/** The voice step looks at the installed voices once more after this wait. */
export const VOICE_RECHECK_MS = 50;

/** The chat models the model step lists: everything but the embedding model. */
export function chatModels(tiers: readonly ModelTier[]): ModelTier[] {
  return tiers.filter((t) => t.kind !== 'embedding' && t.tier_id !== EMBEDDING_TIER);
}

/**
 * The first installed model (custom ones count), else the largest built-in model rated
 * recommended, else "balanced", else the first model.
 */
export function initialModel(tiers: readonly ModelTier[], ctx: FitContext | null): string | null {
  const chat = chatModels(tiers);
  const installed = chat.find((t) => t.installed);
  if (installed) return installed.tier_id;
  const builtIn = chat.filter((t) => !t.is_custom);
  if (ctx) {
    const best = defaultTier(builtIn, ctx);
    if (builtIn.some((t) => t.tier_id === best)) return best;
  }
  if (builtIn.some((t) => t.tier_id === FALLBACK_TIER)) return FALLBACK_TIER;
  return builtIn[0]?.tier_id ?? null;
}

/** The stored tier when it is installed, else "multilingual", else the first offline tier. */
export function initialDictationTier(tiers: readonly SttTier[], stored: string | null): string | null {
  const offline = tiers.filter((t) => t.mode === 'offline');
  if (stored && offline.some((t) => t.tier_id === stored && t.installed)) return stored;
  if (offline.some((t) => t.tier_id === 'multilingual')) return 'multilingual';
  return offline[0]?.tier_id ?? null;
}

export const VOICE_TIERS = ['Base', 'Balanced', 'Premium', 'Ultra'] as const;
export type VoiceTier = (typeof VOICE_TIERS)[number];
const TIER_OF_QUALITY: Record<string, VoiceTier> = { standard: 'Base', high: 'Balanced', premium: 'Premium', ultra: 'Ultra' };

export function voiceTier(v: Pick<CatalogVoice, 'quality'>): VoiceTier {
  return TIER_OF_QUALITY[v.quality] ?? 'Base';
}

export const PREFERRED_VOICE_NAME = 'Emma';
const isNamed = (v: CatalogVoice, name: string) => v.name === name || v.name.startsWith(`${name} (`);

/**
 * With a voice installed: the tab of the first installed catalogue voice and, in it, the
 * installed "Emma" or else that voice. With none: the "Balanced" Emma, else the first voice.
 */
export function initialVoice(catalog: readonly CatalogVoice[], installed: readonly Pick<InstalledVoice, 'id'>[]): { tier: VoiceTier; voiceId: string | null } {
  const have = new Set(installed.map((v) => v.id));
  const firstInstalled = catalog.find((v) => have.has(v.id));
  if (firstInstalled) {
    const tier = voiceTier(firstInstalled);
    const emma = catalog.find((v) => voiceTier(v) === tier && have.has(v.id) && isNamed(v, PREFERRED_VOICE_NAME));
    return { tier, voiceId: (emma ?? firstInstalled).id };
  }
  const emma = catalog.find((v) => voiceTier(v) === 'Balanced' && isNamed(v, PREFERRED_VOICE_NAME));
  if (emma) return { tier: 'Balanced', voiceId: emma.id };
  const first = catalog[0];
  return first ? { tier: voiceTier(first), voiceId: first.id } : { tier: 'Balanced', voiceId: null };
}

/** "~{MB} MB" from the size of the tier's first catalogue voice. */
export function tierSize(catalog: readonly CatalogVoice[], tier: VoiceTier): string | null {
  const first = catalog.find((v) => voiceTier(v) === tier);
  return first ? `~${Math.round(first.size_bytes / 1048576)} MB` : null;
}

const capital = (s: string) => (s ? s[0]!.toUpperCase() + s.slice(1) : s);
export function voiceLine(v: CatalogVoice): string {
  return `${capital(v.gender)}, ${v.accent}`;
}

/** Said when this build has no speech engine and cannot fetch one: the download would only fail. */
export const DICTATION_UNAVAILABLE =
  "Dictation's speech engine is not available for Linux yet: skip this step for now, or place libparakeet.so in the stt/lib folder of Vellumly's data folder and set dictation up later in Settings.";

/** What the dictation step shows for a failed download. */
export function dictationSetupError(text: string): string {
  return /checksum missing from catalog/i.test(text) ? DICTATION_UNAVAILABLE : text;
}

export { dictationDownloadable } from '../media/dictation';
