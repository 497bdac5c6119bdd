// Records of the AI commands: chat messages, model tiers, cloud providers and web results.

/** One chat message; a list of them is sent in order. */
export interface ChatMsg {
  role: 'system' | 'user' | 'assistant';
  content: string;
}

/** One catalogue tier or custom model, as `model_status` lists it. */
export interface ModelTier {
  tier_id: string;
  label: string;
  installed: boolean;
  approx_size_gb: number;
  min_ram_gb: number;
  recommended_ram_gb: number;
  kind: string;
  is_custom: boolean;
  source_label: string | null;
  has_chat_template: boolean;
}

/** Which local engine runs: the user's own program, the data folder's, the one built at setup. */
export type EngineSource = 'own' | 'installed' | 'bundled' | 'none';
export interface EngineStatus {
  installed: boolean;
  source?: EngineSource;
  program?: string | null;
  release?: string;
  /** The engine catalogue has a build for this platform. */
  downloadable?: boolean;
}

export interface GpuStatus {
  name: string | null;
  free_vram_mib: number | null;
}

export interface ModelDownloadProgress {
  tier_id: string;
  bytes_done: number;
  total_bytes: number;
  percent: number;
}

export interface CloudProvider {
  id: string;
  label: string;
  kind: 'anthropic' | 'open-ai-compat';
  baseUrl: string;
  model: string;
  enabled: boolean;
  hasKey: boolean;
  supportsThinking: boolean;
}

export interface CloudTestResult {
  ok: boolean;
  error: string | null;
  models: string[];
}

export interface WebResult {
  title: string;
  url: string;
  snippet: string;
}
