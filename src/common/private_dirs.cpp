/*
 * Climbs from the wanted folder to the nearest one that exists, noting each missing one, then
 * makes those from the outermost in.
 */
#include "common/private_dirs.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

namespace vellumly::common {

std::error_code create_private_dirs(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return {ENOTDIR, std::generic_category()};
      break;
    }
    if (errno != ENOENT) return {errno, std::generic_category()};
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST passes because another process may have made the folder since the climb looked.
    if (::mkdir(it->c_str(), kPrivateFolderMode) != 0 && errno != EEXIST) return {errno, std::generic_category()};
  }
  return {};
}

}  // namespace vellumly::common
