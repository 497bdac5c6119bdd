// Every command the back end serves, with its arguments, its answer and where it runs: "sync" on
// the program's one command thread, in arrival order; "async" on a worker. A C++ test compares
// the names and places with the back end's own table, so the two cannot drift apart. Screens call
// the commands through the clients in `clients.ts`, which are typed by this map.
//
// Each entry sits on one line that starts with its name and its place (the test reads them so).
// Commands of subsystems that have not landed take and give untyped values until they do.
import type { Channel } from './channel';
import type {
  BrokenLink,
  ChatMsg,
  CloudProvider,
  CloudTestResult,
  EngineStatus,
  GpuStatus,
  ModelTier,
  WebResult,
  ChunkPair,
  CustomTemplate,
  CustomTemplateInput,
  DirNode,
  DocHash,
  IndexedTask,
  IndexStats,
  NoteEntry,
  NoteFile,
  NoteHash,
  NoteListing,
  NoteMeta,
  NoteMtime,
  IndexLinkGraph,
  NotePair,
  NoteTag,
  NoteTasks,
  PendingReset,
  ResetStatus,
  ResetTicket,
  SyncDevice,
  SyncStatus,
  TotpEnrolment,
  VaultRoot,
  NoteTime,
  QueriedNote,
  RagHit,
  RagItem,
  RagStatus,
  ResurfaceCandidate,
  SavedView,
  SearchHit,
  SimilarNote,
  SystemSpecs,
  TagCount,
  TaskRow,
  TemplateOverride,
  UpsertPayload,
} from '../model';

/** The spoken words of one synthesis: [start, end, ms] each, UTF-16 offsets into the text and
 * the time its sound starts in the audio, in text order. */
export interface SpokenWords {
  words: [number, number, number][];
}

export type Place = 'sync' | 'async';
export type NoArgs = Record<string, never>;
/** The arguments of a command whose subsystem has not landed yet. */
export type Untyped = Record<string, unknown>;

export interface CommandSpec<A, R, P extends Place> {
  readonly place: P;
  /** Carries the types only; never set. */
  readonly signature?: (args: A) => R;
}

const sync = <A = NoArgs, R = null>(): CommandSpec<A, R, 'sync'> => ({ place: 'sync' });
const async = <A = NoArgs, R = null>(): CommandSpec<A, R, 'async'> => ({ place: 'async' });

type Path = { path: string };

/** A converted document; its image links wait for `finalize_import` while `import_id` is set. */
export interface ConvertResult {
  markdown: string;
  chars: number;
  warnings: string[];
  image_count: number;
  import_id: string | null;
}
/** How `convert_to_markdown` and `finalize_import` fail: a code to branch on, a sentence to show. */
export interface ConvertError {
  code: 'Busy' | 'Timeout' | 'Encrypted' | 'Cancelled' | 'EmptyResult' | 'InputTooLarge' | 'UnsupportedFormat' | 'ConversionFailed';
  message: string;
}
export interface FinalizeResult {
  assets_folder: string;
  moved: number;
  planned: number;
}
/** A voice that can be downloaded; `id` may name a speaker ("name#3"). */
export interface CatalogVoice {
  id: string;
  name: string;
  language: string;
  accent: string;
  gender: string;
  quality: string;
  size_bytes: number;
  url: string;
}
/** A voice that can speak now; `is_fallback` marks the one shipped with the program. */
export interface InstalledVoice {
  id: string;
  name: string;
  language: string;
  accent: string;
  gender: string;
  quality: string;
  is_fallback: boolean;
}
/** A card as the review screens read it; `choices` is the JSON text of a quiz card's options. */
export interface StudyCard {
  id: number;
  deckId: number;
  ord: number;
  cardType: 'flashcard' | 'mcq';
  prompt: string;
  answer: string;
  choices: string | null;
  sourceExcerpt: string;
  box: number;
  dueAt: number;
  consecutiveCorrect: number;
  lastResult: string | null;
}
export interface StudyDeck {
  id: number;
  title: string;
  sourcePath: string;
  sourceKind: string;
  sourceHash: string;
  deckType: 'flashcard' | 'mcq';
  createdAt: number;
  updatedAt: number;
}
export interface StudyDeckSummary {
  id: number;
  title: string;
  sourcePath: string;
  deckType: 'flashcard' | 'mcq';
  cardCount: number;
  dueCount: number;
  masteredCount: number;
  boxSum: number;
  createdAt: number;
}
export interface StudyStats {
  total: number;
  dueNow: number;
  mastered: number;
  neverReviewed: number;
}
export interface DeckCreatePayload {
  title: string;
  sourcePath: string;
  sourceKind: string;
  sourceHash: string;
  deckType: 'flashcard' | 'mcq';
  cards: { cardType: 'flashcard' | 'mcq'; prompt: string; answer: string; choices: string | null; sourceExcerpt: string }[];
}
export type ReviewResult = 'correct' | 'incorrect';
type DeckId = { deckId: number };
type VoiceId = { voiceId: string };
type TierId = { tierId: string };
/** One dictation tier; `mode` "offline" tiers transcribe on this machine. */
/** Whether the speech engine library is present, and whether this build can fetch it. */
export interface SttEngineStatus {
  installed: boolean;
  downloadable?: boolean;
}

export interface SttTier {
  tier_id: string;
  label: string;
  language: string;
  size: string;
  installed: boolean;
  approx_size_gb: number;
  min_ram_gb: number;
  recommended_ram_gb: number;
  mode: string;
}
type Root = { root: string };
type FromTo = { from: string; to: string };

// prettier-ignore
export const COMMANDS = {
  // Application shell
  get_opened_file: sync<NoArgs, string | null>(),
  open_external: async<{ url: string }>(),
  system_specs: sync<NoArgs, SystemSpecs>(),
  is_debug_build: sync<NoArgs, boolean>(),
  collect_diagnostics: sync<NoArgs, string>(),
  send_feedback: async<{ message: string }, string>(),
  // Workspace files and watchers
  canonicalize_path: sync<Path, string>(),
  resolve_in_workspace: sync<{ workspace: string; path: string }, string>(),
  resolve_in_workspace_for_create: sync<{ workspace: string; path: string }, string>(),
  path_exists: sync<Path, boolean>(),
  read_dir: sync<Path, DirNode[]>(),
  read_file: sync<Path, string>(),
  read_file_binary: sync<Path, Uint8Array>(),
  read_markdown_file: sync<Path, { content: string }>(),
  read_markdown_files: async<{ paths: string[] }, NoteFile[]>(),
  save_file: sync<{ path: string; content: string }>(),
  save_file_atomic: sync<{ path: string; content: string; createParents?: boolean | null; expected?: string | null }>(),
  save_file_binary: sync<{ path: string; content: number[] }>(),
  save_file_binary_b64: sync<{ path: string; b64: string }>(),
  save_file_slices_begin: sync<Path, string>(),
  save_file_slices_append: sync<{ id: string; b64: string }>(),
  save_file_slices_finish: sync<{ id: string }>(),
  save_file_slices_abort: sync<{ id: string }>(),
  copy_path: sync<FromTo>(),
  create_dir: sync<Path>(),
  create_file: sync<Path>(),
  delete_path: sync<{ path: string; recursive: boolean }>(),
  migrate_periodic_case: sync<Root>(),
  rename_path: sync<FromTo>(),
  trash_path: sync<{ path: string; recursive: boolean }, boolean>(),
  find_doc_by_name: async<{ path: string; name: string }, string | null>(),
  list_markdown_hashes: async<Root, NoteHash[]>(),
  list_markdown_listing: async<Root, NoteListing>(),
  list_markdown_meta: async<Root, NoteMeta[]>(),
  list_palette_files: async<Root, { path: string; name: string }[]>(),
  read_workspace_markdown: async<Root, NoteFile[]>(),
  stop_sync_watch: sync(),
  stop_workspace_watch: sync(),
  watch_sync_roots: sync<{ paths: string[] }>(),
  watch_workspace: sync<{ paths: string[] }>(),
  rearm_buffer_watches: sync(),
  unwatch_buffer_path: sync<Path>(),
  watch_buffer_path: sync<Path>(),
  // Note index, views and templates
  index_remove: sync<Path>(),
  index_remove_prefix: sync<{ prefix: string }>(),
  index_upsert: sync<{ payload: UpsertPayload }>(),
  index_all_tags: sync<NoArgs, NoteTag[]>(),
  index_backlinks: sync<Path, NoteEntry[]>(),
  index_note_count: sync<NoArgs, number>(),
  index_notes_with_tag: sync<{ tag: string }, NoteEntry[]>(),
  index_stats: sync<NoArgs, IndexStats>(),
  index_tags: sync<NoArgs, TagCount[]>(),
  dismissed_clusters_add: sync<{ hash: string }>(),
  dismissed_clusters_list: sync<NoArgs, string[]>(),
  index_resurface_candidates: sync<{ paths: string[]; beforeTs: number }, ResurfaceCandidate[]>(),
  index_review_dismiss: sync<Path>(),
  index_touch_opened: sync<{ path: string; ts: number }>(),
  index_query_notes: sync<{ filtersJson: string; sortJson: string }, QueriedNote[]>(),
  views_create: sync<{ name: string; type: string; definitionJson: string }, number>(),
  views_delete: sync<{ id: number }>(),
  views_list: sync<NoArgs, SavedView[]>(),
  views_update: sync<{ id: number; name: string; viewType: string; definitionJson: string }>(),
  index_query_tasks: sync<{ done?: boolean | null }, IndexedTask[]>(),
  index_set_tasks: sync<{ path: string; tasks: TaskRow[] }>(),
  delete_custom_template: sync<{ id: string }>(),
  delete_template_override: sync<{ genType: string }>(),
  list_custom_templates: sync<NoArgs, CustomTemplate[]>(),
  list_template_overrides: sync<NoArgs, TemplateOverride[]>(),
  save_custom_template: sync<{ tpl: CustomTemplateInput }>(),
  set_template_override: sync<{ genType: string; prompt: string }>(),
  index_broken_links: async<NoArgs, BrokenLink[]>(),
  index_note_mtimes: async<NoArgs, NoteMtime[]>(),
  index_linked_notes: async<{ prefix: string }, IndexLinkGraph>(),
  index_orphans: async<NoArgs, NoteEntry[]>(),
  index_review_candidates: async<{ sinceTs: number; limit: number }, NoteTime[]>(),
  index_stale: async<{ beforeMtime: number }, NoteEntry[]>(),
  index_stubs: async<{ maxWords: number }, NoteEntry[]>(),
  index_unopened: async<{ beforeTs: number }, NoteEntry[]>(),
  index_upsert_batch: async<{ payloads: UpsertPayload[] }>(),
  index_set_tasks_batch: async<{ notes: NoteTasks[] }>(),
  search_workspace: async<{ path: string; query: string }, SearchHit[]>(),
  search_workspace_report: async<{ path: string; query: string }, { rows: SearchHit[]; typo_stopped_early: boolean }>(),
  // Local AI engine
  cancel_download: sync<{ tierId: string }>(),
  engine_status: sync<NoArgs, EngineStatus>(),
  gpu_status: sync<NoArgs, GpuStatus>(),
  import_custom_model: sync<{ path: string }, unknown>(),
  model_path_for_tier: sync<{ tierId: string }, string | null>(),
  model_status: sync<NoArgs, ModelTier[]>(),
  remove_custom_model: sync<{ id: string }>(),
  cancel_chat: async(),
  chat_stream: async<{ modelPath: string; ctxSize: number; messages: ChatMsg[]; maxTokens: number | null; thinking: boolean; background: boolean; onToken: Channel<string> }>(),
  clear_model_cache: async(),
  delete_model: async<{ tierId: string }>(),
  download_custom_model: async<{ url: string; expectedSha256: string | null }, unknown>(),
  download_engine: async(),
  download_model: async<{ tierId: string }>(),
  embed_texts: async<{ modelPath: string; texts: string[] }, number[][]>(),
  verify_engine: async<{ modelPath: string; ctxSize: number }>(),
  warm_model: async<{ modelPath: string; ctxSize: number; system: string; thinking: boolean }>(),
  // Semantic note search
  note_vectors_rebuild: sync<NoArgs, number>(),
  rag_clear: sync(),
  rag_delete_paths: sync<{ paths: string[] }>(),
  rag_end_index: sync(),
  rag_ensure_identity: sync<{ modelId: string; dim: number }>(),
  rag_list_hashes: sync<NoArgs, DocHash[]>(),
  rag_query: sync<{ embedding: number[]; k: number }, RagHit[]>(),
  rag_status: sync<NoArgs, RagStatus>(),
  rag_try_begin_index: sync<NoArgs, boolean>(),
  rag_upsert: sync<{ path: string; items: RagItem[]; hash: string }>(),
  vectors_similar: sync<{ path: string; floor: number; limit: number }, SimilarNote[]>(),
  vectors_top_chunk_pair: sync<{ pathA: string; pathB: string }, ChunkPair | null>(),
  vectors_all_pairs: async<{ floor: number }, NotePair[]>(),
  // Cloud AI providers, key vault and web search
  brave_has_key: sync<NoArgs, boolean>(),
  cloud_configure: sync<{ id: string; model: string; baseUrl: string | null; enabled: boolean; supportsThinking: boolean }>(),
  cloud_delete_key: sync<{ id: string }>(),
  cloud_list: sync<NoArgs, CloudProvider[]>(),
  cloud_set_key: sync<{ id: string; key: string }>(),
  brave_key_test: async<{ key: string }>(),
  chat_stream_cloud: async<{ providerId: string; messages: ChatMsg[]; maxTokens: number | null; thinking: boolean; onToken: Channel<string> }>(),
  cloud_test: async<{ id: string; key: string | null; baseUrl: string | null }, CloudTestResult>(),
  describe_image_cloud: async<Untyped, unknown>(),
  web_search: async<{ query: string }, WebResult[]>(),
  // Document import
  cancel_conversion: sync(),
  discard_import: sync<{ importId: string }>(),
  convert_to_markdown: async<{ inputPath: string }, ConvertResult>(),
  finalize_import: async<{ importId: string; destPath: string; content: string }, FinalizeResult>(),
  // Dictation
  start_dictation: sync<{ tierId: string | null }, null>(),
  dictation_model_status: sync<NoArgs, boolean>(),
  cancel_stt_download: sync<TierId, null>(),
  delete_stt_model: sync<TierId, null>(),
  stt_engine_status: sync<NoArgs, SttEngineStatus>(),
  stt_model_status: sync<NoArgs, SttTier[]>(),
  cancel_dictation: async<NoArgs, null>(),
  download_stt_engine: async<NoArgs, null>(),
  download_stt_model: async<TierId, null>(),
  stop_dictation: async<NoArgs, string>(),
  // Read aloud
  cancel_audio_export: sync<NoArgs, null>(),
  delete_voice: sync<VoiceId, null>(),
  voice_catalog_cmd: sync<NoArgs, CatalogVoice[]>(),
  download_voice: async<VoiceId, null>(),
  export_audio: async<{ chunks: string[]; voiceId: string; speed: number; path: string }, string | null>(),
  list_installed_voices: async<NoArgs, InstalledVoice[]>(),
  // onWords: one message with the spoken words, before the answer (voices that report words).
  synthesize: async<{ text: string; voiceId: string; speed: number; onWords?: Channel<SpokenWords> }, number[]>(),
  // Sync client
  sync_now: sync<NoArgs, null>(),
  security_reset_cancel: sync<{ resetId: string; recoveryCode: string }, null>(),
  security_reset_pending: sync<NoArgs, PendingReset | null>(),
  security_reset_request: sync<{ email: string; recoveryCode: string }, ResetTicket>(),
  security_reset_status: sync<{ resetId: string }, ResetStatus>(),
  sync_account_delete: sync<{ totpCode: string }, null>(),
  sync_add_root: sync<{ displayName: string; localPath: string }, null>(),
  sync_adopt_root: sync<{ rootId: string; localPath: string }, null>(),
  sync_authenticate: sync<Untyped, unknown>(),
  sync_begin_registration: sync<{ email: string }, null>(),
  sync_change_passphrase: sync<{ totpCode: string; newPassphrase: string }, null>(),
  sync_confirm_email: sync<{ code: string }, null>(),
  sync_list_devices: sync<NoArgs, SyncDevice[]>(),
  sync_list_roots: sync<NoArgs, VaultRoot[]>(),
  sync_login: sync<{ email: string; passphrase: string; deviceName?: string }, null>(),
  sync_login_cancel: sync<NoArgs, null>(),
  sync_login_persist_kek: sync<NoArgs, null>(),
  sync_logout: sync<NoArgs, null>(),
  sync_persist_kek: sync<NoArgs, null>(),
  sync_recovery_login: sync<{ code: string }, null>(),
  sync_remove_root: sync<{ rootId: string }, null>(),
  sync_revoke_device: sync<{ id: string; totpCode: string }, null>(),
  sync_set_base: sync<{ url: string }, null>(),
  sync_set_passphrase: sync<{ passphrase: string; deviceName?: string }, null>(),
  sync_set_root_enabled: sync<{ rootId: string; enabled: boolean }, null>(),
  sync_state: sync<NoArgs, SyncStatus>(),
  sync_totp_enroll: sync<NoArgs, TotpEnrolment>(),
  sync_totp_verify: sync<{ code: string }, string[] | null>(),
  sync_unlock: sync<NoArgs, null>(),
  // Study decks
  study_deck_create: sync<{ payload: DeckCreatePayload }, number>(),
  study_deck_get: sync<DeckId, { deck: StudyDeck; cards: StudyCard[] } | null>(),
  study_deck_list: sync<NoArgs, StudyDeckSummary[]>(),
  study_deck_remove: sync<DeckId>(),
  study_deck_rename: sync<DeckId & { title: string }>(),
  study_deck_stats: sync<DeckId, StudyStats>(),
  study_record_review: sync<{ cardId: number; result: ReviewResult; newBox: number; newDueAt: number }>(),
  study_rebuild: async<NoArgs, unknown>(),
} as const;

export type CommandMap = typeof COMMANDS;
export type CommandName = keyof CommandMap;
type SignatureOf<N extends CommandName> = NonNullable<CommandMap[N]['signature']>;
export type ArgsOf<N extends CommandName> = Parameters<SignatureOf<N>>[0];
export type ResultOf<N extends CommandName> = ReturnType<SignatureOf<N>>;
