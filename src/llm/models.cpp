/*
 * Lists, locates, downloads and deletes the local models: the built-in tiers, whose catalogue is
 * text in the program, and the custom ones from a registry in the data folder. The commands parse
 * the catalogue afresh and judge what is installed by looking at the disk, so no list is cached
 * here. Downloads, the chat server and the embedding server are shared state that other commands
 * reach at the same time. The deleting commands therefore first end transfers, then stop servers,
 * and only then remove files.
 */
#include "llm/models.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "common/download.hpp"
#include "common/file_io.hpp"
#include "common/file_ops.hpp"
#include "common/os_error.hpp"
#include "common/json.hpp"
#include "common/utf8.hpp"
#include "llm/chat.hpp"
#include "llm/constants.hpp"
#include "llm/custom.hpp"
#include "llm/state.hpp"
#include "platform/private_files.hpp"

namespace vellumly::json {
// Maps the catalogue's member names to the struct. Only the fields marked optional may be left
// out, as "kind" is for the two chat tiers in the built-in text.
template <>
struct Record<llm::ModelTier> {
  static constexpr std::string_view name = "ModelTier";
  static constexpr auto fields = std::make_tuple(
      field("id", &llm::ModelTier::id), field("label", &llm::ModelTier::label), field("filename", &llm::ModelTier::filename),
      field("hf_repo", &llm::ModelTier::hf_repo), field("approx_size_bytes", &llm::ModelTier::approx_size_bytes),
      field("min_ram_gb", &llm::ModelTier::min_ram_gb, kOptional),
      field("recommended_ram_gb", &llm::ModelTier::recommended_ram_gb, kOptional),
      field("kind", &llm::ModelTier::kind, kOptional));
};
}  // namespace vellumly::json

namespace vellumly::llm {

namespace {

namespace fs = std::filesystem;
using common::UserError;

struct ModelCatalog {
  std::vector<ModelTier> tiers;
};

// The catalogue is part of the program; it is parsed on every use like any outside text.
constexpr std::string_view kBuiltInCatalog = R"json({
  "tiers": [
    {"id": "balanced", "label": "Balanced", "filename": "gemma-4-E2B-it-qat-UD-Q4_K_XL.gguf",
     "hf_repo": "@repo@", "approx_size_bytes": 2620370976, "min_ram_gb": 6, "recommended_ram_gb": 8},
    {"id": "high", "label": "High Quality", "filename": "gemma-4-E4B-it-qat-UD-Q4_K_XL.gguf",
     "hf_repo": "@repo@", "approx_size_bytes": 4215695776, "min_ram_gb": 10, "recommended_ram_gb": 16},
    {"id": "embedding", "label": "Chat with your notes (embeddings)", "filename": "embeddinggemma-300M-Q8_0.gguf",
     "hf_repo": "@repo@", "approx_size_bytes": 334000000, "min_ram_gb": 2, "recommended_ram_gb": 4,
     "kind": "embedding"}
  ]
})json";

// Follows links, so a link whose target is gone counts as absent, as does a path that cannot be
// examined for another reason.
bool exists_at(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// The reference points into `tiers`, so the caller must keep that vector alive while it uses the
// tier.
const ModelTier& find_tier(const std::vector<ModelTier>& tiers, const std::string& id) {
  for (const auto& t : tiers) {
    if (t.id == id) return t;
  }
  throw UserError("unknown tier");
}

std::string source_label(const CustomModelEntry& e) {
  if (!e.source.is_url) return "Local file";
  std::string rest = e.source.url;
  if (auto p = rest.find("://"); p != std::string::npos) rest = rest.substr(p + 3);
  return rest.substr(0, rest.find('/'));
}

// Linux file names are plain bytes, but the replies are JSON, whose strings must be valid UTF-8.
std::string lossy(const fs::path& p) { return common::utf8_lossy(p.string()); }

// Takes the slot's server out and stops it when `matches` says so.
template <class Slot>
void stop_server_if(Slot& slot, const std::function<bool(const EngineServer&)>& matches) {
  // The lock is held across the test and the stop, so the server cannot be exchanged for another
  // one in between.
  std::lock_guard lock(slot.lock);
  if (slot.server && matches(*slot.server)) drop_engine_server(slot.server);
}

// The hook is optional; where none is set, nothing happens.
void clear_vectors(core::App& app) {
  if (auto clear = app.settings().get<EngineSettings>().clear_vector_index) clear(app);
}

}  // namespace

}  // namespace vellumly::llm

namespace vellumly::json {
// Stands between two namespace blocks because a specialization must be declared in the template's
// own namespace, after ModelCatalog is complete and before from_text uses it below.
template <>
struct Record<llm::ModelCatalog> {
  static constexpr std::string_view name = "ModelCatalog";
  static constexpr auto fields = std::make_tuple(field("tiers", &llm::ModelCatalog::tiers));
};
}  // namespace vellumly::json

namespace vellumly::llm {

std::vector<ModelTier> parse_model_catalog(std::string_view text) {
  ModelCatalog catalog;
  try {
    catalog = json::from_text<ModelCatalog>(text);
  } catch (const json::Error& e) {
    throw UserError("bad model-catalog.json: " + std::string(e.what()));
  }
  if (catalog.tiers.empty()) throw UserError("model-catalog.json has no tiers");
  return catalog.tiers;
}

std::vector<ModelTier> load_model_catalog() {
  // Every tier comes from the one repository named by kModelRepo.
  std::string text(kBuiltInCatalog);
  // The search resumes where the repository name was put in, so kModelRepo must not contain the
  // placeholder itself, or the loop would not end. The 6 is the placeholder's length.
  for (std::size_t at = text.find("@repo@"); at != std::string::npos; at = text.find("@repo@", at)) {
    text.replace(at, 6, kModelRepo);
  }
  return parse_model_catalog(text);
}

// Returns a reference into the app's own setting, or throws when there is no data folder. The path
// helpers and commands below go through it, so they share one error sentence.
const fs::path& require_data_dir(const core::App& app) {
  const auto& folder = app.data_dir();
  if (!folder) throw UserError("The application data folder cannot be found: no home folder is set.");
  return *folder;
}

fs::path model_file_path(const core::App& app, const std::string& filename) {
  return require_data_dir(app) / kModelsFolder / filename;
}

// Nine tenths of the catalogue size, since that size is only approximate. Dividing first keeps the
// product from overflowing: 334000000 gives 33400000 * 9 = 300600000.
std::uint64_t downloaded_threshold(std::uint64_t approx) { return approx / 10 * 9; }

core::Json progress_payload(const std::string& id, std::uint64_t done, std::uint64_t total, double percent) {
  core::Json j = core::Json::object();
  j["tier_id"] = id;
  j["bytes_done"] = done;
  j["total_bytes"] = total;
  j["percent"] = percent;
  return j;
}

// One row per built-in tier, then one per custom model, all with the same members. "installed"
// means only that the file exists; its size is not compared. A registry that fails to load fails
// the whole command, unlike in model_path_for_tier.
core::Reply model_status(core::Call& call) {
  const core::App& app = call.app();
  const auto tiers = load_model_catalog();
  core::Json rows = core::Json::array();
  auto row = [](const std::string& id, const std::string& label, bool installed, std::uint64_t bytes, float min_ram,
                float rec_ram, const std::string& kind, bool custom, core::Json source, core::Json has_template) {
    core::Json r = core::Json::object();
    r["tier_id"] = id;
    r["label"] = label;
    r["installed"] = installed;
    // The catalogue counts bytes and the reply units of 2^30 bytes, so 2620370976 becomes about
    // 2.44.
    r["approx_size_gb"] = float_json(static_cast<float>(bytes) / 1073741824.0f);
    r["min_ram_gb"] = float_json(min_ram);
    r["recommended_ram_gb"] = float_json(rec_ram);
    r["kind"] = kind;
    r["is_custom"] = custom;
    r["source_label"] = std::move(source);
    r["has_chat_template"] = std::move(has_template);
    return r;
  };
  for (const auto& t : tiers) {
    // Built-in tiers have no source label and no template information, hence the two nulls. A
    // custom model sends null for the template too when its registry entry does not say.
    rows.push_back(row(t.id, t.label, exists_at(model_file_path(app, t.filename)), t.approx_size_bytes, t.min_ram_gb,
                       t.recommended_ram_gb, t.kind, false, nullptr, nullptr));
  }
  const fs::path& data_dir = require_data_dir(app);
  for (const auto& e : load_custom_registry(data_dir)) {
    rows.push_back(row(e.id, e.label, exists_at(custom_model_dir(data_dir, e.id) / e.filename), e.approx_size_bytes,
                       static_cast<float>(e.min_ram_gb), static_cast<float>(e.recommended_ram_gb), e.kind, true,
                       source_label(e), e.has_chat_template ? core::Json(*e.has_chat_template) : core::Json(nullptr)));
  }
  return rows;
}

// Tries the requested built-in tier, then a custom model with that id, then the first chat tier
// found on disk, and replies null when there is none. A built-in tier that is not downloaded thus
// falls back to another chat model.
core::Reply model_path_for_tier(core::Call& call) {
  const core::App& app = call.app();
  const auto tier_id = call.opt_arg<std::string>("tierId");
  const auto tiers = load_model_catalog();
  if (tier_id) {
    const ModelTier* tier = nullptr;
    for (const auto& t : tiers) {
      if (t.id == *tier_id) {
        tier = &t;
        break;
      }
    }
    if (tier) {
      const fs::path p = model_file_path(app, tier->filename);
      if (exists_at(p)) return core::Json(lossy(p));
    }
    const fs::path& data_dir = require_data_dir(app);
    std::vector<CustomModelEntry> entries;
    // An unreadable registry is treated as empty here, so a broken list of custom models does not
    // stop a built-in one from being found.
    try {
      entries = load_custom_registry(data_dir);
    } catch (const UserError&) {
    }
    for (const auto& e : entries) {
      if (e.id != *tier_id) continue;
      const fs::path p = custom_model_dir(data_dir, e.id) / e.filename;
      if (exists_at(p)) return core::Json(lossy(p));
      // A custom model that is registered but gone from disk is an error instead of a fallback, so
      // the user is not given a different model without being told.
      throw UserError("The model " + e.label + " is missing from disk. Re-add it or pick another model in Settings.");
    }
  }
  for (const auto& t : tiers) {
    // Embedding models cannot hold a chat, so they are passed over as a fallback.
    if (t.kind != "chat") continue;
    const fs::path p = model_file_path(app, t.filename);
    if (exists_at(p)) return core::Json(lossy(p));
  }
  return core::Json(nullptr);
}

core::Reply download_model(core::Call& call) {
  core::App& app = call.app();
  const std::string tier_id = call.arg<std::string>("tierId");
  // The run's flag is handed to the information request and to the transfer, and the retry loop
  // reads it as well, so one cancel reaches every stage.
  DownloadRun run(call.state<DownloadState>("download"), tier_id);
  const auto tiers = load_model_catalog();
  const ModelTier& tier = find_tier(tiers, tier_id);
  const fs::path dest = model_file_path(app, tier.filename);
  std::error_code ec;
  ec = platform::create_private_dirs(dest.parent_path());
  if (ec) throw common::OsError(ec.value());
  struct stat st {};
  if (::stat(dest.c_str(), &st) == 0) {
    // A file of at least nine tenths of the listed size counts as downloaded and ends the command
    // with success. A shorter one is removed and fetched again.
    if (static_cast<std::uint64_t>(st.st_size) >= downloaded_threshold(tier.approx_size_bytes)) return core::Json(nullptr);
    fs::remove(dest, ec);
  }
  const auto& settings = app.settings().get<common::download::DownloadSettings>();
  // Asked once, before the loop, so each attempt is checked against the same size and digest. A
  // failure here ends the command without a retry.
  const auto info = common::download::download_model_file(settings, tier.hf_repo, tier.filename, run.flag());
  common::download::ResumableRequest request;
  request.url = common::download::file_url(settings, tier.hf_repo, tier.filename);
  request.destination = dest;
  request.expected_size = info.size;
  request.expected_sha256 = info.sha256;
  request.cancel = run.flag();
  request.on_progress = [&app, &tier_id](const common::download::Progress& p) {
    app.emit("model-download-progress", progress_payload(tier_id, p.bytes_done, p.total_bytes, p.percent));
  };
  std::string last;
  for (int n = 0; n < kDownloadAttempts; ++n) {
    if (n > 0) {
      // The pause doubles with each attempt: 2 retry units before the second and 4 before the
      // third. The sleep itself is not interrupted, so the flag is read right after it and a
      // cancel made meanwhile stops the next attempt.
      std::this_thread::sleep_for(settings.retry_unit * (1 << n));
      if (run.flag()->load()) throw UserError(common::download::kCancelled);
    }
    try {
      common::download::download_resumable(settings, request);
      return core::Json(nullptr);
    } catch (const UserError& e) {
      last = e.what();
      // Only errors classed as transient are tried again; others end the loop at once, with the
      // number of attempts made so far passed to the message.
      if (!common::download::is_transient_download_error(last)) throw UserError(common::download::final_download_error(last, n + 1));
      std::fprintf(stderr, "llm: download of %s attempt %d failed: %s\n", tier_id.c_str(), n + 1, last.c_str());
    }
  }
  // Reached only when every attempt failed with a transient error; the last one is reported.
  throw UserError(common::download::final_download_error(last, kDownloadAttempts));
}

core::Reply cancel_download(core::Call& call) {
  call.state<DownloadState>("download").cancel(call.arg<std::string>("tierId"));
  return core::Json(nullptr);
}

// Accepts catalogue tiers only; a custom id ends in "unknown tier" before anything is touched.
core::Reply delete_model(core::Call& call) {
  core::App& app = call.app();
  const std::string tier_id = call.arg<std::string>("tierId");
  const auto tiers = load_model_catalog();
  const ModelTier& tier = find_tier(tiers, tier_id);
  const fs::path file = model_file_path(app, tier.filename);
  // A transfer finishing after the delete would put the file back.
  call.state<DownloadState>("download").cancel_and_await([&](const std::string& id) { return id == tier_id; });
  // Both slots are checked, since either server may have this file loaded. They are stopped before
  // the unlink because Linux frees the space of a removed file only once no process has it open.
  auto uses_file = [&](const EngineServer& s) { return s.model_path == file; };
  stop_server_if(call.state<LlmState>("llm"), uses_file);
  stop_server_if(call.state<EmbState>("emb"), uses_file);
  struct stat st {};
  // lstat looks at the name itself, so a link with a missing target is removed too. A file that is
  // already absent is skipped and the command still succeeds.
  if (::lstat(file.c_str(), &st) == 0 && common::file_ops::unlink(file.c_str()) != 0) {
    throw UserError("The model file could not be removed (" + common::last_os_error() +
                    "). Close other Vellumly windows and try again.");
  }
  // The remains of an unfinished download go as well. Often there are none, so the result is not
  // looked at.
  common::file_ops::unlink(common::download::part_path(file).c_str());
  if (tier_id == "embedding") clear_vectors(app);
  return core::Json(nullptr);
}

core::Reply clear_model_cache(core::Call& call) {
  core::App& app = call.app();
  // Every transfer must end first, or one finishing later would put its file back into the emptied
  // folder.
  call.state<DownloadState>("download").cancel_and_await([](const std::string&) { return true; });
  auto any = [](const EngineServer&) { return true; };
  stop_server_if(call.state<LlmState>("llm"), any);
  stop_server_if(call.state<EmbState>("emb"), any);
  const fs::path& data_dir = require_data_dir(app);
  const fs::path models = data_dir / kModelsFolder;
  std::vector<std::string> kept;
  if (DIR* d = ::opendir(models.c_str())) {
    while (dirent* ent = ::readdir(d)) {
      const std::string name = ent->d_name;
      if (name == "." || name == "..") continue;
      const fs::path p = models / name;
      struct stat st {};
      // Real folders are left for the later step that removes the custom models. A link to a
      // folder is not a folder to lstat, so the link is unlinked and its target left alone.
      if (::lstat(p.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
      // A failure is noted and the loop goes on, so one stubborn file does not keep the rest on
      // disk and the message can name all that remain.
      if (common::file_ops::unlink(p.c_str()) != 0) kept.push_back(common::utf8_lossy(name));
    }
    ::closedir(d);
  }
  // Throws before the vector index, the custom models and the registry are touched, so a failed
  // clearing leaves those three as they were.
  if (!kept.empty()) {
    std::string names;
    for (const auto& n : kept) names += (names.empty() ? "" : ", ") + n;
    throw UserError("Some model files could not be removed and are still on disk: " + names +
                    ". Close other Vellumly windows and try again.");
  }
  clear_vectors(app);
  std::error_code ec;
  // The custom files go before the registry that lists them. If they cannot all be removed, the
  // throw keeps the registry, and the models left over stay visible to the user. A missing folder
  // is no failure.
  fs::remove_all(models / kCustomFolder, ec);
  if (ec && ec.value() != ENOENT) {
    throw UserError("The added model files could not be removed and are still on disk (" + common::os_error_text(ec.value()) +
                    "). Close other Vellumly windows and try again.");
  }
  // Removed even when it cannot be read: the user asked for every added model to go.
  fs::remove_all(data_dir / kRegistryFile, ec);
  return core::Json(nullptr);
}

}  // namespace vellumly::llm
