#pragma once

namespace vellumly::workspace {

// The workspace folder watcher.
struct WatcherState {};
// The sync roots watcher.
struct SyncWatcherState {};
// The watches on open files.
struct BufferWatchState {};

}  // namespace vellumly::workspace
