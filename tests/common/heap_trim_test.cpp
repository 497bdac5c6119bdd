/*
 * Checks that requests to trim the heap are gathered until a quiet period has passed, and that
 * stopping does not wait for a pending trim. The trimmer works in the background, so the tests
 * poll its counter with a deadline instead of relying on one exact sleep.
 */
#include "common/heap_trim.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace vellumly::common {
namespace {

using namespace std::chrono_literals;

bool wait_for_trims(const HeapTrimmer& t, unsigned n) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (t.trims() < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(HeapTrimmer, ABurstTrimsOnceAfterItGoesQuietAndALaterBurstTrimsAgain) {
  HeapTrimmer trimmer(300ms);
  // Twenty calls in quick succession must count as one burst, so the counter ends at 1, not 20.
  for (int i = 0; i < 20; ++i) trimmer.schedule();
  EXPECT_EQ(trimmer.trims(), 0u);  // still inside the quiet period
  ASSERT_TRUE(wait_for_trims(trimmer, 1));
  EXPECT_EQ(trimmer.trims(), 1u);
  trimmer.schedule();
  ASSERT_TRUE(wait_for_trims(trimmer, 2));
}

TEST(HeapTrimmer, StoppingWithATrimPendingDoesNotWaitForIt) {
  // With an hour to wait, a prompt return can't come from the trim falling due.
  HeapTrimmer trimmer(std::chrono::hours(1));
  trimmer.schedule();
  const auto start = std::chrono::steady_clock::now();
  trimmer.shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  trimmer.schedule();  // ignored once stopped
  EXPECT_EQ(trimmer.trims(), 0u);
}

}  // namespace
}  // namespace vellumly::common
