#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace vellumly::platform {

inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

// Runs fn on a new thread with the given stack size and waits for it.
// Returns "" on success; otherwise the failure text: when the thread cannot be created,
// "unable to create thread with 8MiB stack: " + the system's text; when fn throws, its message.
struct ThreadOutcome {
  bool started = false;
  bool failed = false;
  std::string message;
};
ThreadOutcome run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& fn);

}  // namespace vellumly::platform
