// The workspace's part of the settings.
#pragma once

#include <chrono>

#include "workspace/watch_constants.hpp"

namespace vellumly::workspace {

struct WatchSettings {
  // Quiet periods of the file watchers' events (tests shorten them).
  std::chrono::milliseconds workspace_quiet = kWorkspaceQuietPeriod;
  std::chrono::milliseconds sync_quiet = kSyncQuietPeriod;
  std::chrono::milliseconds buffer_quiet = kBufferQuietPeriod;
};

}  // namespace vellumly::workspace
