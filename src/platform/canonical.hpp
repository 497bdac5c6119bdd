// The canonical form of a path: absolute, with every symbolic link, "." and ".." resolved, as
// the kernel reaches the file (the counterpart of a final path read from an open handle).
#pragma once

#include <optional>
#include <string>

namespace vellumly::platform {

// The canonical path of an existing file or folder; nothing when it cannot be reached (missing,
// a broken link, a folder on the way that cannot be searched).
std::optional<std::string> canonical_path(const std::string& path);

}  // namespace vellumly::platform
