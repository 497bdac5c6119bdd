// The one line that says which local engine runs and where it came from, or how to get one.
import type { EngineStatus } from '../../base/model';

export interface EngineLine {
  text: string;
  /** Offer "Download Engine": only when none is there and the catalogue has a build for us. */
  canDownload: boolean;
}

export const ENGINE_NONE_TEXT =
  'No local engine is installed: run scripts/setup in the Vellumly source folder to build one, or set VELLUMLY_LLAMA_SERVER to a llama-server of your own.';
export const ENGINE_DOWNLOADABLE_TEXT = 'No local engine is installed yet: use Download Engine, or set VELLUMLY_LLAMA_SERVER to a llama-server of your own.';

function named(release: string | undefined): string {
  const r = release?.trim();
  return r ? `llama.cpp ${r}` : 'llama.cpp';
}

export function describeEngine(status: EngineStatus | null): EngineLine {
  if (!status) return { text: '', canDownload: false };
  const source = status.source ?? (status.installed ? 'installed' : 'none');
  switch (source) {
    case 'bundled':
      return { text: `Local engine: ${named(status.release)}, built when Vellumly was set up.`, canDownload: false };
    case 'installed':
      return { text: `Local engine: ${named(status.release)}, installed in Vellumly's engine folder.`, canDownload: false };
    case 'own':
      return {
        text: status.program ? `Local engine: your own llama-server (${status.program}).` : 'Local engine: your own llama-server.',
        canDownload: false,
      };
    default:
      return status.downloadable ? { text: ENGINE_DOWNLOADABLE_TEXT, canDownload: true } : { text: ENGINE_NONE_TEXT, canDownload: false };
  }
}
