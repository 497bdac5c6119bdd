// Small helpers every dictation module uses: the data folder and file-kind tests.
#pragma once

#include <filesystem>
#include <string>

#include "core/app.hpp"

namespace vellumly::stt {

// The application data folder, or the failure "cannot resolve app data dir: {}".
std::filesystem::path require_data_dir(const core::App& app);

// A status query on the path succeeds (a file or a folder; a dangling link does not count).
bool path_exists(const std::filesystem::path& path);
// The metadata, following links, reads as a regular file.
bool is_regular(const std::filesystem::path& path);

// Library text as the user sees it: invalid UTF-8 replaced by U+FFFD, then Unicode White_Space
// removed from both ends.
std::string trimmed_text(std::string_view bytes);
// A path as text for messages and C interfaces (invalid UTF-8 replaced by U+FFFD).
std::string lossy_path(const std::filesystem::path& path);

}  // namespace vellumly::stt
