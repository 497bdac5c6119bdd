// The indexing-run lock: advisory, taken by the front end's indexing run so that two runs never
// overlap. It lives in memory only; a new start of the program begins with it free.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace vellumly::rag {

// Milliseconds since 1970-01-01 00:00 UTC; 0 for a clock set before 1970.
std::uint64_t system_now_ms();

struct RagState {
  using Clock = std::function<std::uint64_t()>;

  explicit RagState(Clock clock = system_now_ms) : now_ms(std::move(clock)) {}

  // The outcome of one attempt to take the lock; `stale_line` is set when a lock held too long
  // was taken over, for standard error.
  struct Attempt {
    bool taken = false;
    std::optional<std::string> stale_line;
  };

  // Lock-free on purpose: two takers of a stale lock race on `began_ms`, and only one wins.
  Attempt try_begin();
  // Frees the lock, whoever holds it.
  void end();

  std::atomic<bool> busy{false};
  std::atomic<std::uint64_t> began_ms{0};
  Clock now_ms;
};

}  // namespace vellumly::rag
