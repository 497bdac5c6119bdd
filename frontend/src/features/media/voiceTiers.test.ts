import { describe, expect, it } from 'vitest';
import type { CatalogVoice, InstalledVoice } from '../../base/bridge/commands';
import { tierOf, voiceDetail, voicesOfTier } from './voiceTiers';

const cat = (id: string, quality: string, size: number): CatalogVoice => ({
  id, name: id, language: 'English', accent: 'american', gender: 'FEMALE', quality, size_bytes: size, url: '',
});
const CATALOG = [
  cat('nano#0', 'standard', 26_000_000),
  cat('nano#1', 'standard', 26_000_000),
  cat('mid#0', 'standard', 32_000_000),
  cat('big#0', 'high', 319_000_000),
  cat('named#0', 'Premium', 1),
];

describe('voice tabs', () => {
  it.each([
    ['nano#1', 'Base'],
    ['mid#0', 'Balanced'],
    ['big#3', 'Ultra'],
    ['named#0', 'Premium'],
    ['homemade', 'Base'],
  ])('%s is %s', (id, tier) => expect(tierOf(id, CATALOG)).toBe(tier));

  it('lists installed voices first, then the catalogue voices not installed', () => {
    const installed: InstalledVoice[] = [{ id: 'nano#1', name: 'Nano one', language: 'English', accent: 'british', gender: 'male', quality: 'standard', is_fallback: false }];
    expect(voicesOfTier('Base', installed, CATALOG).map((r) => [r.id, r.installed])).toEqual([
      ['nano#1', true],
      ['nano#0', false],
    ]);
    expect(voicesOfTier('Premium', [], CATALOG).map((r) => r.id)).toEqual(['named#0']);
  });

  it('keeps the built-in voice out of every tab, so the Base pack is still offered as a download', () => {
    const builtin: InstalledVoice = { id: 'espeak-ng', name: 'eSpeak NG (built-in)', language: 'English', accent: 'American', gender: 'male', quality: 'basic', is_fallback: true };
    for (const t of ['Base', 'Balanced', 'Premium', 'Ultra'] as const) {
      expect(voicesOfTier(t, [builtin], CATALOG).every((r) => !r.installed)).toBe(true);
    }
    expect(voicesOfTier('Base', [builtin], CATALOG).map((r) => r.id)).toEqual(['nano#0', 'nano#1']);
  });

  it('writes gender and accent with a capital first letter', () => {
    expect(voiceDetail('FEMALE', 'american')).toBe('Female, American');
  });
});
