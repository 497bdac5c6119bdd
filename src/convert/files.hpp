// File moves of document import.
#pragma once

#include <filesystem>

namespace vellumly::convert {

// Moves one file, also across file systems (a copy, then the source removed). An existing
// target is never replaced: EEXIST. 0 or the error number.
int move_file(const std::filesystem::path& source, const std::filesystem::path& target);

// Copies the open file `fd` to a new file `target` (EEXIST when it exists). 0 or the error number;
// a failed copy leaves no target behind.
int copy_fd_to_new_file(int fd, const std::filesystem::path& target);

// Removes a folder with all it holds; links inside are removed, never followed. Failures ignored.
void remove_tree(const std::filesystem::path& folder);

}  // namespace vellumly::convert
