/*
 * Adds, downloads and removes the user's own GGUF models, each held in a folder of its own and
 * described by an entry in one JSON registry. Import and download put a checked file in place
 * first and save its entry last; a cancelled download keeps its folder for a later try. Both
 * commands and the removal change the registry by loading it afresh, editing the list and writing
 * it whole under registry_lock. The JSON templates read the file and entry_json writes it, so the
 * two must agree on the keys.
 */
#include "llm/custom.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>

#include "common/atomic_file.hpp"
#include "common/download.hpp"
#include "common/fd.hpp"
#include "common/file_io.hpp"
#include "common/file_ops.hpp"
#include "common/os_error.hpp"
#include "common/json.hpp"
#include "common/sha256.hpp"
#include "common/utf8.hpp"
#include "core/app.hpp"
#include "llm/gguf.hpp"
#include "llm/models.hpp"
#include "llm/state.hpp"
#include "platform/private_files.hpp"

namespace vellumly::json {

// The tag in "kind" picks the shape: "local" needs nothing else and drops a url given with it,
// while "url" needs the address and may carry a checksum. Repeated keys are refused before the tag
// is read, so a doubled url fails even for "local".
template <>
struct Decode<llm::CustomSource> {
  static llm::CustomSource decode(const Value& v) {
    if (!v.is_object()) invalid_type(v, "internally tagged enum CustomSource");
    for (const char* key : {"kind", "url", "expected_sha256"}) {
      if (v.count(key) > 1) fail_at(v.end(), "duplicate field `" + std::string(key) + "`");
    }
    const Value* kind = v.find("kind");
    if (!kind) fail_at(v.end(), "missing field `kind`");
    const std::string tag = Decode<std::string>::decode(*kind);
    llm::CustomSource out;
    if (tag == "local") return out;
    if (tag != "url") fail_at(*kind, "unknown variant `" + tag + "`, expected `local` or `url`");
    out.is_url = true;
    const Value* url = v.find("url");
    if (!url) fail_at(v.end(), "missing field `url`");
    out.url = Decode<std::string>::decode(*url);
    if (const Value* e = v.find("expected_sha256")) out.expected_sha256 = Decode<std::optional<std::string>>::decode(*e);
    return out;
  }
};

template <>
struct Record<llm::CustomModelEntry> {
  static constexpr std::string_view name = "CustomModelEntry";
  static constexpr auto fields = std::make_tuple(
      field("id", &llm::CustomModelEntry::id), field("label", &llm::CustomModelEntry::label),
      field("filename", &llm::CustomModelEntry::filename), field("source", &llm::CustomModelEntry::source),
      field("approx_size_bytes", &llm::CustomModelEntry::approx_size_bytes),
      field("min_ram_gb", &llm::CustomModelEntry::min_ram_gb, kOptional),
      field("recommended_ram_gb", &llm::CustomModelEntry::recommended_ram_gb, kOptional),
      field("kind", &llm::CustomModelEntry::kind), field("has_chat_template", &llm::CustomModelEntry::has_chat_template));
};

}  // namespace vellumly::json

namespace vellumly::llm {

namespace {

namespace fs = std::filesystem;
using common::UserError;

struct RegistryFile {
  std::vector<CustomModelEntry> models;
};

// Serialises every load-modify-save of the registry.
std::mutex& registry_lock() {
  static std::mutex m;
  return m;
}


// Used in catch blocks, where an error from the clean-up must not take the place of the one being
// rethrown.
void remove_folder_quietly(const fs::path& dir) {
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

// A single plain name: no separators, not "." or "..", not empty.
bool plain_name(const std::string& s) {
  return !s.empty() && s != "." && s != ".." && s.find_first_of("/\\:") == std::string::npos &&
         s.find('\0') == std::string::npos;
}

// Creates the model's folder exclusively (its parents as needed); false when it exists.
bool reserve_folder(const fs::path& dir) {
  platform::create_private_dirs(dir.parent_path());
  // mkdir tests and creates in one step, so of two callers asking for the same folder just one
  // gets true.
  if (::mkdir(dir.c_str(), 0700) == 0) return true;
  if (errno == EEXIST) return false;
  throw common::OsError(errno);
}

std::uint64_t now_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned number.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

bool has_id(const std::vector<CustomModelEntry>& entries, const std::string& id) {
  for (const auto& e : entries) {
    if (e.id == id) return true;
  }
  return false;
}

// Reads the registry again under the lock, because the list a caller loaded earlier may be out of
// date after a long copy or download. An entry with the same id is replaced and moves to the end.
// The mutex is not recursive, so do not call this while holding it.
void upsert_custom_entry(const fs::path& data_dir, const CustomModelEntry& entry) {
  std::lock_guard lock(registry_lock());
  auto entries = load_registry_for_update(data_dir);
  std::erase_if(entries, [&](const CustomModelEntry& e) { return e.id == entry.id; });
  entries.push_back(entry);
  save_custom_registry(data_dir, entries);
}

std::string file_name_of(const fs::path& p) {
  const std::string name = p.filename().string();
  if (name.empty() || name == "." || name == ".." || !common::is_valid_utf8(name)) throw UserError("The source file has no name.");
  return name;
}

}  // namespace

}  // namespace vellumly::llm

namespace vellumly::json {
template <>
struct Record<llm::RegistryFile> {
  static constexpr std::string_view name = "RegistryFile";
  static constexpr auto fields = std::make_tuple(field("models", &llm::RegistryFile::models, kOptional));
};
}  // namespace vellumly::json

namespace vellumly::llm {

std::vector<CustomModelEntry> parse_registry(std::string_view text) { return json::from_text<RegistryFile>(text).models; }

// Serves both as the registry row and as the reply to an import. Optional values that are not set
// become null, but a local source has no url or expected_sha256 key at all.
core::Json entry_json(const CustomModelEntry& e) {
  core::Json source = core::Json::object();
  source["kind"] = e.source.is_url ? "url" : "local";
  if (e.source.is_url) {
    source["url"] = e.source.url;
    source["expected_sha256"] = e.source.expected_sha256 ? core::Json(*e.source.expected_sha256) : core::Json(nullptr);
  }
  core::Json j = core::Json::object();
  j["id"] = e.id;
  j["label"] = e.label;
  j["filename"] = e.filename;
  j["source"] = source;
  j["approx_size_bytes"] = e.approx_size_bytes;
  j["min_ram_gb"] = e.min_ram_gb;
  j["recommended_ram_gb"] = e.recommended_ram_gb;
  j["kind"] = e.kind;
  j["has_chat_template"] = e.has_chat_template ? core::Json(*e.has_chat_template) : core::Json(nullptr);
  return j;
}

std::string registry_text(const std::vector<CustomModelEntry>& entries) {
  core::Json models = core::Json::array();
  for (const auto& e : entries) models.push_back(entry_json(e));
  core::Json root = core::Json::object();
  root["models"] = models;
  return root.dump(2);
}

// A missing file is an empty list, as on a first start. Another read error is thrown and leaves
// the file where it is. Text that does not parse is moved out of the way and reported; once moved,
// the next load finds no file and returns an empty list.
std::vector<CustomModelEntry> load_custom_registry(const fs::path& data_dir) {
  const fs::path file = data_dir / kRegistryFile;
  std::string text;
  try {
    text = common::read_whole_file(file.string());
  } catch (const common::OsError& e) {
    if (e.error_number() == ENOENT) return {};
    throw RegistryUnreadable(e.what());
  }
  try {
    return parse_registry(text);
  } catch (const json::Error&) {
    std::error_code ignored;
    fs::rename(file, data_dir / kRegistryBackup, ignored);
    throw RegistryMovedAside(std::string("Your custom model list could not be read. A backup was saved as ") +
                             kRegistryBackup + ".");
  }
}

// Lets a change go on with an empty list after a broken registry was set aside. RegistryUnreadable
// still gets through: treating it as empty would let the next save overwrite a list that may be
// intact.
std::vector<CustomModelEntry> load_registry_for_update(const fs::path& data_dir) {
  try {
    return load_custom_registry(data_dir);
  } catch (const RegistryMovedAside&) {
    return {};
  }
}

// Replaces the whole file, so the entries should come from a load made under the same hold of
// registry_lock, or another thread's change is lost.
void save_custom_registry(const fs::path& data_dir, const std::vector<CustomModelEntry>& entries) {
  std::error_code ec;
  ec = platform::create_private_dirs(data_dir);
  if (ec) throw common::OsError(ec.value());
  const std::string text = registry_text(entries);
  try {
    common::write_file_atomic(data_dir / kRegistryFile, text, {.secret = true});
  } catch (const common::AtomicWriteError& e) {
    throw common::OsError(e.error_number());
  }
}

fs::path custom_model_dir(const fs::path& data_dir, const std::string& id) {
  return data_dir / kModelsFolder / kCustomFolder / id;
}

// The id takes the first 12 hex digits of the URL's SHA-256, so the same URL leads to the same
// folder and a repeated download can find its part file. The query string counts too: URLs that
// differ only there are separate models.
std::string url_model_id(const std::string& url, const std::vector<CustomModelEntry>& entries) {
  const std::string id = "custom-" + common::sha256_hex(url).substr(0, 12);
  if (has_id(entries, id)) throw UserError("This model URL is already added.");
  return id;
}

// "a.b.gguf" gives "gguf" and "a." gives an empty string; ".gguf", whose sole dot comes first, has
// no extension.
std::optional<std::string> file_extension(const std::string& name) {
  if (name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

std::string file_label(const std::string& name) {
  if (!file_extension(name)) return name;
  return name.substr(0, name.rfind('.'));
}

core::Reply import_custom_model(core::Call& call) {
  const std::string path = call.arg<std::string>("path");
  const fs::path& data_dir = require_data_dir(call.app());
  const fs::path source(path);
  const std::string name_for_ext = source.filename().string();
  auto ext = file_extension(name_for_ext);
  std::string lower = ext.value_or("");
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // A zero byte is refused because the path would end there when passed on as a C string.
  if (!ext || lower != "gguf" || path.find('\0') != std::string::npos) throw UserError(kNotGguf);
  // Comes before the folder is reserved, so a refused file leaves nothing to clean up.
  const bool has_template = check_gguf_file(source);
  auto entries = load_registry_for_update(data_dir);

  // The id is reserved by creating its folder exclusively, so two imports in one millisecond
  // cannot take the same one.
  const std::string base = "custom-" + std::to_string(now_ms());
  std::string id;
  // If custom-1700000000000 is taken, the next tries end in -2, then -3. Both places are asked:
  // the registry for an entry whose folder is gone, the disk for a folder that has no entry.
  for (int n = 1; n <= kLocalIdAttempts && id.empty(); ++n) {
    const std::string candidate = n == 1 ? base : base + "-" + std::to_string(n);
    if (has_id(entries, candidate)) continue;
    if (reserve_folder(custom_model_dir(data_dir, candidate))) id = candidate;
  }
  if (id.empty()) throw common::OsError(EEXIST);
  const fs::path dir = custom_model_dir(data_dir, id);
  try {
    const std::string name = file_name_of(source);
    std::error_code ec;
    const std::uint64_t size = fs::file_size(source, ec);
    if (ec) throw common::OsError(ec.value());
    const fs::path copy = dir / name;
    fs::copy_file(source, copy, fs::copy_options::overwrite_existing, ec);
    if (ec) throw common::OsError(ec.value());
    {
      // The file is flushed before its folder, and both before the registry is saved, so that the
      // entry does not reach the disk ahead of its model.
      common::Fd fd(::open(copy.c_str(), O_RDONLY | O_CLOEXEC));
      if (fd.valid()) common::file_ops::fsync(fd.get());
      common::flush_folder(dir);
    }
    const std::uint64_t copied = fs::file_size(copy, ec);
    if (ec) throw common::OsError(ec.value());
    // size was read before the copy, so a source that grew or shrank in between can show up here,
    // as does a short copy.
    if (copied != size) throw UserError("The copy did not complete. Try again.");
    CustomModelEntry entry{id, file_label(name), name, CustomSource{}, size, 0, 0, "chat", has_template};
    upsert_custom_entry(data_dir, entry);
    return entry_json(entry);
  } catch (...) {
    remove_folder_quietly(dir);
    throw;
  }
}

core::Reply download_custom_model(core::Call& call) {
  const std::string url = call.arg<std::string>("url");
  const auto expected = call.opt_arg<std::string>("expectedSha256");
  if (url.rfind("https://", 0) != 0) throw UserError("Only https URLs are supported.");
  // Only the file name comes from this part: "/m.gguf?x=1" is saved as m.gguf, while the id, the
  // request and the entry use the full URL.
  const std::string path_part = url.substr(0, url.find_first_of("?#"));
  // No character outside ASCII lower-cases into ".gguf", so ASCII lower-casing of the end decides
  // as full Unicode lower-casing would.
  std::string lowered = path_part;
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lowered.size() < 5 || lowered.compare(lowered.size() - 5, 5, ".gguf") != 0) {
    throw UserError("The URL must point directly to a .gguf file.");
  }
  const std::string name = path_part.substr(path_part.rfind('/') + 1);
  if (name.empty()) throw UserError("The URL has no filename to download to.");
  if (name == "." || name == ".." || name.find_first_of("/\\:") != std::string::npos || name.find('\0') != std::string::npos) {
    throw UserError("The URL does not name a valid model file.");
  }
  core::App& app = call.app();
  const fs::path& data_dir = require_data_dir(app);
  const std::string id = url_model_id(url, load_registry_for_update(data_dir));
  const fs::path dir = custom_model_dir(data_dir, id);
  std::error_code ec;
  // Unlike an import, this accepts an existing folder: a cancelled download leaves one behind with
  // the part file to resume from.
  ec = platform::create_private_dirs(dir);
  if (ec) throw common::OsError(ec.value());
  const fs::path dest = dir / name;

  // Links the id to the cancel flag; remove_custom_model looks for the same id in this
  // DownloadState. The run stays in scope until the entry is saved.
  DownloadRun run(call.state<DownloadState>("download"), id);
  common::download::ResumableRequest request;
  request.url = url;
  request.destination = dest;
  request.expected_sha256 = expected;
  request.cancel = run.flag();
  request.on_progress = [&app, &id](const common::download::Progress& p) {
    app.emit("model-download-progress", progress_payload(id, p.bytes_done, p.total_bytes, p.percent));
  };
  try {
    common::download::download_resumable(app.settings().get<common::download::DownloadSettings>(), request);
  } catch (const UserError& e) {
    // A cancelled download keeps its folder and part file, so asking again resumes.
    if (std::string(e.what()) != common::download::kCancelled) remove_folder_quietly(dir);
    throw;
  }
  try {
    const bool has_template = check_gguf_file(dest);
    const std::uint64_t size = fs::file_size(dest, ec);
    CustomSource source{true, url, expected};
    // A size that cannot be read is stored as 0 and does not fail the download.
    CustomModelEntry entry{id, file_label(name), name, source, ec ? 0 : size, 0, 0, "chat", has_template};
    upsert_custom_entry(data_dir, entry);
  } catch (...) {
    remove_folder_quietly(dir);
    throw;
  }
  return core::Json(nullptr);
}

// The entry goes last: a running download is cancelled and awaited, the folder is deleted, then
// the registry is changed. If deleting fails, the entry stays and the removal can be asked for
// again. An id with no entry is not an error.
core::Reply remove_custom_model(core::Call& call) {
  const std::string id = call.arg<std::string>("id");
  const fs::path& data_dir = require_data_dir(call.app());
  // A registry that cannot be read fails the removal before anything on disk goes.
  (void)load_registry_for_update(data_dir);
  // An empty id would name the folder of all custom models, and ".." the one above it. Such an id
  // skips the work on disk, but a matching entry is still dropped.
  if (plain_name(id)) {
    call.state<DownloadState>("download").cancel_and_await([&](const std::string& running) { return running == id; });
    std::error_code ec;
    fs::remove_all(custom_model_dir(data_dir, id), ec);
    if (ec && ec.value() != ENOENT) throw common::OsError(ec.value());
  }
  // Taken after the wait, not before: the awaited download needs this lock in upsert_custom_entry,
  // so holding it earlier could leave the two waiting for each other.
  std::lock_guard lock(registry_lock());
  auto entries = load_registry_for_update(data_dir);
  std::erase_if(entries, [&](const CustomModelEntry& e) { return e.id == id; });
  save_custom_registry(data_dir, entries);
  return core::Json(nullptr);
}

}  // namespace vellumly::llm
