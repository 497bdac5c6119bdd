// What tells the search memory that a folder it remembers has changed, without walking it: a
// recursive watch of its own on the folder (content changes included, which the workspace
// watcher does not pass on), whose reports are kept in order until a search looks at them.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/inotify.hpp"

namespace vellumly::index {

// Past this many reports since a folder's watch began, the watch is given up: the folder goes
// back to being checked file by file, and a new watch begins with the next search.
inline constexpr std::size_t kSearchWatchMaxReports = std::size_t{1} << 16;

struct WatchReport {
  std::uint64_t seq = 0;  // search_watch_clock() when it was received
  platform::ChangeKind kind = platform::ChangeKind::Any;
  platform::ModifyKind modify = platform::ModifyKind::None;
  platform::RenameMode rename = platform::RenameMode::None;
  std::string path;
};

// A count that every report received by any folder's watch advances. Read before a file is
// stat'ed and read, it tells which reports came in before that reading began.
std::uint64_t search_watch_clock();

class SearchWatch {
 public:
  // Watches `root` and every folder below it; none when notification is not running or the
  // folder cannot be watched.
  static std::shared_ptr<SearchWatch> start(const std::string& root);
  ~SearchWatch();
  SearchWatch(const SearchWatch&) = delete;
  SearchWatch& operator=(const SearchWatch&) = delete;

  const std::string& root() const { return root_; }
  // The clock once the watch was in place: what was read after it is watched.
  std::uint64_t since() const { return since_; }
  // False once reports may have been lost (an overflow, too many reports), a folder below could
  // not be watched or is reached through a link, or the folder itself was removed or moved.
  bool sound() const;
  // How many reports came in so far; a report's position is its number in that order.
  std::size_t position() const;
  // The reports from position `from` up to `to`; false when the watch is not sound.
  bool reports(std::size_t from, std::size_t to, std::vector<WatchReport>& out) const;

 private:
  explicit SearchWatch(std::string root) : root_(std::move(root)) {}
  void take(const platform::ChangeReport& r);

  std::string root_;
  std::uint64_t since_ = 0;
  mutable std::mutex lock_;
  std::vector<WatchReport> log_;  // guarded by lock_
  bool broken_ = false;           // guarded by lock_
  // Last: it goes first, so that no report arrives while the rest is torn down.
  std::unique_ptr<platform::FsWatcher> watcher_;
};

// Whether every change to the file system holding `path` reaches inotify: local file systems do,
// network and FUSE mounts need not (a change made by another machine is never reported).
bool sees_all_changes(const std::string& path);

}  // namespace vellumly::index
