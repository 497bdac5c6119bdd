// Folder watchers: the workspace folders ("workspace-changed") and the sync roots
// ("sync-fs-changed"). Neither event carries a payload; the page re-reads what it needs.
#pragma once

#include <string>
#include <vector>

#include "core/command.hpp"
#include "platform/inotify.hpp"

namespace vellumly::workspace {

core::Reply watch_workspace(core::Call& call);
core::Reply stop_workspace_watch(core::Call& call);
core::Reply watch_sync_roots(core::Call& call);
core::Reply stop_sync_watch(core::Call& call);

inline constexpr const char* kWorkspaceWatcherUnavailable = "Workspace watcher state is unavailable.";
inline constexpr const char* kSyncWatcherUnavailable = "Sync watcher state is unavailable.";

// Whether an entry may be watched: an absolute path naming a folder (links followed).
bool usable_watch_folder(const std::string& path);
// The entries that pass, as spelled, in order.
std::vector<std::string> validate_workspace_paths(const std::vector<std::string>& paths);

// Which changes count: created, removed and renamed entries for the workspace; for sync roots
// also content changes reported as data. Overflows pass both.
bool workspace_event_filter(const platform::ChangeReport& report);
bool sync_event_filter(const platform::ChangeReport& report);

}  // namespace vellumly::workspace
