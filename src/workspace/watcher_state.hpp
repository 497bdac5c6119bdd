#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "common/guarded.hpp"
#include "platform/inotify.hpp"

namespace vellumly::workspace {

// The workspace folder watcher: one watcher handle, or none.
struct WatcherState {
  common::Guarded<std::unique_ptr<platform::FsWatcher>> slot{"workspace watcher"};
};

// The sync roots watcher.
struct SyncWatcherState {
  common::Guarded<std::unique_ptr<platform::FsWatcher>> slot{"sync watcher"};
};

struct BufferWatch {
  std::unique_ptr<platform::FsWatcher> watcher;
  std::uint32_t refs = 1;
};

// The watches on open files, by canonical path.
struct BufferWatchState {
  common::Guarded<std::map<std::string, BufferWatch>> watches{"buffer watcher"};
};

}  // namespace vellumly::workspace
