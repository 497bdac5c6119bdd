// Moves the data folders of the program's old identifier to the current one, once per start.
#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string_view>
#include <vector>

namespace vellumly::app {

// True when both paths consist of the same components: "\" and "/" both separate, and repeated
// or trailing separators make no difference.
bool same_components(std::string_view a, std::string_view b);

// Appends path unless an equal one (same_components) is already in the list.
void push_unique_root(std::vector<std::filesystem::path>& roots, const std::filesystem::path& path);

// Migrates "com.quorinhaus.vellumly" to "com.tolemlabs.vellumly" under one root. Writes a line to
// `log` for each move and each failure; never throws.
void migrate_legacy_root(const std::filesystem::path& root, std::ostream& log);

// Builds the roots (roaming, local, roaming, local, each when known, without duplicates) and
// migrates each in order.
void migrate_legacy_data_dirs(const std::vector<std::optional<std::filesystem::path>>& known_folders, std::ostream& log);

}  // namespace vellumly::app
