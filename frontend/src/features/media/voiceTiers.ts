// Voices grouped into the quality tabs of Settings › Read Aloud.
import type { CatalogVoice, InstalledVoice } from '../../base/bridge/commands';
import { BUILTIN_VOICE_ID } from './voices';

export type VoiceTier = 'Base' | 'Balanced' | 'Premium' | 'Ultra';
export const VOICE_TIERS: { tier: VoiceTier; size: string; upTo: number }[] = [
  { tier: 'Base', size: '~25 MB', upTo: 30_000_000 },
  { tier: 'Balanced', size: '~41 MB', upTo: 60_000_000 },
  { tier: 'Premium', size: '~80 MB', upTo: 91_000_000 },
  { tier: 'Ultra', size: '~103 MB', upTo: Number.POSITIVE_INFINITY },
];

/** The pack a voice id belongs to: the part before a speaker number ("name#3"). */
export const packOf = (id: string) => id.split('#')[0] ?? id;

/**
 * A voice's tab: by the catalogue's own quality word when it names a tab, else by the size of its
 * pack. Installed voices the catalogue does not list count as Base.
 */
export function tierOf(id: string, catalog: readonly CatalogVoice[]): VoiceTier {
  const entry = catalog.find((c) => c.id === id) ?? catalog.find((c) => packOf(c.id) === packOf(id));
  if (!entry) return 'Base';
  const named = VOICE_TIERS.find((t) => t.tier.toLowerCase() === entry.quality.toLowerCase());
  if (named) return named.tier;
  return (VOICE_TIERS.find((t) => entry.size_bytes < t.upTo) ?? VOICE_TIERS[3]!).tier;
}

export interface VoiceRow {
  id: string;
  name: string;
  gender: string;
  accent: string;
  installed: boolean;
}

/** Installed voices first, then the catalogue's voices not installed, of one tab. The built-in
 * voice is in no tab: it has its own place, and a tab holding it would count as downloaded. */
export function voicesOfTier(tier: VoiceTier, installed: readonly InstalledVoice[], catalog: readonly CatalogVoice[]): VoiceRow[] {
  const have = new Set(installed.map((v) => v.id));
  const rows: VoiceRow[] = installed
    .filter((v) => v.id !== BUILTIN_VOICE_ID && tierOf(v.id, catalog) === tier)
    .map((v) => ({ id: v.id, name: v.name, gender: v.gender, accent: v.accent, installed: true }));
  for (const c of catalog) {
    if (!have.has(c.id) && tierOf(c.id, catalog) === tier) rows.push({ id: c.id, name: c.name, gender: c.gender, accent: c.accent, installed: false });
  }
  return rows;
}

/** "Female, American": first letter upper case, the rest lower case. */
export function voiceDetail(gender: string, accent: string): string {
  const cap = (s: string) => (s ? s[0]!.toUpperCase() + s.slice(1).toLowerCase() : s);
  return `${cap(gender)}, ${cap(accent)}`;
}
