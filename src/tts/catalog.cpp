/*
 * Joins the shipped catalogue with the voice folders on disk and answers the commands that list
 * and delete voices. The catalogue is read afresh on each call, and its ids are tied to folders by
 * the first part that parse_voice_id returns. A folder therefore shows up only if its files
 * resolve and the catalogue describes it. Deleting also touches shared state, the engine cache in
 * TtsState, which is cleared of the voice before its files go.
 */
#include "tts/catalog.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "common/file_io.hpp"
#include "common/os_error.hpp"
#include "common/user_error.hpp"
#include "common/utf8.hpp"
#include "core/app.hpp"
#include "tts/constants.hpp"
#include "tts/state.hpp"

namespace vellumly::tts {

namespace fs = std::filesystem;

std::vector<CatalogVoice> load_voice_catalog(const TtsPaths& paths) {
  // The catalogue is looked up from the parent folder: /opt/app/resources gives /opt/app, then
  // /opt/app/resources/voice-catalog.json. A bare relative name has no parent and serves as the
  // base itself.
  const fs::path base = paths.resource_dir.has_parent_path() ? paths.resource_dir.parent_path() : paths.resource_dir;
  const fs::path file = base / kResourcesFolder / kCatalogFile;
  std::string text;
  try {
    text = common::read_whole_file(file.string());
  } catch (const std::exception& e) {
    throw common::UserError("cannot read voice-catalog.json at " + file.string() + ": " + e.what());
  }
  // Checked before parsing, so that bad bytes are reported as a read failure with the file's path.
  if (!common::is_valid_utf8(text)) {
    throw common::UserError("cannot read voice-catalog.json at " + file.string() + ": " +
                            std::string(common::kInvalidUtf8));
  }
  try {
    return json::from_text<std::vector<CatalogVoice>>(text);
  } catch (const json::Error& e) {
    throw common::UserError(std::string("failed to parse voice catalog: ") + e.what());
  }
}

core::Json catalog_voice_json(const CatalogVoice& v) {
  return core::Json{{"id", v.id},         {"name", v.name},       {"language", v.language},
                    {"accent", v.accent}, {"gender", v.gender},   {"quality", v.quality},
                    {"size_bytes", v.size_bytes}, {"url", v.url}};
}

namespace {

// Resolves the files only to see whether that throws. A UserError means no; other exceptions pass
// through to the caller.
bool usable(const std::string& folder_name, const TtsPaths& paths) {
  try {
    resolve_voice_files(folder_name, paths);
    return true;
  } catch (const common::UserError&) {
    return false;
  }
}

// One folder can give several rows, one for each catalogue id that shares its name, and gives none
// if the catalogue does not know it.
void add_rows(std::vector<InstalledVoice>& rows, const std::vector<CatalogVoice>& catalog,
              const std::string& folder_name, bool fallback) {
  for (const auto& v : catalog) {
    if (parse_voice_id(v.id).first != folder_name) continue;
    rows.push_back({v.id, v.name, v.language, v.accent, v.gender, v.quality, fallback});
  }
}

// The row of eSpeak NG, which speaks in the fallback voice's place while that cannot be had.
InstalledVoice builtin_voice() {
  return {std::string(kEspeakVoiceId), std::string(kBuiltinVoiceName), "English", "American", "male", "basic", true};
}

core::Json installed_voice_json(const InstalledVoice& v) {
  return core::Json{{"id", v.id},         {"name", v.name},     {"language", v.language},
                    {"accent", v.accent}, {"gender", v.gender}, {"quality", v.quality},
                    {"is_fallback", v.is_fallback}};
}

}  // namespace

std::vector<InstalledVoice> scan_installed_voices(const TtsPaths& paths) {
  std::vector<CatalogVoice> catalog;
  try {
    catalog = load_voice_catalog(paths);
  } catch (const common::UserError&) {
    // Without a catalogue there is nothing to describe a voice with, so even the built-in row is
    // left out.
    return {};
  }
  std::vector<InstalledVoice> rows;
  const std::string fallback = parse_voice_id(kFallbackVoiceId).first;
  if (usable(fallback, paths)) {
    add_rows(rows, catalog, fallback, true);
  } else if (espeak_data_usable(paths)) {
    rows.push_back(builtin_voice());
  }

  std::vector<std::string> names;
  std::error_code ec;
  // A missing voices folder sets ec, which skips the loop and leaves just the rows added above.
  fs::directory_iterator it(paths.app_data_dir / kVoicesFolder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // Kept apart from ec, so that one entry whose type cannot be read is skipped without ending
    // the walk.
    std::error_code kind_error;
    if (!it->is_directory(kind_error) || kind_error) continue;
    // A name that is not UTF-8 cannot be named in a catalogue id.
    const std::string name = it->path().filename().string();
    // The fallback was dealt with above; taking its folder here would list it twice, the second
    // time with is_fallback false.
    if (!common::is_valid_utf8(name) || name == fallback) continue;
    names.push_back(name);
  }
  // Directory order is unspecified, so sorting keeps the list the same from call to call.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (usable(name, paths)) add_rows(rows, catalog, name, false);
  }
  return rows;
}

core::Reply voice_catalog_cmd(core::Call& call) {
  const TtsPaths paths = resolve_tts_paths(call.app());
  core::Json out = core::Json::array();
  for (const auto& v : load_voice_catalog(paths)) out.push_back(catalog_voice_json(v));
  return out;
}

core::Reply list_installed_voices(core::Call& call) {
  const TtsPaths paths = resolve_tts_paths(call.app());
  try {
    core::Json out = core::Json::array();
    for (const auto& v : scan_installed_voices(paths)) out.push_back(installed_voice_json(v));
    return out;
  } catch (const std::exception& e) {
    // A catalogue that cannot be loaded does not end up here, since the scan turns that into an
    // empty list.
    throw common::UserError(std::string("list_installed_voices thread panicked: ") + e.what());
  }
}

core::Reply delete_voice(core::Call& call) {
  const auto voice_id = call.arg<std::string>("voiceId");
  const std::string name = parse_voice_id(voice_id).first;
  // eSpeak ids are refused as well: they have no voice folder to delete.
  if (name == parse_voice_id(kFallbackVoiceId).first || espeak_language(name)) throw common::UserError("the bundled fallback voice cannot be deleted");
  auto& state = call.state<TtsState>("state");
  try {
    // Dropped before the files, so that the cache does not keep an engine for a deleted voice.
    state.engines.with([&](auto& engines) { engines.erase(name); });
  } catch (const common::Poisoned&) {
    // The cache cannot be trusted; the files can still go.
  }
  const TtsPaths paths = resolve_tts_paths(call.app());
  // Must come before the join, because remove_all is recursive and a name such as ".." would point
  // at the data folder itself.
  if (!is_plain_folder_name(name)) return core::Json(nullptr);
  const fs::path folder = paths.app_data_dir / kVoicesFolder / name;
  struct stat st{};
  // lstat looks at a link itself, as remove_all does, so a linked folder loses its link and not
  // its target. An absent folder answers null, so deleting twice succeeds.
  if (::lstat(folder.c_str(), &st) != 0) return core::Json(nullptr);
  std::error_code ec;
  fs::remove_all(folder, ec);
  // Some files may already be gone when this is thrown, as remove_all does not undo its work.
  if (ec) throw common::UserError("cannot delete voice directory: " + common::os_error_text(ec.value()));
  return core::Json(nullptr);
}

}  // namespace vellumly::tts
