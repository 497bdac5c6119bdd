// Internal to the engine.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace vellumly::vault::detail {

// Work on a list of items done a few items ahead of the one thread that takes the results, in
// the list's order: the items' round trips and flushes overlap while everything the taker does
// with a result (journal records, placements) keeps its order. At most `window` items are under
// way or done and not yet taken, so the work never runs far ahead of a taker that stops.
template <typename Result>
class WorkAhead {
 public:
  using Job = std::function<Result(std::size_t)>;
  // For a result that was never taken, when the taker stopped early: undoes what it left behind.
  using Discard = std::function<void(std::size_t index, Result&)>;

  WorkAhead(std::size_t count, std::size_t window, Job job, Discard discard = {})
      : job_(std::move(job)), discard_(std::move(discard)), results_(count), window_(std::max<std::size_t>(window, 1)) {
    const std::size_t threads = std::min(window_, count);
    workers_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
  }
  ~WorkAhead() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    for (auto& w : workers_) w.join();
    if (!discard_) return;
    for (std::size_t i = taken_; i < results_.size(); ++i) {
      if (results_[i]) discard_(i, *results_[i]);
    }
  }
  WorkAhead(const WorkAhead&) = delete;
  WorkAhead& operator=(const WorkAhead&) = delete;

  // The result of item `index`, waiting for it; items are taken in order, each once.
  Result take(std::size_t index) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return results_[index].has_value(); });
    Result out = std::move(*results_[index]);
    results_[index].reset();
    taken_ = index + 1;
    lock.unlock();
    changed_.notify_all();
    return out;
  }

 private:
  void work() {
    for (;;) {
      std::size_t index = 0;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stopping_ || next_ >= results_.size() || next_ < taken_ + window_; });
        if (stopping_ || next_ >= results_.size()) return;
        index = next_++;
      }
      Result r = job_(index);
      {
        std::lock_guard lock(mutex_);
        results_[index] = std::move(r);
      }
      changed_.notify_all();
    }
  }

  Job job_;
  Discard discard_;
  std::vector<std::optional<Result>> results_;
  std::size_t window_;
  std::size_t next_ = 0;
  std::size_t taken_ = 0;
  bool stopping_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::thread> workers_;
};

}  // namespace vellumly::vault::detail
