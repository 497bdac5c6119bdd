// Reading files and folders for the front end: text, bytes for previews, one folder of the file
// tree. None of these confines the path to a workspace.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/command.hpp"

namespace vellumly::workspace {

struct DirEntry {
  std::string name;
  std::string path;
  bool is_dir = false;
  std::uint64_t mtime_ms = 0;
};

// Folders first, then by the names' bytes (so "Zeta" before "alpha"); stable.
void sort_dir_entries(std::vector<DirEntry>& entries);
// The listing of one folder, hidden names left out, sorted. Throws OsError.
std::vector<DirEntry> list_dir(const std::string& path);

// The largest file a preview accepts, by the name's extension.
std::uint64_t preview_limit(std::string_view file_name);
// The last component of a path as text; empty when it has none (it ends in "..").
std::string last_component(std::string_view path);

core::Reply read_file(core::Call& call);
core::Reply read_markdown_file(core::Call& call);
core::Reply read_markdown_files(core::Call& call);
core::Reply read_file_binary(core::Call& call);
core::Reply read_dir(core::Call& call);
core::Reply path_exists(core::Call& call);

}  // namespace vellumly::workspace
