#include "common/heap_trim.hpp"

#include <malloc.h>

#include "common/executors.hpp"

namespace vellumly::common {

HeapTrimmer::~HeapTrimmer() { shutdown(); }

void HeapTrimmer::schedule() {
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  due_ = std::chrono::steady_clock::now() + quiet_;
  // A waiting trim wakes at its old time and sees the new one; only an idle thread needs waking.
  const bool wake = !pending_;
  pending_ = true;
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  if (wake) cv_.notify_one();
}

void HeapTrimmer::shutdown() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_one();
  if (thread_.joinable()) thread_.join();
}

unsigned HeapTrimmer::trims() const {
  std::lock_guard lock(mutex_);
  return trims_;
}

void HeapTrimmer::run() {
  set_thread_name("heap-trim");
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (!pending_) {
      cv_.wait(lock, [&] { return stopping_ || pending_; });
      continue;
    }
    if (cv_.wait_until(lock, due_, [&] { return stopping_; })) break;
    if (std::chrono::steady_clock::now() < due_) continue;  // rescheduled meanwhile
    pending_ = false;
    lock.unlock();
    malloc_trim(0);
    lock.lock();
    ++trims_;
  }
}

}  // namespace vellumly::common
