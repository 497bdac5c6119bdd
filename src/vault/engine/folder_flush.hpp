// Internal to the engine.
#pragma once

#include <filesystem>
#include <set>
#include <system_error>

#include "common/atomic_file.hpp"
#include "common/private_dirs.hpp"
#include "vault/context.hpp"

namespace vellumly::vault::detail {

using common::flush_folder;

// Creates a folder the engine needs and its missing parents: private (0700) inside the store, as
// everything there is the engine's own; elsewhere (a root the user chose) like any other folder.
inline std::error_code create_folders(const EngineConfig& config, const std::filesystem::path& dir) {
  const auto inside = dir.lexically_normal().lexically_relative(config.store.lexically_normal());
  if (!config.store.empty() && !inside.empty() && *inside.begin() != "..") return common::create_private_dirs(dir);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return ec;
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

}  // namespace vellumly::vault::detail
