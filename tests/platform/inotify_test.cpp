#include "platform/inotify.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>
#include <mutex>

#include "support/temp_home.hpp"

namespace vellumly::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::seconds kReportTimeout{10};

// Every path reported, in order. Reports of one watcher arrive in the order of the changes, so a
// later change's report proves an earlier one was never going to come.
class Reports {
 public:
  void add(const ChangeReport& r) {
    std::lock_guard lock(mutex_);
    for (const auto& p : r.paths) paths_.push_back(p);
    cv_.notify_all();
  }
  bool wait_for(const std::string& path) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kReportTimeout, [&] { return std::find(paths_.begin(), paths_.end(), path) != paths_.end(); });
  }
  bool mentions(const std::string& part) {
    std::lock_guard lock(mutex_);
    for (const auto& p : paths_) {
      if (p.find(part) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> paths_;
};

TEST(FsWatcher, AFolderMovedOutOfTheTreeFallsSilentAndOneMovedWithinStaysWatched) {
  testing::TempHome home;
  const fs::path root = home.root() / "tree";
  const fs::path outside = home.root() / "outside";
  fs::create_directories(root / "leaving" / "below");
  fs::create_directories(root / "moving");
  fs::create_directories(root / "dest");
  fs::create_directories(outside);
  Reports reports;
  std::string error;
  auto watcher = FsWatcher::create([&](const ChangeReport& r) { reports.add(r); }, error);
  ASSERT_TRUE(watcher) << error;
  ASSERT_EQ(watcher->watch(root.string(), true), "");

  fs::rename(root / "leaving", outside / "left");
  ASSERT_TRUE(reports.wait_for((root / "leaving").string()));
  fs::rename(root / "moving", root / "dest" / "moved");
  ASSERT_TRUE(reports.wait_for((root / "dest" / "moved").string()));

  testing::write_file(outside / "left" / "gone.md", "x");
  testing::write_file(outside / "left" / "below" / "deeper.md", "x");
  testing::write_file(root / "dest" / "moved" / "kept.md", "x");
  // A name that is not UTF-8 is never reported either.
  testing::write_file(root / "bad\xff.md", "x");
  testing::write_file(root / "marker.md", "x");
  EXPECT_TRUE(reports.wait_for((root / "dest" / "moved" / "kept.md").string()));
  ASSERT_TRUE(reports.wait_for((root / "marker.md").string()));
  EXPECT_FALSE(reports.mentions("gone.md"));
  EXPECT_FALSE(reports.mentions("deeper.md"));
  EXPECT_FALSE(reports.mentions("\xff"));
}

// Once the watcher is gone its filter is never running: a report already being delivered is
// waited out, so the filter may refer to things that are destroyed right after the watcher.
TEST(FsWatcher, DroppingTheWatcherWaitsOutAReportBeingDelivered) {
  testing::TempHome home;
  std::promise<void> entered;
  std::atomic<bool> once{false};
  std::atomic<bool> finished{false};
  std::string error;
  auto watcher = FsWatcher::create(
      [&](const ChangeReport&) {
        if (once.exchange(true)) return;
        entered.set_value();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a slow filter
        finished = true;
      },
      error);
  ASSERT_TRUE(watcher) << error;
  ASSERT_EQ(watcher->watch(home.root().string(), false), "");
  testing::write_file(home.root() / "note.md", "x");
  ASSERT_EQ(entered.get_future().wait_for(kReportTimeout), std::future_status::ready);
  watcher.reset();
  EXPECT_TRUE(finished);
}

// Catching up answers only once every change made before it has reached the filters, so a
// change is never missed by whoever asks right after making it; nothing is waited for here.
TEST(FsWatcher, CatchingUpHandsOverEveryChangeMadeBeforeIt) {
  testing::TempHome home;
  const fs::path root = home.home() / "Tree";
  fs::create_directories(root / "a" / "b");
  Reports seen;
  std::string error;
  auto w = FsWatcher::create([&](const ChangeReport& r) { seen.add(r); }, error);
  ASSERT_TRUE(w) << error;
  ASSERT_EQ(w->watch(root.string(), true), "");
  EXPECT_TRUE(w->complete());
  for (int i = 0; i < 50; ++i) {
    const fs::path p = root / "a" / "b" / ("n" + std::to_string(i) + ".md");
    testing::write_file(p, "text");
    ASSERT_TRUE(catch_up_with_changes());
    EXPECT_TRUE(seen.mentions(p.string())) << p;
  }
  // An overflow reported reaches the filter before the catch-up answers.
  std::atomic<int> overflows{0};
  auto counting = FsWatcher::create([&](const ChangeReport& r) { overflows += r.kind == ChangeKind::Overflow; }, error);
  ASSERT_EQ(counting->watch(root.string(), false), "");
  report_overflow_for_tests();
  ASSERT_TRUE(catch_up_with_changes());
  EXPECT_GE(overflows.load(), 1);
}

// A recursive watch that cannot reach a folder below (the limit on watches), or meets a link to
// a folder (not followed), says it is incomplete; a folder that merely vanished does not count.
TEST(FsWatcher, AWatchThatCannotReachEveryFolderBelowSaysSo) {
  testing::TempHome home;
  const fs::path root = home.home() / "Tree";
  fs::create_directories(root / "a" / "b");
  fs::create_directories(home.home() / "Elsewhere");
  std::string error;
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool complete;
  };
  const std::vector<Case> cases = {
      {"every folder watched", [] {}, true},
      {"a folder below refused",
       [&] { refuse_watches_for_tests([&](const std::string& f) { return f == (root / "a" / "b").string(); }); }, false},
      {"a link to a folder", [&] { fs::create_directory_symlink(home.home() / "Elsewhere", root / "a" / "link"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto w = FsWatcher::create([](const ChangeReport&) {}, error);
    ASSERT_EQ(w->watch(root.string(), true), "");
    EXPECT_EQ(w->complete(), c.complete);
    refuse_watches_for_tests({});
  }
  // A folder made later below that cannot be watched leaves the watch incomplete too.
  fs::remove(root / "a" / "link");
  Reports seen;
  auto w = FsWatcher::create([&](const ChangeReport& r) { seen.add(r); }, error);
  ASSERT_EQ(w->watch(root.string(), true), "");
  refuse_watches_for_tests([&](const std::string& f) { return f == (root / "late").string(); });
  fs::create_directory(root / "late");
  ASSERT_TRUE(catch_up_with_changes());
  refuse_watches_for_tests({});
  EXPECT_TRUE(seen.mentions("late"));
  EXPECT_FALSE(w->complete());
}

}  // namespace
}  // namespace vellumly::platform
