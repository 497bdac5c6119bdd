// Gives freed heap back to the system once the program has been quiet for a moment.
//
// glibc keeps freed memory in its arenas for reuse; after a burst such as a first index (tens of
// thousands of parsed records across several worker threads) that is about a hundred MiB the
// process no longer needs and would keep for as long as it runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace vellumly::common {

class HeapTrimmer {
 public:
  static constexpr std::chrono::milliseconds kQuietPeriod{1000};

  explicit HeapTrimmer(std::chrono::milliseconds quiet = kQuietPeriod) : quiet_(quiet) {}
  ~HeapTrimmer();
  HeapTrimmer(const HeapTrimmer&) = delete;
  HeapTrimmer& operator=(const HeapTrimmer&) = delete;

  // Trims once nothing has been scheduled for the quiet period; each call restarts the wait.
  void schedule();
  void shutdown();
  // How many trims have run (for tests).
  unsigned trims() const;

 private:
  void run();
  std::chrono::milliseconds quiet_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::chrono::steady_clock::time_point due_{};
  bool pending_ = false;
  bool stopping_ = false;
  unsigned trims_ = 0;
  std::thread thread_;
};

}  // namespace vellumly::common
