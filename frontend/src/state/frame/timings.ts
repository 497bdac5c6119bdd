// Delays the page waits on by design (splash, debounces). End-to-end tests shorten them by setting
// `window.vellumlyTimings` before the page's scripts run; nothing else ever sets it.

type Timings = Partial<Record<string, number>>;

export function timing(name: string, fallback: number): number {
  const override = (globalThis as { vellumlyTimings?: Timings }).vellumlyTimings?.[name];
  return typeof override === 'number' && Number.isFinite(override) && override >= 0 ? override : fallback;
}

/** Gives the page a turn (input, paint) before long work goes on: resolves in a later task. */
export const yieldToPage = (): Promise<void> => new Promise<void>((resolve) => setTimeout(resolve, 0));
