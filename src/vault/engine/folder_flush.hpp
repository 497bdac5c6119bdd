// Internal to the engine.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <set>

namespace vellumly::sync::detail {

// Best effort: some file systems refuse to flush a folder, and the change is made already.
inline void flush_folder(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// The folders that placements of a run's current step renamed files into. While a run groups its
// journal flushes, each folder is flushed once, just before the journal flush that makes the
// placements' records durable, instead of once per file; outside a run every placement flushes
// its folder at once. A run belongs to one thread, so the set is that thread's.
struct PlacedFolders {
  bool grouped = false;
  std::set<std::filesystem::path> pending;
};
inline PlacedFolders& placed_folders() {
  thread_local PlacedFolders folders;
  return folders;
}
inline void flush_placed_folder(const std::filesystem::path& dir) {
  PlacedFolders& f = placed_folders();
  if (f.grouped) {
    f.pending.insert(dir);
  } else {
    flush_folder(dir);
  }
}
inline void flush_pending_placed_folders() {
  PlacedFolders& f = placed_folders();
  for (const auto& dir : f.pending) flush_folder(dir);
  f.pending.clear();
}
// Groups the placements' folder flushes for its lifetime; whatever is still pending is flushed
// when it ends.
class GroupedPlacedFolders {
 public:
  GroupedPlacedFolders() { placed_folders().grouped = true; }
  ~GroupedPlacedFolders() {
    flush_pending_placed_folders();
    placed_folders().grouped = false;
  }
  GroupedPlacedFolders(const GroupedPlacedFolders&) = delete;
  GroupedPlacedFolders& operator=(const GroupedPlacedFolders&) = delete;
};

}  // namespace vellumly::sync::detail
