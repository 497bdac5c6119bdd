/*
 * Implements the run lock with two atomics: busy says whether it is taken and began_ms since when,
 * which lets a later taker claim a lock that is too old.
 */
#include "rag/state.hpp"

#include <chrono>

#include "rag/constants.hpp"

namespace vellumly::rag {

std::uint64_t system_now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

RagState::Attempt RagState::try_begin() {
  const std::uint64_t now = now_ms();
  bool expected = false;
  if (busy.compare_exchange_strong(expected, true)) {
    began_ms.store(now);
    return {true, std::nullopt};
  }
  std::uint64_t began = began_ms.load();
  // A clock that was set back gives 0 instead of an unsigned wrap. The test below is strict:
  // 599999 ms still refuses, 600000 ms takes over.
  const std::uint64_t elapsed = now > began ? now - began : 0;
  if (elapsed > kStaleLockMs) {
    const std::uint64_t old = began;
    if (began_ms.compare_exchange_strong(began, now)) {
      return {true, "rag: stale index lock (began " + std::to_string(old) + " ms, now " + std::to_string(now) +
                        " ms) stolen"};
    }
  }
  return {false, std::nullopt};
}

void RagState::end() {
  began_ms.store(0);
  busy.store(false);
}

}  // namespace vellumly::rag
