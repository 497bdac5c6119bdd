#pragma once

#include <chrono>

namespace vellumly::workspace {

// Quiet periods of the change events: an event comes this long after the last change of a burst.
inline constexpr std::chrono::milliseconds kWorkspaceQuietPeriod{400};
inline constexpr std::chrono::milliseconds kSyncQuietPeriod{1500};
inline constexpr std::chrono::milliseconds kBufferQuietPeriod{400};

inline constexpr const char* kWorkspaceChangedEvent = "workspace-changed";
inline constexpr const char* kSyncChangedEvent = "sync-fs-changed";
inline constexpr const char* kBufferChangedEvent = "buffer-content-changed";

}  // namespace vellumly::workspace
