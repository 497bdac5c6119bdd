// The set-up step: runs once, before the page's first command. Each step stands alone; none
// can stop the start-up.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "convert/constants.hpp"

namespace vellumly::core {
class App;
}  // namespace vellumly::core

namespace vellumly::app {

inline constexpr const char* kPopplerFolder = "poppler";
inline constexpr const char* kImportStagingFolder = convert::kStagingFolder;
inline constexpr const char* kSyncStateFolder = "sync-state";
inline constexpr const char* kWebViewFolder = "webview";
// This executable, as the stale-engine clean-up recognises running instances by it.
inline constexpr const char* kSelfExecutable = "/proc/self/exe";

// The first argument after the program's own path that does not begin with "-" and names an
// existing regular file (links followed), exactly as typed.
std::optional<std::string> first_file_argument(const std::vector<std::string>& argv);

// Removes the "poppler" folder of the data folder; a link of that name is removed, not followed.
void remove_poppler_folder(const std::filesystem::path& data_dir);
// Removes the import staging folder, whatever it holds.
void remove_import_staging(const std::filesystem::path& local_data_dir);

// `program`: the executable whose running instances own their engine servers.
// The data folder and the program's folders and databases in it become private to the user
// (created so, or narrowed when an older start left them open to others).
void make_data_folder_private(const std::filesystem::path& data_dir);

void setup_application(core::App& app, const std::filesystem::path& program = kSelfExecutable);

}  // namespace vellumly::app
