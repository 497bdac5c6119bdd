import { describe, expect, it } from 'vitest';
import type { CatalogVoice, SttTier } from '../../base/bridge/commands';
import type { ModelTier } from '../../base/model';
import type { FitContext } from '../ai/fit';
import { DICTATION_UNAVAILABLE, dictationDownloadable, dictationSetupError, initialDictationTier, initialModel, initialVoice, tierSize } from './model';

const tier = (tier_id: string, o: Partial<ModelTier> = {}): ModelTier => ({
  tier_id,
  label: tier_id,
  installed: false,
  approx_size_gb: 1,
  min_ram_gb: 4,
  recommended_ram_gb: 8,
  kind: 'chat',
  is_custom: false,
  source_label: null,
  has_chat_template: true,
  ...o,
});
const ctx = (ram: number): FitContext => ({ totalRamGb: ram, freeVramMib: null, deviceClass: 'cpu-fast', rateOf: () => null });
const TIERS = [
  tier('balanced', { approx_size_gb: 3.2, min_ram_gb: 6, recommended_ram_gb: 8 }),
  tier('high', { approx_size_gb: 5, min_ram_gb: 10, recommended_ram_gb: 16 }),
  tier('embedding', { kind: 'embedding', installed: true }),
];

describe("the setup guide's first choices", () => {
  it('picks the model to offer', () => {
    const cases: { tiers: ModelTier[]; ctx: FitContext | null; want: string | null; why: string }[] = [
      { tiers: TIERS, ctx: ctx(32), want: 'high', why: 'largest recommended' },
      { tiers: TIERS, ctx: ctx(12), want: 'balanced', why: 'only the smaller one is recommended' },
      { tiers: TIERS, ctx: ctx(4), want: 'balanced', why: 'none recommended: balanced' },
      { tiers: TIERS, ctx: null, want: 'balanced', why: 'machine unknown' },
      { tiers: [TIERS[0]!, { ...TIERS[1]!, installed: true }, TIERS[2]!], ctx: ctx(4), want: 'high', why: 'installed first' },
      { tiers: [...TIERS, tier('custom-1', { is_custom: true, installed: true })], ctx: ctx(32), want: 'custom-1', why: 'an installed custom model counts' },
      { tiers: [tier('small'), TIERS[2]!], ctx: ctx(4), want: 'small', why: 'no balanced: the first' },
      { tiers: [TIERS[2]!], ctx: ctx(32), want: null, why: 'only the embedding model' },
    ];
    for (const c of cases) expect(initialModel(c.tiers, c.ctx), c.why).toBe(c.want);
  });

  it('picks the dictation tier', () => {
    const stt = (tier_id: string, installed: boolean, mode = 'offline'): SttTier => ({
      tier_id, label: tier_id, language: 'multi', size: '0.6b', installed, approx_size_gb: 0.9, min_ram_gb: 2, recommended_ram_gb: 4, mode,
    });
    const tiers = [stt('english', false), stt('multilingual', false), stt('live', true, 'streaming')];
    expect(initialDictationTier(tiers, null)).toBe('multilingual');
    expect(initialDictationTier(tiers, 'english')).toBe('multilingual');
    expect(initialDictationTier([stt('english', true), stt('multilingual', false)], 'english')).toBe('english');
    expect(initialDictationTier([stt('english', false)], 'live')).toBe('english');
    expect(initialDictationTier([], null)).toBe(null);
  });

  it('picks the voice and its tab', () => {
    const v = (id: string, name: string, quality: string, size = 26_214_400): CatalogVoice => ({
      id, name, language: 'English', accent: 'British', gender: 'female', quality, size_bytes: size, url: '',
    });
    const catalog = [v('bella-nano', 'Bella (Kitten nano)', 'standard'), v('sky', 'Sky (Kokoro)', 'high', 104_857_600), v('emma', 'Emma (Kokoro)', 'high')];
    expect(initialVoice(catalog, [])).toEqual({ tier: 'Balanced', voiceId: 'emma' });
    expect(initialVoice(catalog, [{ id: 'sky' }])).toEqual({ tier: 'Balanced', voiceId: 'sky' });
    expect(initialVoice(catalog, [{ id: 'sky' }, { id: 'emma' }])).toEqual({ tier: 'Balanced', voiceId: 'emma' });
    expect(initialVoice(catalog, [{ id: 'bella-nano' }, { id: 'emma' }])).toEqual({ tier: 'Base', voiceId: 'bella-nano' });
    expect(initialVoice([catalog[0]!], [])).toEqual({ tier: 'Base', voiceId: 'bella-nano' });
    expect(initialVoice([], [])).toEqual({ tier: 'Balanced', voiceId: null });
    expect(tierSize(catalog, 'Balanced')).toBe('~100 MB');
    expect(tierSize(catalog, 'Ultra')).toBe(null);
  });
});

describe('the dictation step after a failed download', () => {
  it.each([
    ['engine checksum missing from catalog', DICTATION_UNAVAILABLE],
    ['Download failed: HTTP 503', 'Download failed: HTTP 503'],
  ])('%j is shown as %j', (raw, shown) => {
    expect(dictationSetupError(raw)).toBe(shown);
  });
});

describe('whether the dictation step offers a download', () => {
  it.each([
    [null, true],
    [{ installed: true }, true],
    [{ installed: false, downloadable: true }, true],
    [{ installed: false, downloadable: false }, false],
    // An older back end that does not say: no download can be verified, so none is offered.
    [{ installed: false }, false],
  ])('engine %j: %s', (engine, offered) => {
    expect(dictationDownloadable(engine)).toBe(offered);
  });
});
