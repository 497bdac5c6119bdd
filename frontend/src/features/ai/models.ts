// The local engine and its models: install checks, downloads with progress, the search model.
import { listenEvent, type UnlistenFn } from '../../base/bridge';
import { engine } from '../../base/bridge/clients';
import type { ModelDownloadProgress } from '../../base/model';
import { EMBEDDING_TIER } from './fit';

export const DOWNLOAD_FAILED_MESSAGE = 'Download failed. Check your connection and try again.';
export const ENGINE_PROGRESS_EVENT = 'engine-download-progress';
export const MODEL_PROGRESS_EVENT = 'model-download-progress';
/** The engine may need a moment after unpacking before it reports installed. */
export const ENGINE_CHECK = { attempts: 6, intervalMs: 500 };

/** A failure the user caused by pressing Cancel; shown as nothing. */
export function isCancelError(e: unknown): boolean {
  return /cancel/i.test(e instanceof Error ? e.message : typeof e === 'string' ? e : String((e as { message?: unknown })?.message ?? e));
}

export async function engineInstalled(): Promise<boolean> {
  return (await engine.status()).installed;
}

export async function awaitEngineInstalled(wait = (ms: number) => new Promise((r) => setTimeout(r, ms))): Promise<boolean> {
  let installed = false;
  for (let i = 0; i < ENGINE_CHECK.attempts; i++) {
    installed = await engineInstalled().catch(() => false);
    if (installed || i === ENGINE_CHECK.attempts - 1) break;
    await wait(ENGINE_CHECK.intervalMs);
  }
  return installed;
}

async function listenWhile<T>(event: string, handler: (payload: T) => void, run: () => Promise<unknown>): Promise<void> {
  let unlisten: UnlistenFn | null = null;
  try {
    unlisten = await listenEvent<T>(event, (e) => handler(e.payload));
  } catch (e) {
    console.error(`${event} listener failed:`, e);
  }
  try {
    await run();
  } finally {
    unlisten?.();
  }
}

/** Downloads the engine; the progress listener lives only while the download runs. */
export function downloadEngine(onPercent: (percent: number) => void): Promise<void> {
  return listenWhile<{ percent: number }>(ENGINE_PROGRESS_EVENT, (p) => onPercent(p.percent), () => engine.download());
}

/** Downloads one tier; progress of other tiers' downloads is not this one's. */
export function downloadModel(tierId: string, onProgress: (p: ModelDownloadProgress) => void): Promise<void> {
  return listenWhile<ModelDownloadProgress>(
    MODEL_PROGRESS_EVENT,
    (p) => {
      if (p.tier_id === tierId) onProgress(p);
    },
    () => engine.downloadModel(tierId),
  );
}

export type ModelState = 'installed' | 'absent' | 'unknown';

export async function embeddingModelState(): Promise<ModelState> {
  try {
    const tiers = await engine.modelStatus();
    return tiers.some((t) => t.tier_id === EMBEDDING_TIER && t.installed) ? 'installed' : 'absent';
  } catch {
    return 'unknown';
  }
}

/**
 * The search model's file, found through the catalogue first: asking for the tier's path alone
 * could answer with a chat model when the search model is missing.
 */
export async function embeddingModelPath(): Promise<string | null> {
  try {
    if ((await embeddingModelState()) !== 'installed') return null;
    return (await engine.modelPathForTier(EMBEDDING_TIER)) || null;
  } catch {
    return null;
  }
}
