/*
 * Binds each command name the front end may call to its handler and to the way it is scheduled.
 * The rows form a constant array; command_table exposes it as a span, and commands wraps that span
 * in one shared lookup table. Sync rows without a flag share the serial thread that file saves
 * use, so a slow handler there holds up saving. Work that may take seconds is therefore marked
 * Async, or stays Sync with kOffMainThread, as gpu_status and import_custom_model do. sync_state
 * carries the same flag for another reason: it must answer while a longer sync flow is running.
 */
#include "app/commands.hpp"

#include <array>
#include <exception>

#include "app/diagnostics.hpp"
#include "app/feedback.hpp"
#include "app/shell_commands.hpp"
#include "convert/convert.hpp"
#include "convert/finalize.hpp"
#include "index/filters.hpp"
#include "llm/chat.hpp"
#include "llm/custom.hpp"
#include "llm/install.hpp"
#include "llm/models.hpp"
#include "llm/cloud.hpp"
#include "llm/keys.hpp"
#include "llm/search.hpp"
#include "index/search.hpp"
#include "workspace/binary_save.hpp"
#include "workspace/buffer_watch.hpp"
#include "workspace/watcher.hpp"
#include "workspace/paths.hpp"
#include "workspace/read.hpp"
#include "workspace/tree.hpp"
#include "workspace/walks.hpp"
#include "workspace/write.hpp"
#include "index/queries.hpp"
#include "index/records.hpp"
#include "index/tasks.hpp"
#include "index/templates.hpp"
#include "index/tracking.hpp"
#include "index/views.hpp"
#include "rag/indexing.hpp"
#include "rag/query.hpp"
#include "rag/similarity.hpp"
#include "rag/store.hpp"
#include "stt/catalog.hpp"
#include "stt/download.hpp"
#include "stt/parakeet.hpp"
#include "stt/session.hpp"
#include "stt/transcribe.hpp"
#include "study/decks.hpp"
#include "sync/flows.hpp"
#include "sync/devices.hpp"
#include "sync/roots.hpp"
#include "study/rebuild.hpp"
#include "study/review.hpp"
#include "tts/catalog.hpp"
#include "tts/download.hpp"
#include "tts/export.hpp"
#include "tts/synthesize.hpp"

namespace vellumly::app {

using core::CommandEntry;
using core::Mode;

namespace {

// The fixed table of every command the front end may call. Names are unique.
constexpr std::array<CommandEntry, kCommandCount> kCommands = {{
    // Application shell
    {"get_opened_file", 1, Mode::Sync, get_opened_file},
    // Waits for the URL opener, which may take seconds: never in front of a save.
    {"open_external", 1, Mode::Async, open_external},
    {"system_specs", 1, Mode::Sync, system_specs},
    {"is_debug_build", 1, Mode::Sync, is_debug_build},
    {"collect_diagnostics", 1, Mode::Sync, collect_diagnostics},
    {"send_feedback", 1, Mode::Async, send_feedback},
    // Workspace files and watchers
    {"canonicalize_path", 2, Mode::Sync, workspace::canonicalize_path},
    {"resolve_in_workspace", 2, Mode::Sync, workspace::resolve_in_workspace},
    {"resolve_in_workspace_for_create", 2, Mode::Sync, workspace::resolve_in_workspace_for_create},
    {"path_exists", 2, Mode::Sync, workspace::path_exists},
    {"read_dir", 2, Mode::Sync, workspace::read_dir},
    {"read_file", 2, Mode::Sync, workspace::read_file},
    {"read_file_binary", 2, Mode::Sync, workspace::read_file_binary},
    {"read_markdown_file", 2, Mode::Sync, workspace::read_markdown_file},
    {"read_markdown_files", 2, Mode::Async, workspace::read_markdown_files},
    {"save_file", 2, Mode::Sync, workspace::save_file},
    {"save_file_atomic", 2, Mode::Sync, workspace::save_file_atomic},
    {"save_file_binary", 2, Mode::Sync, workspace::save_file_binary},
    {"save_file_binary_b64", 2, Mode::Sync, workspace::save_file_binary_b64},
    {"save_file_slices_begin", 2, Mode::Sync, workspace::save_file_slices_begin},
    {"save_file_slices_append", 2, Mode::Sync, workspace::save_file_slices_append},
    {"save_file_slices_finish", 2, Mode::Sync, workspace::save_file_slices_finish},
    {"save_file_slices_abort", 2, Mode::Sync, workspace::save_file_slices_abort},
    {"copy_path", 2, Mode::Sync, workspace::copy_path},
    {"create_dir", 2, Mode::Sync, workspace::create_dir},
    {"create_file", 2, Mode::Sync, workspace::create_file},
    {"delete_path", 2, Mode::Sync, workspace::delete_path},
    {"migrate_periodic_case", 2, Mode::Sync, workspace::migrate_periodic_case},
    {"rename_path", 2, Mode::Sync, workspace::rename_path},
    {"trash_path", 2, Mode::Sync, workspace::trash_path},
    {"find_doc_by_name", 2, Mode::Async, workspace::find_doc_by_name},
    {"list_markdown_hashes", 2, Mode::Async, workspace::list_markdown_hashes},
    {"list_markdown_listing", 2, Mode::Async, workspace::list_markdown_listing},
    {"list_markdown_meta", 2, Mode::Async, workspace::list_markdown_meta},
    {"list_palette_files", 2, Mode::Async, workspace::list_palette_files},
    {"read_workspace_markdown", 2, Mode::Async, workspace::read_workspace_markdown},
    {"stop_sync_watch", 2, Mode::Sync, workspace::stop_sync_watch},
    {"stop_workspace_watch", 2, Mode::Sync, workspace::stop_workspace_watch},
    {"watch_sync_roots", 2, Mode::Sync, workspace::watch_sync_roots},
    {"watch_workspace", 2, Mode::Sync, workspace::watch_workspace},
    {"rearm_buffer_watches", 2, Mode::Sync, workspace::rearm_buffer_watches},
    {"unwatch_buffer_path", 2, Mode::Sync, workspace::unwatch_buffer_path},
    {"watch_buffer_path", 2, Mode::Sync, workspace::watch_buffer_path},
    // Note index, views and templates
    {"index_remove", 3, Mode::Sync, index::index_remove},
    {"index_remove_prefix", 3, Mode::Sync, index::index_remove_prefix},
    {"index_upsert", 3, Mode::Sync, index::index_upsert},
    {"index_all_tags", 3, Mode::Sync, index::index_all_tags},
    {"index_backlinks", 3, Mode::Sync, index::index_backlinks},
    {"index_note_count", 3, Mode::Sync, index::index_note_count},
    {"index_notes_with_tag", 3, Mode::Sync, index::index_notes_with_tag},
    {"index_stats", 3, Mode::Sync, index::index_stats},
    {"index_tags", 3, Mode::Sync, index::index_tags},
    {"dismissed_clusters_add", 3, Mode::Sync, index::dismissed_clusters_add},
    {"dismissed_clusters_list", 3, Mode::Sync, index::dismissed_clusters_list},
    {"index_resurface_candidates", 3, Mode::Sync, index::index_resurface_candidates},
    {"index_review_dismiss", 3, Mode::Sync, index::index_review_dismiss},
    {"index_touch_opened", 3, Mode::Sync, index::index_touch_opened},
    {"index_query_notes", 3, Mode::Sync, index::index_query_notes},
    {"views_create", 3, Mode::Sync, index::views_create},
    {"views_delete", 3, Mode::Sync, index::views_delete},
    {"views_list", 3, Mode::Sync, index::views_list},
    {"views_update", 3, Mode::Sync, index::views_update},
    {"index_query_tasks", 3, Mode::Sync, index::index_query_tasks},
    {"index_set_tasks", 3, Mode::Sync, index::index_set_tasks},
    {"delete_custom_template", 3, Mode::Sync, index::delete_custom_template},
    {"delete_template_override", 3, Mode::Sync, index::delete_template_override},
    {"list_custom_templates", 3, Mode::Sync, index::list_custom_templates},
    {"list_template_overrides", 3, Mode::Sync, index::list_template_overrides},
    {"save_custom_template", 3, Mode::Sync, index::save_custom_template},
    {"set_template_override", 3, Mode::Sync, index::set_template_override},
    {"index_broken_links", 3, Mode::Async, index::index_broken_links},
    {"index_note_mtimes", 3, Mode::Async, index::index_note_mtimes},
    {"index_linked_notes", 3, Mode::Async, index::index_linked_notes},
    {"index_orphans", 3, Mode::Async, index::index_orphans},
    {"index_review_candidates", 3, Mode::Async, index::index_review_candidates},
    {"index_stale", 3, Mode::Async, index::index_stale},
    {"index_stubs", 3, Mode::Async, index::index_stubs},
    {"index_unopened", 3, Mode::Async, index::index_unopened},
    {"index_upsert_batch", 3, Mode::Async, index::index_upsert_batch},
    {"index_set_tasks_batch", 3, Mode::Async, index::index_set_tasks_batch},
    {"search_workspace", 3, Mode::Async, index::search_workspace},
    {"search_workspace_report", 3, Mode::Async, index::search_workspace_report},
    // Local AI engine
    {"cancel_download", 4, Mode::Sync, llm::cancel_download},
    {"engine_status", 4, Mode::Sync, llm::engine_status},
    // A device listing can take seconds: kept off the serial thread that saves use.
    {"gpu_status", 4, Mode::Sync, llm::gpu_status, core::kOffMainThread},
    // Copies a model of several GB: kept off the serial thread that saves use.
    {"import_custom_model", 4, Mode::Sync, llm::import_custom_model, core::kOffMainThread},
    {"model_path_for_tier", 4, Mode::Sync, llm::model_path_for_tier},
    {"model_status", 4, Mode::Sync, llm::model_status},
    {"remove_custom_model", 4, Mode::Sync, llm::remove_custom_model},
    {"cancel_chat", 4, Mode::Async, llm::cancel_chat},
    {"chat_stream", 4, Mode::Async, llm::chat_stream},
    {"clear_model_cache", 4, Mode::Async, llm::clear_model_cache},
    {"delete_model", 4, Mode::Async, llm::delete_model},
    {"download_custom_model", 4, Mode::Async, llm::download_custom_model},
    {"download_engine", 4, Mode::Async, llm::download_engine},
    {"download_model", 4, Mode::Async, llm::download_model},
    {"embed_texts", 4, Mode::Async, llm::embed_texts},
    {"verify_engine", 4, Mode::Async, llm::verify_engine},
    {"warm_model", 4, Mode::Async, llm::warm_model},
    // Semantic note search
    {"note_vectors_rebuild", 5, Mode::Sync, rag::note_vectors_rebuild},
    {"rag_clear", 5, Mode::Sync, rag::rag_clear},
    {"rag_delete_paths", 5, Mode::Sync, rag::rag_delete_paths},
    {"rag_end_index", 5, Mode::Sync, rag::rag_end_index},
    {"rag_ensure_identity", 5, Mode::Sync, rag::rag_ensure_identity},
    {"rag_list_hashes", 5, Mode::Sync, rag::rag_list_hashes},
    {"rag_query", 5, Mode::Sync, rag::rag_query},
    {"rag_status", 5, Mode::Sync, rag::rag_status},
    {"rag_try_begin_index", 5, Mode::Sync, rag::rag_try_begin_index},
    {"rag_upsert", 5, Mode::Sync, rag::rag_upsert},
    {"vectors_similar", 5, Mode::Sync, rag::vectors_similar},
    {"vectors_top_chunk_pair", 5, Mode::Sync, rag::vectors_top_chunk_pair},
    {"vectors_all_pairs", 5, Mode::Async, rag::vectors_all_pairs},
    // Cloud providers, key vault and web search
    {"brave_has_key", 6, Mode::Sync, llm::brave_has_key},
    {"cloud_configure", 6, Mode::Sync, llm::cloud_configure},
    {"cloud_delete_key", 6, Mode::Sync, llm::cloud_delete_key},
    {"cloud_list", 6, Mode::Sync, llm::cloud_list},
    {"cloud_set_key", 6, Mode::Sync, llm::cloud_set_key},
    {"brave_key_test", 6, Mode::Async, llm::brave_key_test},
    {"chat_stream_cloud", 6, Mode::Async, llm::chat_stream_cloud},
    {"cloud_test", 6, Mode::Async, llm::cloud_test},
    {"describe_image_cloud", 6, Mode::Async, llm::describe_image_cloud},
    {"web_search", 6, Mode::Async, llm::web_search},
    // Document import
    {"cancel_conversion", 7, Mode::Sync, convert::cancel_conversion},
    {"discard_import", 7, Mode::Sync, convert::discard_import},
    {"convert_to_markdown", 7, Mode::Async, convert::convert_to_markdown},
    {"finalize_import", 7, Mode::Async, convert::finalize_import},
    // Dictation
    {"start_dictation", 8, Mode::Sync, stt::start_dictation},
    {"dictation_model_status", 8, Mode::Sync, stt::dictation_model_status},
    {"cancel_stt_download", 8, Mode::Sync, stt::cancel_stt_download},
    {"delete_stt_model", 8, Mode::Sync, stt::delete_stt_model},
    {"stt_engine_status", 8, Mode::Sync, stt::stt_engine_status},
    {"stt_model_status", 8, Mode::Sync, stt::stt_model_status},
    {"cancel_dictation", 8, Mode::Async, stt::cancel_dictation},
    {"download_stt_engine", 8, Mode::Async, stt::download_stt_engine},
    {"download_stt_model", 8, Mode::Async, stt::download_stt_model},
    {"stop_dictation", 8, Mode::Async, stt::stop_dictation},
    // Read aloud
    {"cancel_audio_export", 9, Mode::Sync, tts::cancel_audio_export},
    {"delete_voice", 9, Mode::Sync, tts::delete_voice},
    {"voice_catalog_cmd", 9, Mode::Sync, tts::voice_catalog_cmd},
    {"download_voice", 9, Mode::Async, tts::download_voice},
    {"export_audio", 9, Mode::Async, tts::export_audio},
    {"list_installed_voices", 9, Mode::Async, tts::list_installed_voices},
    {"synthesize", 9, Mode::Async, tts::synthesize},
    // Sync client
    {"sync_now", 12, Mode::Sync, sync::sync_now},
    {"security_reset_cancel", 12, Mode::Sync, sync::security_reset_cancel},
    {"security_reset_pending", 12, Mode::Sync, sync::security_reset_pending},
    {"security_reset_request", 12, Mode::Sync, sync::security_reset_request},
    {"security_reset_status", 12, Mode::Sync, sync::security_reset_status},
    {"sync_account_delete", 12, Mode::Sync, sync::sync_account_delete},
    {"sync_add_root", 12, Mode::Sync, sync::sync_add_root},
    {"sync_adopt_root", 12, Mode::Sync, sync::sync_adopt_root},
    {"sync_authenticate", 12, Mode::Sync, sync::sync_authenticate},
    {"sync_begin_registration", 12, Mode::Sync, sync::sync_begin_registration},
    {"sync_change_passphrase", 12, Mode::Sync, sync::sync_change_passphrase},
    {"sync_confirm_email", 12, Mode::Sync, sync::sync_confirm_email},
    {"sync_list_devices", 12, Mode::Sync, sync::sync_list_devices},
    {"sync_list_roots", 12, Mode::Sync, sync::sync_list_roots},
    {"sync_login", 12, Mode::Sync, sync::sync_login},
    {"sync_login_cancel", 12, Mode::Sync, sync::sync_login_cancel},
    {"sync_login_persist_kek", 12, Mode::Sync, sync::sync_login_persist_kek},
    {"sync_logout", 12, Mode::Sync, sync::sync_logout},
    {"sync_persist_kek", 12, Mode::Sync, sync::sync_persist_kek},
    {"sync_recovery_login", 12, Mode::Sync, sync::sync_recovery_login},
    {"sync_remove_root", 12, Mode::Sync, sync::sync_remove_root},
    {"sync_revoke_device", 12, Mode::Sync, sync::sync_revoke_device},
    {"sync_set_base", 12, Mode::Sync, sync::sync_set_base},
    {"sync_set_passphrase", 12, Mode::Sync, sync::sync_set_passphrase},
    {"sync_set_root_enabled", 12, Mode::Sync, sync::sync_set_root_enabled},
    // Reads only the account state: answered at once even while a flow holds the account lane.
    {"sync_state", 12, Mode::Sync, sync::sync_state, core::kOffMainThread},
    {"sync_totp_enroll", 12, Mode::Sync, sync::sync_totp_enroll},
    {"sync_totp_verify", 12, Mode::Sync, sync::sync_totp_verify},
    {"sync_unlock", 12, Mode::Sync, sync::sync_unlock},
    // Study decks
    {"study_deck_create", 13, Mode::Sync, study::study_deck_create},
    {"study_deck_get", 13, Mode::Sync, study::study_deck_get},
    {"study_deck_list", 13, Mode::Sync, study::study_deck_list},
    {"study_deck_remove", 13, Mode::Sync, study::study_deck_remove},
    {"study_deck_rename", 13, Mode::Sync, study::study_deck_rename},
    {"study_deck_stats", 13, Mode::Sync, study::study_deck_stats},
    {"study_record_review", 13, Mode::Sync, study::study_record_review},
    {"study_rebuild", 13, Mode::Async, study::study_rebuild},
}};

// The array's length comes from its type, so adding or removing a row means changing kCommandCount
// with it. One row too many does not compile. With one row too few, the last element is
// initialized from empty braces and size() still equals kCommandCount, so the rows themselves have
// to be counted when the constant changes.
static_assert(kCommands.size() == kCommandCount);

}  // namespace

// The span points straight at the constant array and copies nothing. The array has static storage,
// so the span may be kept for as long as the program runs. It is also usable during the start of
// the program, before other static objects are built, because the array is initialized at compile
// time. Entries come in the order they are written above, grouped by area, and not sorted by name,
// so a search over the raw span cannot rely on alphabetical order.
std::span<const CommandEntry> command_table() { return {kCommands.data(), kCommands.size()}; }

// The lookup table is built from the rows on the first call, and each later call returns the same
// object. The language guarantees that this happens once even if several threads make the first
// call together. Callers get a const reference, so commands cannot be added or replaced through it
// while the program runs: a new command needs a row in the array above. Code that wants to walk
// over the plain rows can use command_table, which does not build this object.
const core::CommandTable& commands() {
  static const core::CommandTable table(command_table());
  return table;
}

}  // namespace vellumly::app
