// How well a model suits this machine, and which tier to offer first.
import type { ModelTier } from '../../base/model';
import type { DeviceClass } from './budget';

export type Rating = 'recommended' | 'works' | 'insufficient';

export const FIT_LABELS: Record<Rating, string> = {
  recommended: 'Recommended for your system',
  works: 'Works, may be slower',
  insufficient: 'Not enough memory',
};
export const TIER_BLURBS: Record<string, string> = {
  balanced: 'The smaller model. Faster answers, lighter on memory.',
  high: 'The larger model. Deeper, more careful answers at a slower pace.',
};
export const FALLBACK_TIER = 'balanced';
export const EMBEDDING_TIER = 'embedding';
/** Words per second a model must reach to stay "recommended". */
export const RECOMMENDED_MIN_RATE = 3.5;
const LARGE_MODEL_GB = 2;
const CUSTOM_OVERHEAD = 1.25;
const CUSTOM_RAM_SHARE = 0.7;

export function memoryRating(minRam: number, recommendedRam: number, totalRam: number): Rating {
  if (!(totalRam > 0)) return 'insufficient';
  if (totalRam >= recommendedRam) return 'recommended';
  if (totalRam >= minRam) return 'works';
  return 'insufficient';
}

export function fitRating(memory: Rating, rate: number | null, cls: DeviceClass, sizeGb: number): Rating {
  if (memory !== 'recommended') return memory;
  if (rate !== null) return rate >= RECOMMENDED_MIN_RATE ? 'recommended' : 'works';
  return cls === 'cpu-slow' && sizeGb > LARGE_MODEL_GB ? 'works' : 'recommended';
}

export function customRating(sizeGb: number, freeVramMib: number | null, totalRamGb: number): Rating {
  const need = sizeGb * CUSTOM_OVERHEAD;
  if (freeVramMib !== null && need <= freeVramMib / 1024) return 'recommended';
  if (need <= totalRamGb * CUSTOM_RAM_SHARE) return 'works';
  return 'insufficient';
}

export interface FitContext {
  totalRamGb: number;
  freeVramMib: number | null;
  deviceClass: DeviceClass;
  rateOf: (tierId: string) => number | null;
}

export function rateTier(tier: ModelTier, ctx: FitContext): { memory: Rating; fit: Rating; slower: boolean } {
  if (tier.is_custom) {
    const r = customRating(tier.approx_size_gb, ctx.freeVramMib, ctx.totalRamGb);
    return { memory: r, fit: r, slower: false };
  }
  const memory = memoryRating(tier.min_ram_gb, tier.recommended_ram_gb, ctx.totalRamGb);
  const fit = fitRating(memory, ctx.rateOf(tier.tier_id), ctx.deviceClass, tier.approx_size_gb);
  return { memory, fit, slower: memory === 'recommended' && fit !== 'recommended' };
}

/** The largest catalogue chat tier rated "recommended"; "balanced" when none is. */
export function defaultTier(tiers: ModelTier[], ctx: FitContext): string {
  let best: ModelTier | null = null;
  for (const t of tiers) {
    if (t.tier_id === EMBEDDING_TIER || t.kind === 'embedding' || t.is_custom) continue;
    if (rateTier(t, ctx).fit !== 'recommended') continue;
    if (!best || t.approx_size_gb > best.approx_size_gb) best = t;
  }
  return best?.tier_id ?? FALLBACK_TIER;
}

/** In a list, only the default tier says "recommended"; other ratings show as they are. */
export function listLabel(fit: Rating, isDefault: boolean): string | null {
  if (fit === 'recommended') return isDefault ? FIT_LABELS.recommended : null;
  return FIT_LABELS[fit];
}
