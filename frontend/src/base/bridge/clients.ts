// Thin typed clients over the command map, one per subsystem. Screens call these and never name
// a command themselves; a command's name, arguments and answer are checked by the compiler here.
import { invoke, invokeEncoded } from './index';
import { Channel } from './channel';
import { commaSeparated } from './bytes';
import type { ArgsOf, CommandName, DeckCreatePayload, NoArgs, ResultOf, ReviewResult, SpokenWords } from './commands';
import type { CustomTemplateInput, NoteTasks, RagItem, TaskRow, UpsertPayload } from '../model';

type CallArgs<N extends CommandName> = ArgsOf<N> extends NoArgs ? [] : [args: ArgsOf<N>];

/** Calls one command with its typed arguments; resolves with its typed answer. */
export function call<N extends CommandName>(name: N, ...args: CallArgs<N>): Promise<ResultOf<N>> {
  return invoke<ResultOf<N>>(name, (args[0] ?? {}) as Record<string, unknown>);
}

/** The application shell's own commands. */
export const shell = {
  openedFile: () => call('get_opened_file'),
  openExternal: (url: string) => call('open_external', { url }),
  systemSpecs: () => call('system_specs'),
  isDebugBuild: () => call('is_debug_build'),
  collectDiagnostics: () => call('collect_diagnostics'),
  sendFeedback: (message: string) => call('send_feedback', { message }),
};

/** Files, folders, walks and watches of the workspace. */
export const files = {
  canonicalize: (path: string) => call('canonicalize_path', { path }),
  exists: (path: string) => call('path_exists', { path }),
  readDir: (path: string) => call('read_dir', { path }),
  read: (path: string) => call('read_file', { path }),
  readBinary: (path: string) => call('read_file_binary', { path }),
  readMany: (paths: string[]) => call('read_markdown_files', { paths }),
  save: (path: string, content: string) => call('save_file', { path, content }),
  /** Writes bytes handed over as standard base64. */
  saveBinaryB64: (path: string, b64: string) => call('save_file_binary_b64', { path, b64 }),
  /** A binary save in slices: a private temporary file that replaces `path` only when finished. */
  saveBinaryBegin: (path: string) => call('save_file_slices_begin', { path }),
  saveBinaryAppend: (id: string, b64: string) => call('save_file_slices_append', { id, b64 }),
  saveBinaryFinish: (id: string) => call('save_file_slices_finish', { id }),
  saveBinaryAbort: (id: string) => call('save_file_slices_abort', { id }),
  /** Writes through a temporary file; `expected` refuses the write when the file no longer holds it. */
  saveAtomic: (path: string, content: string, options: { expected?: string | null; createParents?: boolean } = {}) =>
    call('save_file_atomic', { path, content, ...options }),
  copy: (from: string, to: string) => call('copy_path', { from, to }),
  createDir: (path: string) => call('create_dir', { path }),
  createFile: (path: string) => call('create_file', { path }),
  remove: (path: string, recursive: boolean) => call('delete_path', { path, recursive }),
  rename: (from: string, to: string) => call('rename_path', { from, to }),
  /** True when the entry went to the Trash, false when it had to be deleted. */
  trash: (path: string, recursive: boolean) => call('trash_path', { path, recursive }),
  findDocByName: (folder: string, name: string) => call('find_doc_by_name', { path: folder, name }),
  markdownHashes: (root: string) => call('list_markdown_hashes', { root }),
  /** Every note under root with its content hash; unreadable ones are only counted. */
  markdownListing: (root: string) => call('list_markdown_listing', { root }),
  readMarkdown: (path: string) => call('read_markdown_file', { path }),
  markdownMeta: (root: string) => call('list_markdown_meta', { root }),
  paletteFiles: (root: string) => call('list_palette_files', { root }),
  watchWorkspace: (paths: string[]) => call('watch_workspace', { paths }),
  stopWorkspaceWatch: () => call('stop_workspace_watch'),
  watchBuffer: (path: string) => call('watch_buffer_path', { path }),
  unwatchBuffer: (path: string) => call('unwatch_buffer_path', { path }),
  rearmBufferWatches: () => call('rearm_buffer_watches'),
  /** `path` inside one of the workspace folders, absolute; refused when it leads outside. */
  resolveInWorkspace: (workspace: string, path: string) => call('resolve_in_workspace', { workspace, path }),
  /** As `resolveInWorkspace`, for a file that does not exist yet. */
  resolveInWorkspaceForCreate: (workspace: string, path: string) =>
    call('resolve_in_workspace_for_create', { workspace, path }),
  readWorkspaceMarkdown: (root: string) => call('read_workspace_markdown', { root }),
  search: (root: string, query: string) => call('search_workspace', { path: root, query }),
  /** The hits and whether the typo-tolerant pass stopped early. */
  searchReport: (root: string, query: string) => call('search_workspace_report', { path: root, query }),
  migratePeriodicCase: (root: string) => call('migrate_periodic_case', { root }),
};

const PAYLOADS_OPEN = new TextEncoder().encode('{"payloads":');
const CLOSE_BRACE = new TextEncoder().encode('}');
const NOTES_OPEN = new TextEncoder().encode('{"notes":[');
const NOTES_CLOSE = new TextEncoder().encode(']}');

/** The note index. Only the indexer (`knowledge/`) writes it. */
export const noteIndex = {
  upsert: (payload: UpsertPayload) => call('index_upsert', { payload }),
  upsertBatch: (payloads: UpsertPayload[]) => call('index_upsert_batch', { payloads }),
  /** The same command with its payloads already encoded as a JSON array in UTF-8 (from the parse workers). */
  upsertBatchEncoded: (payloadsJson: Uint8Array) =>
    invokeEncoded<ResultOf<'index_upsert_batch'>>('index_upsert_batch', [PAYLOADS_OPEN, payloadsJson, CLOSE_BRACE]),
  remove: (path: string) => call('index_remove', { path }),
  removePrefix: (prefix: string) => call('index_remove_prefix', { prefix }),
  setTasks: (path: string, tasks: TaskRow[]) => call('index_set_tasks', { path, tasks }),
  /** Many notes' task lists in one call and one transaction. */
  setTasksBatch: (notes: NoteTasks[]) => call('index_set_tasks_batch', { notes }),
  /** The same command with each note's `{"path","tasks"}` object already encoded in UTF-8 (from the parse workers). */
  setTasksBatchEncoded: (notes: readonly Uint8Array[]) =>
    invokeEncoded<ResultOf<'index_set_tasks_batch'>>('index_set_tasks_batch', [NOTES_OPEN, ...commaSeparated(notes), NOTES_CLOSE]),
  stats: () => call('index_stats'),
  touchOpened: (path: string, ts: number) => call('index_touch_opened', { path, ts }),
  noteMtimes: () => call('index_note_mtimes'),
  reviewCandidates: (sinceTs: number, limit: number) => call('index_review_candidates', { sinceTs, limit }),
  reviewDismiss: (path: string) => call('index_review_dismiss', { path }),
  saveCustomTemplate: (tpl: CustomTemplateInput) => call('save_custom_template', { tpl }),
  listCustomTemplates: () => call('list_custom_templates'),
  deleteCustomTemplate: (id: string) => call('delete_custom_template', { id }),
  listTemplateOverrides: () => call('list_template_overrides'),
  setTemplateOverride: (genType: string, prompt: string) => call('set_template_override', { genType, prompt }),
  deleteTemplateOverride: (genType: string) => call('delete_template_override', { genType }),
};

/** Questions put to the note index: notes, tags, links, tasks and the health scan's lists. */
export const noteQueries = {
  notes: (filtersJson: string, sortJson: string) => call('index_query_notes', { filtersJson, sortJson }),
  /** Open tasks for false, finished ones for true, every task for null. */
  tasks: (done: boolean | null) => call('index_query_tasks', { done }),
  tags: () => call('index_tags'),
  allTags: () => call('index_all_tags'),
  notesWithTag: (tag: string) => call('index_notes_with_tag', { tag }),
  backlinks: (path: string) => call('index_backlinks', { path }),
  /** The notes under a folder with their stored times and link names, in columns. */
  linkedNotes: (prefix: string) => call('index_linked_notes', { prefix }),
  resurfaceCandidates: (paths: string[], beforeTs: number) => call('index_resurface_candidates', { paths, beforeTs }),
  noteCount: () => call('index_note_count'),
  brokenLinks: () => call('index_broken_links'),
  orphans: () => call('index_orphans'),
  stale: (beforeMtime: number) => call('index_stale', { beforeMtime }),
  stubs: (maxWords: number) => call('index_stubs', { maxWords }),
  unopened: (beforeTs: number) => call('index_unopened', { beforeTs }),
  dismissedClusters: () => call('dismissed_clusters_list'),
  dismissCluster: (hash: string) => call('dismissed_clusters_add', { hash }),
};

/** Saved views: a name, a type and the definition as JSON. */
export const savedViews = {
  list: () => call('views_list'),
  create: (name: string, type: string, definitionJson: string) => call('views_create', { name, type, definitionJson }),
  update: (id: number, name: string, viewType: string, definitionJson: string) =>
    call('views_update', { id, name, viewType, definitionJson }),
  remove: (id: number) => call('views_delete', { id }),
};

/** The semantic index of the notes: chunks with their embeddings, queries and note similarity. */
export const semanticIndex = {
  status: () => call('rag_status'),
  /** False while another indexing run holds the lock. */
  tryBeginIndex: () => call('rag_try_begin_index'),
  endIndex: () => call('rag_end_index'),
  /** A different model or dimension empties the index first. */
  ensureIdentity: (modelId: string, dim: number) => call('rag_ensure_identity', { modelId, dim }),
  listHashes: () => call('rag_list_hashes'),
  deletePaths: (paths: string[]) => call('rag_delete_paths', { paths }),
  /** Replaces all of one note's chunks and records its hash, in one transaction. */
  upsert: (path: string, items: RagItem[], hash: string) => call('rag_upsert', { path, items, hash }),
  clear: () => call('rag_clear'),
  query: (embedding: number[], k: number) => call('rag_query', { embedding, k }),
  rebuildNoteVectors: () => call('note_vectors_rebuild'),
  similar: (path: string, floor: number, limit: number) => call('vectors_similar', { path, floor, limit }),
  allPairs: (floor: number) => call('vectors_all_pairs', { floor }),
  topChunkPair: (pathA: string, pathB: string) => call('vectors_top_chunk_pair', { pathA, pathB }),
};

/** Cloud providers, their keys and the web search key. Only `ai/` streams chats through them. */
export const cloud = {
  list: () => call('cloud_list'),
  configure: (args: ArgsOf<'cloud_configure'>) => call('cloud_configure', args),
  setKey: (id: string, key: string) => call('cloud_set_key', { id, key }),
  deleteKey: (id: string) => call('cloud_delete_key', { id }),
  test: (id: string, key: string | null, baseUrl: string | null) => call('cloud_test', { id, key, baseUrl }),
  chatStream: (args: ArgsOf<'chat_stream_cloud'>) => call('chat_stream_cloud', args),
  webSearch: (query: string) => call('web_search', { query }),
  describeImage: (args: ArgsOf<'describe_image_cloud'>) => call('describe_image_cloud', args),
  braveHasKey: () => call('brave_has_key'),
  braveKeyTest: (key: string) => call('brave_key_test', { key }),
};

/** The local engine and its models. Only `ai/` streams chats and embeds texts through them. */
export const engine = {
  status: () => call('engine_status'),
  download: () => call('download_engine'),
  verify: (modelPath: string, ctxSize: number) => call('verify_engine', { modelPath, ctxSize }),
  gpuStatus: () => call('gpu_status'),
  modelStatus: () => call('model_status'),
  modelPathForTier: (tierId: string) => call('model_path_for_tier', { tierId }),
  downloadModel: (tierId: string) => call('download_model', { tierId }),
  cancelDownload: (tierId: string) => call('cancel_download', { tierId }),
  deleteModel: (tierId: string) => call('delete_model', { tierId }),
  clearModelCache: () => call('clear_model_cache'),
  importCustomModel: (path: string) => call('import_custom_model', { path }),
  downloadCustomModel: (url: string, expectedSha256: string | null) => call('download_custom_model', { url, expectedSha256 }),
  removeCustomModel: (id: string) => call('remove_custom_model', { id }),
  chatStream: (args: ArgsOf<'chat_stream'>) => call('chat_stream', args),
  cancelChat: () => call('cancel_chat'),
  warm: (args: ArgsOf<'warm_model'>) => call('warm_model', args),
  embed: (modelPath: string, texts: string[]) => call('embed_texts', { modelPath, texts }),
};

/** Document import: convert, then save as a note with its images or drop it. */
export const documentImport = {
  convert: (inputPath: string) => call('convert_to_markdown', { inputPath }),
  cancel: () => call('cancel_conversion'),
  finalize: (importId: string, destPath: string, content: string) =>
    call('finalize_import', { importId, destPath, content }),
  discard: (importId: string) => call('discard_import', { importId }),
};

/** A synthesised chunk: its WAV file and its words as [start, end, ms]. */
export interface SpokenAudio {
  wav: ArrayLike<number>;
  words: SpokenWords['words'];
}

/** Dictation and read aloud: recording, transcription, voices, synthesis and audio export. */
export const speech = {
  dictationModelStatus: () => call('dictation_model_status'),
  sttModelStatus: () => call('stt_model_status'),
  sttEngineStatus: () => call('stt_engine_status'),
  startDictation: (tierId: string | null) => call('start_dictation', { tierId }),
  stopDictation: () => call('stop_dictation'),
  cancelDictation: () => call('cancel_dictation'),
  downloadSttEngine: () => call('download_stt_engine'),
  downloadSttModel: (tierId: string) => call('download_stt_model', { tierId }),
  cancelSttDownload: (tierId: string) => call('cancel_stt_download', { tierId }),
  deleteSttModel: (tierId: string) => call('delete_stt_model', { tierId }),
  synthesize: (text: string, voiceId: string, speed: number) => call('synthesize', { text, voiceId, speed }),
  /** The WAV file of `text` and the words as they are spoken (none for voices that do not report them). */
  synthesizeWithWords: async (text: string, voiceId: string, speed: number): Promise<SpokenAudio> => {
    let words: SpokenWords['words'] = [];
    const onWords = new Channel<SpokenWords>((m) => (words = m.words));
    try {
      const wav = await call('synthesize', { text, voiceId, speed, onWords });
      return { wav, words };
    } finally {
      onWords.close();
    }
  },
  exportAudio: (chunks: string[], voiceId: string, speed: number, path: string) =>
    call('export_audio', { chunks, voiceId, speed, path }),
  cancelAudioExport: () => call('cancel_audio_export'),
  voiceCatalog: () => call('voice_catalog_cmd'),
  installedVoices: () => call('list_installed_voices'),
  downloadVoice: (voiceId: string) => call('download_voice', { voiceId }),
  deleteVoice: (voiceId: string) => call('delete_voice', { voiceId }),
};

/** An optional device name is left out when blank, so the back end applies its own default. */
function withDeviceName<T extends object>(args: T, deviceName: string): T & { deviceName?: string } {
  const name = deviceName.trim();
  return name === '' ? args : { ...args, deviceName: name };
}

/** The sync account, its devices and the synced folders, with the arguments exactly as the back end reads them. */
export const sync = {
  status: () => call('sync_state'),
  beginRegistration: (email: string) => call('sync_begin_registration', { email }),
  confirmEmail: (code: string) => call('sync_confirm_email', { code }),
  setPassphrase: (passphrase: string, deviceName: string) =>
    call('sync_set_passphrase', withDeviceName({ passphrase }, deviceName)),
  changePassphrase: (totpCode: string, newPassphrase: string) => call('sync_change_passphrase', { totpCode, newPassphrase }),
  totpEnroll: () => call('sync_totp_enroll'),
  totpVerify: (code: string) => call('sync_totp_verify', { code }),
  login: (email: string, passphrase: string, deviceName: string) =>
    call('sync_login', withDeviceName({ email, passphrase }, deviceName)),
  recoveryLogin: (code: string) => call('sync_recovery_login', { code }),
  loginPersistKek: () => call('sync_login_persist_kek'),
  loginCancel: () => call('sync_login_cancel'),
  logout: () => call('sync_logout'),
  deleteAccount: (totpCode: string) => call('sync_account_delete', { totpCode }),
  listDevices: () => call('sync_list_devices'),
  revokeDevice: (id: string, totpCode: string) => call('sync_revoke_device', { id, totpCode }),
  resetRequest: (email: string, recoveryCode: string) => call('security_reset_request', { email, recoveryCode }),
  resetStatus: (resetId: string) => call('security_reset_status', { resetId }),
  resetCancel: (resetId: string, recoveryCode: string) => call('security_reset_cancel', { resetId, recoveryCode }),
  resetPending: () => call('security_reset_pending'),
  runNow: () => call('sync_now'),
  setServer: (url: string) => call('sync_set_base', { url }),
  unlock: () => call('sync_unlock'),
  persistKek: () => call('sync_persist_kek'),
  isDebugBuild: () => call('is_debug_build'),
  listRoots: () => call('sync_list_roots'),
  addRoot: (displayName: string, localPath: string) => call('sync_add_root', { displayName, localPath }),
  adoptRoot: (rootId: string, localPath: string) => call('sync_adopt_root', { rootId, localPath }),
  removeRoot: (rootId: string) => call('sync_remove_root', { rootId }),
  setRootEnabled: (rootId: string, enabled: boolean) => call('sync_set_root_enabled', { rootId, enabled }),
  watchRoots: (paths: string[]) => call('watch_sync_roots', { paths }),
  stopWatch: () => call('stop_sync_watch'),
};

/** Study decks and their reviews. */
export const study = {
  create: (payload: DeckCreatePayload) => call('study_deck_create', { payload }),
  list: () => call('study_deck_list'),
  get: (deckId: number) => call('study_deck_get', { deckId }),
  record: (cardId: number, result: ReviewResult, newBox: number, newDueAt: number) =>
    call('study_record_review', { cardId, result, newBox, newDueAt }),
  stats: (deckId: number) => call('study_deck_stats', { deckId }),
  remove: (deckId: number) => call('study_deck_remove', { deckId }),
  rename: (deckId: number, title: string) => call('study_deck_rename', { deckId, title }),
  rebuild: () => call('study_rebuild'),
};
