/*
 * Keeps a recursive watch on one folder and logs its change reports in order of arrival, so that a
 * caller can ask what came in between two positions. A counter shared by all watches numbers the
 * reports. The watcher's callback and the readers share the log under a lock, and once reports may
 * be missing the watch stays broken and hands out no more ranges.
 */
#include "index/search_watch.hpp"

#include <sys/statfs.h>

#include <atomic>

namespace vellumly::index {

namespace {

std::atomic<std::uint64_t> g_clock{0};

}  // namespace

std::uint64_t search_watch_clock() { return g_clock.load(); }

std::shared_ptr<SearchWatch> SearchWatch::start(const std::string& root) {
  std::shared_ptr<SearchWatch> w(new SearchWatch(root));
  std::string error;
  // The callback gets a plain pointer: a shared_ptr would make the watch own itself through
  // watcher_, and it would never be destroyed.
  SearchWatch* self = w.get();
  w->watcher_ = platform::FsWatcher::create([self](const platform::ChangeReport& r) { self->take(r); }, error);
  if (!w->watcher_ || !w->watcher_->watch(root, true).empty()) return nullptr;
  // Taken only once the folder is watched. With the clock at 7, since_ and the clock both become
  // 8, and reports logged during the set-up carry smaller numbers.
  w->since_ = g_clock.fetch_add(1) + 1;
  return w;
}

// Lets the watcher go while lock_ and log_ still exist, as its callback uses both.
SearchWatch::~SearchWatch() { watcher_.reset(); }

void SearchWatch::take(const platform::ChangeReport& r) {
  using platform::ChangeKind;
  std::lock_guard hold(lock_);
  if (broken_) return;
  const bool gone = r.kind == ChangeKind::Removed || r.rename != platform::RenameMode::None;
  if (r.kind == ChangeKind::Overflow || log_.size() >= kSearchWatchMaxReports ||
      (gone && !r.paths.empty() && r.paths.front() == root_)) {
    // Nothing sets this back; a new watch has to be started.
    broken_ = true;
    log_.clear();
    log_.shrink_to_fit();
    return;
  }
  // A report with two paths makes two entries, each with its own number.
  for (const auto& p : r.paths) log_.push_back(WatchReport{g_clock.fetch_add(1) + 1, r.kind, r.modify, r.rename, p});
}

bool SearchWatch::sound() const {
  std::lock_guard hold(lock_);
  return !broken_ && watcher_ && watcher_->complete();
}

std::size_t SearchWatch::position() const {
  std::lock_guard hold(lock_);
  return log_.size();
}

bool SearchWatch::reports(std::size_t from, std::size_t to, std::vector<WatchReport>& out) const {
  std::lock_guard hold(lock_);
  // Positions are indexes into log_. Reports are appended to out without clearing it, and an empty
  // range succeeds and adds none.
  if (broken_ || !watcher_->complete() || to > log_.size()) return false;
  for (std::size_t i = from; i < to; ++i) out.push_back(log_[i]);
  return true;
}

bool sees_all_changes(const std::string& path) {
  struct statfs fs {};
  // A path that cannot be examined gets the same answer as an unlisted file system.
  if (::statfs(path.c_str(), &fs) != 0) return false;
  // The local kinds (magic numbers of linux/magic.h): ext2/3/4, XFS, Btrfs, tmpfs, ramfs, F2FS,
  // overlay, ZFS, bcachefs, ReiserFS, JFS, NILFS, FAT, exFAT, NTFS (the kernel's driver).
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53UL:
    case 0x58465342UL:
    case 0x9123683EUL:
    case 0x01021994UL:
    case 0x858458F6UL:
    case 0xF2F52010UL:
    case 0x794C7630UL:
    case 0x2FC12FC1UL:
    case 0xCA451A4EUL:
    case 0x52654973UL:
    case 0x3153464AUL:
    case 0x3434UL:
    case 0x4D44UL:
    case 0x2011BAB0UL:
    case 0x7366746EUL:
      return true;
    default:
      return false;
  }
}

}  // namespace vellumly::index
