/*
 * Keeps up to one folder watcher for the workspace and one for the sync roots, each in its own
 * guarded slot. A watch command empties the slot, registers the folders on a new watcher and
 * stores it. Reports that pass the command's filter become bare signals on a channel, and a
 * coalescing thread started after the slot is let go turns them into one event name with a null
 * payload. The stop commands only empty the slot.
 */
#include "workspace/watcher.hpp"

#include <sys/stat.h>

#include "core/app.hpp"
#include "workspace/coalesce.hpp"
#include "workspace/settings.hpp"
#include "workspace/watch_constants.hpp"
#include "workspace/watcher_state.hpp"

namespace vellumly::workspace {

using platform::ChangeKind;
using platform::ChangeReport;
using platform::ModifyKind;

bool usable_watch_folder(const std::string& path) {
  // An embedded NUL would cut the path short at c_str(): "/notes" followed by a NUL and more text
  // would be tested as "/notes" while the string still names something else.
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) return false;
  struct stat st {};
  // A failing stat, for a missing folder or one that cannot be reached, counts as unusable and
  // raises no error.
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string> validate_workspace_paths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) {
    if (usable_watch_folder(p)) out.push_back(p);
  }
  return out;
}

bool workspace_event_filter(const ChangeReport& r) {
  switch (r.kind) {
    case ChangeKind::Overflow:
    case ChangeKind::Created:
    case ChangeKind::Removed:
      return true;
    case ChangeKind::Modified:
      // A rename passes, while a change of a file's data does not, so editing a note in place
      // raises no workspace event by itself.
      return r.modify == ModifyKind::Name;
    default:
      return false;
  }
}

bool sync_event_filter(const ChangeReport& r) {
  // The workspace's changes, and content reported as changed data.
  return workspace_event_filter(r) || (r.kind == ChangeKind::Modified && r.modify == ModifyKind::Data);
}

namespace {

// A new watcher whose passing reports go, whole, as signals to a new coalescing channel.
std::unique_ptr<platform::FsWatcher> new_folder_watcher(bool (*filter)(const ChangeReport&),
                                                        std::shared_ptr<SignalChannel>& channel, std::string& error) {
  auto [ch, sender] = make_signal_channel();
  // Set before the watcher is created, so a non-null channel does not mean success; callers test
  // the returned pointer and `error`.
  channel = ch;
  return platform::FsWatcher::create(
      [filter, sender](const ChangeReport& r) {
        if (filter(r)) sender->send();
      },
      error);
}

// Runs `fn` on the slot under its guard and turns a poisoned guard into a command error with the
// caller's text. Other exceptions are not caught here.
template <class Fn>
auto with_slot(common::Guarded<std::unique_ptr<platform::FsWatcher>>& slot, const char* unavailable, Fn&& fn) {
  try {
    return slot.with(std::forward<Fn>(fn));
  } catch (const common::Poisoned&) {
    throw core::CommandError(unavailable);
  }
}

}  // namespace

core::Reply watch_workspace(core::Call& call) {
  auto paths = call.arg<std::vector<std::string>>("paths");
  auto& state = call.state<WatcherState>("state");
  core::App& app = call.app();
  const auto folders = validate_workspace_paths(paths);
  std::shared_ptr<SignalChannel> channel;
  std::string error;
  with_slot(state.slot, kWorkspaceWatcherUnavailable, [&](std::unique_ptr<platform::FsWatcher>& slot) {
    // The old watcher goes first, so a failure further down leaves the workspace unwatched instead
    // of watched with the former list.
    slot.reset();
    if (folders.empty()) return;
    auto watcher = new_folder_watcher(workspace_event_filter, channel, error);
    if (!watcher) return;
    for (const auto& f : folders) {
      // One folder that fails ends the whole command, and its error is thrown once the guard is
      // released.
      error = watcher->watch(f, true);
      if (!error.empty()) return;  // the new watcher goes with its registrations
    }
    slot = std::move(watcher);
  });
  if (!error.empty()) throw core::CommandError(error);
  // With no usable folder no channel was made, so this return must come before the thread is
  // started. Such a call works as a stop.
  if (folders.empty()) return core::Json(nullptr);
  // The callback keeps a reference to the app after this command has returned, so the app must
  // outlive the thread.
  start_coalescing_thread(channel, app.settings().get<WatchSettings>().workspace_quiet, [&app] { app.emit(kWorkspaceChangedEvent, nullptr); },
                          "workspace-watch", quiet_observer(app.settings().get<WatchSettings>(), kWorkspaceChangedEvent));
  return core::Json(nullptr);
}

core::Reply stop_workspace_watch(core::Call& call) {
  auto& state = call.state<WatcherState>("state");
  with_slot(state.slot, kWorkspaceWatcherUnavailable, [](std::unique_ptr<platform::FsWatcher>& slot) { slot.reset(); });
  return core::Json(nullptr);
}

// Unlike the workspace command, an empty list still installs a watcher and starts its thread.
core::Reply watch_sync_roots(core::Call& call) {
  auto paths = call.arg<std::vector<std::string>>("paths");
  auto& state = call.state<SyncWatcherState>("state");
  core::App& app = call.app();
  std::shared_ptr<SignalChannel> channel;
  std::string error;
  with_slot(state.slot, kSyncWatcherUnavailable, [&](std::unique_ptr<platform::FsWatcher>& slot) {
    slot.reset();
    auto watcher = new_folder_watcher(sync_event_filter, channel, error);
    if (!watcher) return;
    for (const auto& p : paths) {
      // Unusable entries and failed registrations are passed over.
      if (usable_watch_folder(p)) watcher->watch(p, true);
    }
    slot = std::move(watcher);
  });
  // Only creating the watcher can fill `error` here, because the results of the single
  // registrations are dropped.
  if (!error.empty()) throw core::CommandError(error);
  start_coalescing_thread(channel, app.settings().get<WatchSettings>().sync_quiet, [&app] { app.emit(kSyncChangedEvent, nullptr); },
                          "sync-watch", quiet_observer(app.settings().get<WatchSettings>(), kSyncChangedEvent));
  return core::Json(nullptr);
}

core::Reply stop_sync_watch(core::Call& call) {
  auto& state = call.state<SyncWatcherState>("state");
  // Emptying an empty slot does nothing, so stopping twice is harmless.
  with_slot(state.slot, kSyncWatcherUnavailable, [](std::unique_ptr<platform::FsWatcher>& slot) { slot.reset(); });
  return core::Json(nullptr);
}

}  // namespace vellumly::workspace
