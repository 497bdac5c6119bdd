/*
 * Exercises four pieces that deal with threads and failures: a value behind a lock, the command
 * runner, a thread with a large stack, and a worker pool. The first three are made to fail by
 * throwing, and the tests check that the failure comes back as a state or a text instead of ending
 * the process. The pool test blocks its tasks on a flag to make growth visible, then shuts the
 * pool down and checks the queued work.
 */
#include "common/guarded.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "app/settings.hpp"
#include "core/app.hpp"
#include "app/commands.hpp"
#include "platform/thread.hpp"
#include "support/temp_home.hpp"

namespace vellumly {
namespace {

TEST(GuardedState, AHolderThatFailsPoisonsTheLockForEveryoneAfter) {
  common::Guarded<int> g("tts engine cache", 1);
  EXPECT_EQ(g.with([](int& v) { return ++v; }), 2);
  // The exception reaches the caller unchanged, and the value counts as half-changed from then on.
  // Later calls to with() throw Poisoned without a result, while with_or() runs its fallback.
  EXPECT_THROW(g.with([](int&) -> int { throw std::runtime_error("half-way"); }), std::runtime_error);
  try {
    g.with([](int& v) { return v; });
    ADD_FAILURE();
  } catch (const common::Poisoned& e) {
    EXPECT_STREQ(e.what(), "tts engine cache poisoned");
  }
  EXPECT_EQ(g.with_or([](int& v) { return v; }, [] { return -1; }), -1);
}

// Stands for a handler with a bug: it throws a plain standard exception, not one meant for the
// user.
core::Reply throwing_handler(core::Call&) { throw std::runtime_error("index out of range"); }

TEST(CommandFailures, AnUnexpectedExceptionIsReportedAsAPanickedThread) {
  testing::TempHome home;
  core::App a({"vellumly"}, app::settings_from_env());
  core::Call call("study_rebuild", json::parse("{}"), a);
  core::CommandEntry entry{"study_rebuild", 13, core::Mode::Async, throwing_handler};
  core::Outcome o = core::run_command(entry, call);
  ASSERT_EQ(o.kind, core::Outcome::Kind::Error);
  EXPECT_EQ(o.value, core::Json("study_rebuild thread panicked: index out of range"));
}

TEST(ContextThread, RunsWithTheLargeStackAndReportsAFailure) {
  std::size_t used = 0;
  auto ok = platform::run_on_thread_with_stack(platform::kContextThreadStack, [&] {
    // Touch more stack than the default 8 MiB would leave room for in a small thread.
    volatile char big[6 * 1024 * 1024];
    big[0] = 1;
    big[sizeof big - 1] = 1;
    used = sizeof big;
  });
  EXPECT_TRUE(ok.started);
  EXPECT_FALSE(ok.failed);
  EXPECT_EQ(used, 6u * 1024 * 1024);
  auto bad = platform::run_on_thread_with_stack(platform::kContextThreadStack, [] { throw std::runtime_error("no context"); });
  EXPECT_TRUE(bad.started);
  EXPECT_TRUE(bad.failed);
  EXPECT_EQ(bad.message, "no context");
}

TEST(WorkerPool, GrowsWhileEveryWorkerIsBusyAndDrainsOnShutdown) {
  common::WorkerPool pool("test-worker", 8, std::chrono::milliseconds(50));
  std::atomic<int> started{0};
  std::atomic<bool> release{false};
  for (int i = 0; i < 4; ++i) {
    // Each task holds its worker until release is set. The wait below ends only if the pool starts
    // a worker for each of the four, as none becomes free before that.
    pool.post([&] {
      ++started;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  }
  while (started < 4) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(pool.worker_count(), 4u);  // four blocked tasks, four workers
  release = true;
  std::atomic<int> done{0};
  pool.post([&] { ++done; });
  pool.shutdown();
  // shutdown() returns after the queued task has run, so the count is already final. Afterwards
  // post() returns false.
  EXPECT_EQ(done, 1);
  EXPECT_FALSE(pool.post([] {}));
}

}  // namespace
}  // namespace vellumly
