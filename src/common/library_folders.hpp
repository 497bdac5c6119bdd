// Which folders of a library no walk, search, index or watch enters.
#pragma once

#include <string_view>

namespace vellumly::common {

// Hidden folders (version control, caches, the program's own bookkeeping) and dependency trees
// of web projects: never notes, and watching them would use up the per-user watch limit.
inline constexpr std::string_view kDependencyFolder = "node_modules";

inline bool skipped_library_folder(std::string_view name) {
  return name.empty() || name.front() == '.' || name == kDependencyFolder;
}

}  // namespace vellumly::common
