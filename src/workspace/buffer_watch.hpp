// Watches on the files open in tabs: "buffer-content-changed" {path} when a file's content
// changed in place or another file was renamed onto it. Counted per file, since several tabs may
// show one file.
#pragma once

#include <memory>
#include <string>

#include "core/command.hpp"
#include "platform/inotify.hpp"

namespace vellumly::workspace {

core::Reply watch_buffer_path(core::Call& call);
core::Reply unwatch_buffer_path(core::Call& call);
core::Reply rearm_buffer_watches(core::Call& call);

inline constexpr const char* kBufferWatcherUnavailable = "The buffer watcher is unavailable.";

// Whether a report in the file's folder concerns the file's content.
bool buffer_event_filter(const platform::ChangeReport& report, const std::string& file);

// Two paths are one when their components are equal one by one.
bool same_path(const std::string& a, const std::string& b);

}  // namespace vellumly::workspace
