// The workspace's part of the settings.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "workspace/coalesce.hpp"
#include "workspace/watch_constants.hpp"

namespace vellumly::workspace {

struct WatchSettings {
  // Quiet periods of the file watchers' events (tests shorten them).
  std::chrono::milliseconds workspace_quiet = kWorkspaceQuietPeriod;
  std::chrono::milliseconds sync_quiet = kSyncQuietPeriod;
  std::chrono::milliseconds buffer_quiet = kBufferQuietPeriod;
  // Told, with the event a watcher sends, when its quiet period passed without a change and when
  // it stopped; tests wait on this rather than sleeping. Unset, the watchers keep no idle ticks.
  std::function<void(std::string_view event, Quiet)> observe_quiet;
};

// The observer for one watcher's loop, or none when nobody listens.
inline QuietObserver quiet_observer(const WatchSettings& settings, std::string_view event) {
  if (!settings.observe_quiet) return {};
  return [hook = settings.observe_quiet, event](Quiet q) { hook(event, q); };
}

}  // namespace vellumly::workspace
