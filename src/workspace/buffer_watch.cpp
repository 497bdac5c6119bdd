/*
 * Keeps one folder watch per open file and turns its reports into one event per burst of changes.
 * The three commands share a map from canonical path to watcher and count, reached through
 * with_watches. A report passes from the watcher through buffer_event_filter into a signal
 * channel, whose coalescing thread emits the event with the path after the quiet period. The
 * watcher's callback holds the sender, so dropping the watcher closes the channel and ends that
 * thread.
 */
#include "workspace/buffer_watch.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "core/app.hpp"
#include "workspace/coalesce.hpp"
#include "workspace/settings.hpp"
#include "workspace/watch_constants.hpp"
#include "workspace/watcher_state.hpp"

namespace vellumly::workspace {

namespace fs = std::filesystem;
using platform::ChangeKind;
using platform::ChangeReport;
using platform::ModifyKind;
using platform::RenameMode;

namespace {

// Empty parts are dropped, so "/a//b/" gives a and b; "." and ".." stay as ordinary names.
std::vector<std::string> components(const std::string& p) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    std::size_t start = i;
    while (i < p.size() && p[i] != '/') ++i;
    if (i > start) out.push_back(p.substr(start, i - start));
  }
  return out;
}

std::optional<std::string> canonical(const std::string& path) {
  std::error_code ec;
  auto c = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return c.string();
}

// A new watch on the file's folder with its coalescing thread running, or the error text.
std::unique_ptr<platform::FsWatcher> start_buffer_watch(core::App& app, const std::string& file, std::string& error) {
  // The folder is watched rather than the file, because a save that renames a new file into place
  // would leave a watch on the old inode.
  const fs::path parent = fs::path(file).parent_path();
  if (parent.empty() || fs::path(file).filename().empty()) {
    error = "The buffer path is not valid.";
    return nullptr;
  }
  auto [channel, sender] = make_signal_channel();
  std::string facility_error;
  auto watcher = platform::FsWatcher::create(
      [file, sender = sender](const ChangeReport& r) {
        if (buffer_event_filter(r, file)) sender->send();
      },
      facility_error);
  if (!watcher) {
    error = "Could not start watching the file: " + facility_error;
    return nullptr;
  }
  facility_error = watcher->watch(parent.string(), false);
  if (!facility_error.empty()) {
    error = "Could not start watching the file: " + facility_error;
    return nullptr;
  }
  // Started last, once the watch is in place, so the failure returns above leave no thread behind.
  start_coalescing_thread(
      channel, app.settings().get<WatchSettings>().buffer_quiet, [&app, file] { app.emit(kBufferChangedEvent, core::Json{{"path", file}}); },
      "buffer-watch", quiet_observer(app.settings().get<WatchSettings>(), kBufferChangedEvent));
  return watcher;
}

template <class Fn>
auto with_watches(BufferWatchState& state, Fn&& fn) {
  try {
    return state.watches.with(std::forward<Fn>(fn));
  } catch (const common::Poisoned&) {
    throw core::CommandError(kBufferWatcherUnavailable);
  }
}

}  // namespace

// components drops the leading slash, so it is compared separately: "/a/b" equals "/a//b/" but not
// "a/b".
bool same_path(const std::string& a, const std::string& b) {
  return (!a.empty() && a[0] == '/') == (!b.empty() && b[0] == '/') && components(a) == components(b);
}

bool buffer_event_filter(const ChangeReport& r, const std::string& file) {
  // After an overflow reports have been lost, and one of them may have concerned this file, so it
  // counts as a change.
  if (r.kind == ChangeKind::Overflow) return true;
  if (r.kind != ChangeKind::Modified) return false;
  if (r.modify == ModifyKind::Unspecified || r.modify == ModifyKind::Data) {
    for (const auto& p : r.paths) {
      if (same_path(p, file)) return true;
    }
    return false;
  }
  if (r.modify == ModifyKind::Name && (r.rename == RenameMode::To || r.rename == RenameMode::Both)) {
    return !r.paths.empty() && same_path(r.paths.back(), file);
  }
  return false;
}

core::Reply watch_buffer_path(core::Call& call) {
  auto path = call.arg<std::string>("path");
  if (path.empty() || path[0] != '/') throw core::CommandError("The buffer path must be an absolute path.");
  if (path.find('\0') != std::string::npos) throw core::CommandError("The buffer path is not valid.");
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) throw core::CommandError("The file does not exist.");
  if (S_ISDIR(st.st_mode)) throw core::CommandError("The buffer path is not a file.");
  // Links and different spellings of one file resolve to one key, so they share a watcher and its
  // count.
  auto key = canonical(path);
  if (!key) throw core::CommandError("The file does not exist.");
  auto& state = call.state<BufferWatchState>("state");
  core::App& app = call.app();
  std::string error;
  with_watches(state, [&](std::map<std::string, BufferWatch>& watches) {
    if (auto it = watches.find(*key); it != watches.end()) {
      ++it->second.refs;
      return;
    }
    // On failure no entry is added, and error carries the text out to be thrown after the callback
    // has returned.
    auto watcher = start_buffer_watch(app, *key, error);
    if (watcher) watches.emplace(*key, BufferWatch{std::move(watcher), 1});
  });
  if (!error.empty()) throw core::CommandError(error);
  return core::Json(nullptr);
}

core::Reply unwatch_buffer_path(core::Call& call) {
  auto path = call.arg<std::string>("path");
  auto& state = call.state<BufferWatchState>("state");
  with_watches(state, [&](std::map<std::string, BufferWatch>& watches) {
    auto key = canonical(path);
    if (!key) return;
    auto it = watches.find(*key);
    if (it == watches.end()) return;
    // Two tabs on one file give refs 2: the first call lowers it to 1, the second erases the entry
    // and its watcher.
    if (it->second.refs > 1) --it->second.refs;
    else watches.erase(it);
  });
  return core::Json(nullptr);
}

core::Reply rearm_buffer_watches(core::Call& call) {
  auto& state = call.state<BufferWatchState>("state");
  core::App& app = call.app();
  with_watches(state, [&](std::map<std::string, BufferWatch>& watches) {
    for (auto& [file, watch] : watches) {
      std::string error;
      auto fresh = start_buffer_watch(app, file, error);
      if (!fresh) {
        std::fprintf(stderr, "buffer-watch rearm: could not rebuild watcher for %s: %s\n", file.c_str(), error.c_str());
        continue;
      }
      // The replacement is already running when the old watcher is released, and refs is
      // untouched; a failed rebuild keeps the old one.
      watch.watcher = std::move(fresh);
    }
  });
  return core::Json(nullptr);
}

}  // namespace vellumly::workspace
