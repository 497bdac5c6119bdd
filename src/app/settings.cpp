/*
 * Builds the program's settings object from environment variables at start. The composing function
 * begins with the core part, then fills one struct per subsystem: defaults first, then the fields
 * whose variable holds a usable value, then s.set stores the struct. A refused address costs a
 * line on stderr and leaves the default in place. Several parts depend on the resource folder,
 * which can be absent, so the paths built from it are set only when it was found.
 */
#include "app/settings.hpp"

#include <unistd.h>

#include <cstdio>

#include <system_error>

#include "app/diagnostics.hpp"
#include "common/download.hpp"
#include "convert/settings.hpp"
#include "llm/constants.hpp"
#include "llm/cloud_constants.hpp"
#include "rag/store.hpp"
#include "stt/settings.hpp"
#include "sync/account.hpp"
#include "sync/constants.hpp"
#include "tts/settings.hpp"
#include "workspace/settings.hpp"

namespace vellumly::app {

// An override is taken as given, without a check that the folder exists. Otherwise the link to the
// running executable decides: /opt/app/bin/prog yields /opt/app/bin. An unreadable link yields
// nullopt, which callers must handle.
std::optional<std::filesystem::path> resource_dir(const platform::EnvLookup& env) {
  if (auto v = env("VELLUMLY_RESOURCE_DIR"); v && !v->empty()) return std::filesystem::path(*v);
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

namespace {

// Deleting the embedding model takes its vectors with it; a database that cannot be opened or
// emptied is left for the next indexing to repair.
void clear_semantic_index(core::App& app) {
  // A std::exception ends here, so whoever calls this through engine.clear_vector_index goes on
  // when the database fails.
  try {
    rag::Database db = rag::open_vectors_db(app);
    rag::clear_vector_index(db);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "rag: the index could not be emptied: %s\n", e.what());
  }
}

}  // namespace

static stt::SttSettings stt_settings_from_env(const platform::EnvLookup& env) {
  stt::SttSettings stt;
  stt.resource_dir = resource_dir(env);
  if (auto v = env("VELLUMLY_CAPTURE_WAV"); v && !v->empty()) stt.capture_wav = std::filesystem::path(*v);
  if (auto v = env("VELLUMLY_CAPTURE_SPEED"); v && !v->empty()) {
    char* end = nullptr;
    const double speed = std::strtod(v->c_str(), &end);
    // The whole text must be a number: "1.5x" leaves end at the x and is dropped. Zero passes; a
    // negative value or NaN fails the comparison, and the default speed stays.
    if (end && *end == '\0' && speed >= 0) stt.capture_speed = speed;
  }
  if (auto v = env("VELLUMLY_STT_ENGINE_URL"); v && !v->empty()) {
    // The bundle is a library we load: never over plain http, except from a loopback stand-in.
    if (common::download::is_acceptable_url(*v)) stt.engine_host = *v;
    else std::fprintf(stderr, "stt: VELLUMLY_STT_ENGINE_URL ignored: only https (or http to loopback) is used\n");
  }
  stt.engine_sha256 = VELLUMLY_STT_ENGINE_SHA256_BUILD;
  if (auto v = env("VELLUMLY_STT_ENGINE_SHA256")) stt.engine_sha256 = *v;
  return stt;
}

core::Settings settings_from_env(const platform::EnvLookup& env, bool test_hooks) {
  core::Settings s = core::Settings::from_env(env);
  AppSettings own;
  if (auto v = env("VELLUMLY_URL_OPENER"); v && !v->empty()) own.url_opener = *v;
  if (auto v = env("VELLUMLY_FEEDBACK_URL")) own.feedback_url = *v;
  s.set(own);
  llm::CloudSettings cloud;
  // An unset or empty variable keeps the field's default; the CA file path goes through the same
  // helper.
  auto set_url = [&](const char* name, std::string& field) {
    if (auto v = env(name); v && !v->empty()) field = *v;
  };
  set_url("VELLUMLY_OPENAI_URL", cloud.openai_url);
  set_url("VELLUMLY_ANTHROPIC_URL", cloud.anthropic_url);
  set_url("VELLUMLY_GEMINI_URL", cloud.gemini_url);
  set_url("VELLUMLY_OPENROUTER_URL", cloud.openrouter_url);
  set_url("VELLUMLY_SEARCH_URL", cloud.search_url);
  set_url("VELLUMLY_CA_FILE", cloud.ca_file);
  s.set(cloud);
  common::download::DownloadSettings downloads;
  if (auto v = env("VELLUMLY_MODEL_HOST_URL"); v && !v->empty()) {
    // Plain http would let anyone on the way swap the models we run; only the stand-ins on
    // loopback may use it.
    if (common::download::is_acceptable_url(*v)) downloads.model_host_base_url = *v;
    else std::fprintf(stderr, "llm: VELLUMLY_MODEL_HOST_URL ignored: only https (or http to loopback) is used\n");
  }
  downloads.ca_file = cloud.ca_file;
  s.set(downloads);
  s.set(workspace::WatchSettings{});
  llm::EngineSettings engine;
  if (auto v = env("VELLUMLY_LLAMA_SERVER"); v && !v->empty()) engine.server_program = *v;
  // Tests and benchmarks on a shared machine may hold the engine to fewer threads.
  if (auto v = env("VELLUMLY_ENGINE_THREADS"); v && !v->empty() && v->size() <= 4 &&
                                               v->find_first_not_of("0123456789") == std::string::npos) {
    // The four-digit limit keeps the value at 9999 or below, so std::stoi cannot throw; "0" or
    // "0000" leaves the default.
    if (const int n = std::stoi(*v); n > 0) engine.threads = static_cast<std::uint32_t>(n);
  }
  // This and the next field are callbacks: they are only stored here, and nothing runs yet.
  engine.register_key = register_engine_key;
  engine.clear_vector_index = clear_semantic_index;
  if (auto v = env("VELLUMLY_ENGINE_CATALOG"); v && !v->empty()) engine.engine_catalog = std::filesystem::path(*v);
  else if (auto dir = resource_dir(env)) engine.engine_catalog = *dir / "resources" / "engine-catalog.json";
  // Filled in even when VELLUMLY_LLAMA_SERVER names a program, because the two are separate
  // fields.
  if (auto dir = resource_dir(env)) engine.bundled_program = *dir / llm::kEngineFolder / llm::kServerProgram;
  s.set(engine);
  convert::ConvertSettings convert;
  convert.resource_dir = resource_dir(env);
  s.set(convert);
  tts::TtsSettings tts;
  tts.resource_dir = convert.resource_dir;
  if (auto v = env("VELLUMLY_CA_FILE"); v && !v->empty()) tts.ca_file = *v;
  s.set(tts);
  s.set(stt_settings_from_env(env));
  sync::SyncSettings sync;
  // Without test hooks the variable is not even read. The temporary string behind c_str() lives
  // until the call returns.
  if (test_hooks) sync.test_account = env(std::string(sync::kTestAccountVariable).c_str());
  if (auto v = env(std::string(sync::kSyncUrlVariable).c_str()); v && !v->empty()) {
    // What accepted_sync_url returns is stored, not the raw text of the variable.
    if (auto url = sync::accepted_sync_url(*v)) sync.base_url = *url;
    else std::fprintf(stderr, "sync: VELLUMLY_SYNC_URL is ignored: only https, or http to this machine, is taken\n");
  }
  s.set(sync);
  return s;
}

}  // namespace vellumly::app
