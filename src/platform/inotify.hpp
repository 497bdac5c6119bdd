// Change notification for folders, on inotify.
//
// One inotify descriptor serves the whole program (the per-user limit on descriptors is small,
// and every open tab holds a watch): folders are watched once and shared between watchers by
// reference count. A watcher registers folders (recursively or not) and gets one `ChangeReport`
// per change, classified the way the rest of the program expects: content written in place is
// an unspecified modification, a rename is reported under its old and its new name, and a lost
// batch of notifications (queue overflow) is reported as an overflow that every filter passes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vellumly::platform {

enum class ChangeKind { Any, Accessed, Created, Modified, Removed, Other, Overflow };
enum class ModifyKind { None, Unspecified, Data, Metadata, Name, Other };
enum class RenameMode { None, Unspecified, To, From, Both, Other };

struct ChangeReport {
  ChangeKind kind = ChangeKind::Any;
  ModifyKind modify = ModifyKind::None;
  RenameMode rename = RenameMode::None;
  std::vector<std::string> paths;
};

// Called on the notification thread, once per report; must be quick and must not call back into
// the watcher.
using ChangeFilter = std::function<void(const ChangeReport&)>;

class FsWatcher {
 public:
  // Fails (with the system's text) only when the notification facility cannot start.
  static std::unique_ptr<FsWatcher> create(ChangeFilter filter, std::string& error);
  ~FsWatcher();
  FsWatcher(const FsWatcher&) = delete;
  FsWatcher& operator=(const FsWatcher&) = delete;

  // Watches a folder: its direct entries, or with `recursive` every folder below it too (folders
  // created later included). Returns "" or the error text, which names the path:
  // "No path was found. about [\"/x\"]".
  std::string watch(const std::string& folder, bool recursive);

  // False once a folder below a recursive watch could not be watched (the system's limit on
  // watches, or memory), or a link to a folder was met (links are not followed): changes there
  // are not reported, so the watch cannot vouch for the whole tree.
  bool complete() const;

  struct Impl;

 private:
  explicit FsWatcher(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// How long catch_up_with_changes waits for the notification thread.
inline constexpr std::chrono::milliseconds kCatchUpTimeout{2000};

// Waits until the notification thread has read every notification queued when this was called
// and handed it to the watchers' filters: a change completed before the call has been reported
// once it returns true. False when the thread is not running, or did not answer within the
// timeout. Never call it from a filter.
bool catch_up_with_changes(std::chrono::milliseconds timeout = kCatchUpTimeout);

// For tests: folders for which `refuse` answers true cannot be watched, as when the system's
// limit on watches is reached (none refused when empty).
void refuse_watches_for_tests(std::function<bool(const std::string& folder)> refuse);
// For tests: the next read of notifications reports a lost batch (queue overflow) to every
// watcher, as the system does when its queue overflows.
void report_overflow_for_tests();

// " about [\"/a\", \"/b\"]" as the facility's errors name their paths.
std::string about_paths(const std::vector<std::string>& paths);

}  // namespace vellumly::platform
