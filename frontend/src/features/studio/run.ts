// A Studio document from tile to saved note: prompt choice, sources, generation, frame and save.
import { makeGenerator, type Generate } from '../ai';
import { webContextPrompt } from '../ai/chat';
import { cloud, files, noteIndex } from '../../base/bridge/clients';
import type { CustomTemplate } from '../../base/model';
import { readKey } from '../../state/settings/store';
import { STORAGE_KEYS } from '../../state/settings/keys';
import { effectivePrompt, explainerPrompt, generatorFor, type ExplainerLevel, type Overrides } from './generators';
import { runGeneration, type Source } from './generate';
import { frameGeneratedDocument, generatedFileName, longDate, saveFolder, saveUnderFreeName, sourceName, type SaveIo } from './save';
import { readSources, type StudioSource } from './sources';
import { countUse } from './templates';

export const WEB_SOURCE_PATH = 'web: search results';
export const CUSTOM_MAX_TOKENS = 1600;

export async function loadOverrides(): Promise<Overrides> {
  try {
    return Object.fromEntries((await noteIndex.listTemplateOverrides()).map((o) => [o.gen_type, o.prompt]));
  } catch (e) {
    console.error('Reading the prompt overrides failed:', e);
    return {};
  }
}

export const saveIo: SaveIo = {
  exists: (p) => files.exists(p),
  createDir: (p) => files.createDir(p),
  createFile: (p) => files.createFile(p),
  saveAtomic: (p, c, o) => files.saveAtomic(p, c, o),
};

export interface DocumentRequest {
  /** A built-in type, or a custom template with document or diagram output. */
  type: string;
  template?: CustomTemplate;
  level?: ExplainerLevel;
  thinking?: boolean;
  source: StudioSource;
  libraryFolders: string[];
  signal: AbortSignal;
  onProgress?: (done: number, total: number) => void;
  onSourceTruncated?: (percent: number) => void;
  /** The model; the chosen chat model by default. */
  chat?: Generate;
}

export interface SavedDocument {
  path: string;
  label: string;
  truncated: boolean;
}

/** Web results for a template that asks for them, while online mode is on; failures add nothing. */
async function webSource(query: string): Promise<Source | null> {
  if (readKey(STORAGE_KEYS.onlineMode) !== 'true') return null;
  try {
    const results = await cloud.webSearch(query);
    return results.length ? { path: WEB_SOURCE_PATH, text: webContextPrompt(results) } : null;
  } catch (e) {
    console.error('Web search for a template failed:', e);
    return null;
  }
}

/** Generates and saves one document; null when stopped. Errors carry the message to show. */
export async function generateDocument(r: DocumentRequest): Promise<SavedDocument | null> {
  const t = r.template;
  let label: string;
  let promptOverride: string | undefined;
  if (t) {
    label = t.name;
    countUse(`custom:${t.id}`);
  } else {
    const overrides = await loadOverrides();
    label = generatorFor(r.type).label;
    countUse(r.type);
    if (r.type === 'explainer') promptOverride = explainerPrompt(r.level ?? 'School');
    else if (overrides[r.type]?.trim()) promptOverride = effectivePrompt(r.type, overrides);
  }
  const sources = await readSources(r.source);
  if (t?.web) {
    const web = await webSource(`${t.name} ${sourceName(r.source.path, r.source.isDir)}`);
    if (web) sources.push(web);
  }
  const chat = r.chat ?? makeGenerator(undefined, r.thinking ?? false);
  const result = await runGeneration(t ? 'custom' : r.type, sources, chat, {
    signal: r.signal,
    onProgress: r.onProgress,
    onSourceTruncated: r.onSourceTruncated,
    promptOverride,
    custom: t ? { label: t.name, prompt: t.prompt, kind: t.output === 'diagram' ? 'mindmap' : 'markdown', maxTokens: CUSTOM_MAX_TOKENS } : undefined,
  });
  if (!result || r.signal.aborted) return null;
  const text = frameGeneratedDocument({
    label,
    content: result.body,
    sourcePaths: result.usedPaths.filter((p) => p !== WEB_SOURCE_PATH),
    fallbackNotice: result.fallback,
    excludedCount: result.excludedCount,
    sourceUsedPercent: result.sourceUsedPercent,
    generatedOn: longDate(new Date()),
  });
  const folder = await saveFolder(r.source.path, r.source.isDir, r.libraryFolders, label, saveIo);
  const path = await saveUnderFreeName(folder, generatedFileName(label, sourceName(r.source.path, r.source.isDir)), text, saveIo);
  return { path, label, truncated: result.truncated };
}
