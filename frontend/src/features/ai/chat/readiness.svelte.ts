// Whether the assistant can answer: the chosen model (local or cloud), the local engine, and the
// downloads that set them up from the panel.
import { errorText } from '../../../base/bridge';
import { cloud, engine, shell } from '../../../base/bridge/clients';
import type { CloudProvider } from '../../../base/model';
import {
  DOWNLOAD_FAILED_MESSAGE,
  MODELS_CHANGED_EVENT,
  awaitEngineInstalled,
  cloudProviderOf,
  defaultTier,
  deviceClass,
  dispatch,
  downloadEngine,
  downloadModel,
  engineInstalled,
  isCancelError,
  measuredRate,
  readModelTier,
  writeModelTier,
} from '../index';

export const CANCEL_FAILED_MESSAGE = "Couldn't cancel the download. It may have already finished.";

export class ChatReadiness {
  tier = $state<string | null>(readModelTier());
  readonly providerId = $derived(cloudProviderOf(this.tier));
  providers = $state<CloudProvider[]>([]);
  readonly providerLabel = $derived(this.providers.find((p) => p.id === this.providerId)?.label ?? this.providerId ?? '');
  modelPath = $state<string | null>(null);
  modelError = $state('');
  engineReady = $state<boolean | null>(null);
  readonly ready = $derived(this.providerId !== null || (!!this.modelPath && this.engineReady === true));
  engineProgress = $state<number | null>(null);
  modelProgress = $state<number | null>(null);
  downloadTier = $state<string | null>(null);
  error = $state('');

  /** Reads the chosen model again; a cloud model has no file. */
  async resolveModel(): Promise<void> {
    this.tier = readModelTier();
    this.modelError = '';
    if (cloudProviderOf(this.tier) !== null) {
      this.modelPath = null;
      return;
    }
    try {
      this.modelPath = this.tier ? await engine.modelPathForTier(this.tier) : null;
    } catch (e) {
      this.modelPath = null;
      this.modelError = errorText(e);
    }
  }

  async checkEngine(): Promise<void> {
    try {
      this.engineReady = await engineInstalled();
    } catch (e) {
      console.error('Engine check failed:', e);
      this.engineReady = false;
    }
  }

  async loadProviders(): Promise<void> {
    try {
      this.providers = await cloud.list();
    } catch (e) {
      console.error('Cloud providers failed to load:', e);
    }
  }

  /** Downloads the engine; `onInstalled` runs once it is in place and the model is read again. */
  async getEngine(onInstalled: () => void): Promise<void> {
    this.error = '';
    this.engineProgress = 0;
    try {
      await downloadEngine((p) => (this.engineProgress = p));
      this.engineReady = await awaitEngineInstalled();
      await this.resolveModel();
      onInstalled();
    } catch (e) {
      if (!isCancelError(e)) this.error = DOWNLOAD_FAILED_MESSAGE;
    } finally {
      this.engineProgress = null;
    }
  }

  /** Downloads the model that suits this machine, and makes it the chosen one when none is. */
  async getChatModel(): Promise<void> {
    this.error = '';
    let chosen = 'balanced';
    try {
      const [tiers, specs, gpu] = await Promise.all([engine.modelStatus(), shell.systemSpecs(), engine.gpuStatus()]);
      chosen = defaultTier(tiers, { totalRamGb: specs.total_ram_gb, freeVramMib: gpu.free_vram_mib, deviceClass: deviceClass(), rateOf: measuredRate });
    } catch (e) {
      console.error('Default model lookup failed:', e);
    }
    this.downloadTier = chosen;
    this.modelProgress = 0;
    try {
      await downloadModel(chosen, (p) => (this.modelProgress = p.percent));
      if (!readModelTier()) writeModelTier(chosen);
      await this.resolveModel();
      dispatch(MODELS_CHANGED_EVENT);
    } catch (e) {
      if (!isCancelError(e)) this.error = DOWNLOAD_FAILED_MESSAGE;
    } finally {
      this.modelProgress = null;
      this.downloadTier = null;
    }
  }

  async cancelModelDownload(): Promise<void> {
    if (!this.downloadTier) return;
    try {
      await engine.cancelDownload(this.downloadTier);
    } catch {
      this.error = CANCEL_FAILED_MESSAGE;
    }
  }
}
