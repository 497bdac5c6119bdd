/*
 * Implements the signal channel and the thread that drains it through coalesce. Signals carry no
 * data, so a counter under the mutex stands for the queue, and push and close wake the waiting
 * receiver. The detached thread shares ownership of the channel and runs until it is closed.
 */
#include "workspace/coalesce.hpp"

#include <cstdio>
#include <exception>
#include <thread>

#include "common/executors.hpp"

namespace vellumly::workspace {

Wait SignalChannel::next() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [this] { return pending_ > 0 || closed_; });
  // Checked before closed_, so signals queued before the close are still handed out one by one.
  if (pending_ > 0) {
    --pending_;
    return Wait::Item;
  }
  return Wait::Closed;
}

Wait SignalChannel::next_until(Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  cv_.wait_until(lock, deadline, [this] { return pending_ > 0 || closed_; });
  // Here closing comes first: a burst still open is dropped, even with signals queued.
  if (closed_) return Wait::Closed;
  if (pending_ > 0) {
    --pending_;
    return Wait::Item;
  }
  return Wait::Timeout;
}

void SignalChannel::push() {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    ++pending_;
  }
  cv_.notify_one();
}

void SignalChannel::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  cv_.notify_all();
}

std::pair<std::shared_ptr<SignalChannel>, std::shared_ptr<SignalChannel::Sender>> make_signal_channel() {
  auto ch = std::make_shared<SignalChannel>();
  return {ch, std::make_shared<SignalChannel::Sender>(ch)};
}

void start_coalescing_thread(std::shared_ptr<SignalChannel> channel, std::chrono::milliseconds quiet,
                             std::function<void()> emit, const char* thread_name, QuietObserver observe) {
  std::thread([channel = std::move(channel), quiet, emit = std::move(emit), thread_name, observe = std::move(observe)] {
    common::set_thread_name(thread_name);
    // A standard exception is reported below; one that escaped the thread's function would end the
    // program through std::terminate.
    try {
      coalesce(*channel, quiet, [&] {
        try {
          emit();
        } catch (...) {
          // An event that cannot be delivered is dropped; the watcher goes on.
        }
      }, observe);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s thread panicked: %s\n", thread_name, e.what());
    }
  }).detach();
}

}  // namespace vellumly::workspace
