#include "platform/inotify.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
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

}  // namespace
}  // namespace vellumly::platform
