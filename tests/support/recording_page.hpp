// A page that records what a command sends on its channels, and can go away mid-stream.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "core/command.hpp"

namespace vellumly::testing {

class RecordingPage : public core::PageLink {
 public:
  bool channel_message(std::uint64_t, std::uint64_t, const core::Json& message) override {
    if (gone_after_ >= 0 && static_cast<long>(count()) >= gone_after_) return false;
    std::lock_guard lock(mutex_);
    messages_.push_back(message);
    return true;
  }
  void channel_end(std::uint64_t, std::uint64_t) override {}
  std::size_t channel_messages(std::uint64_t id, std::uint64_t first, const std::vector<core::Json>& messages) override {
    {
      std::lock_guard lock(mutex_);
      groups_.push_back(messages.size());
    }
    return PageLink::channel_messages(id, first, messages);
  }

  // Every send after the first n fails, as when the page has closed.
  void go_away_after(long n) { gone_after_ = n; }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return messages_.size();
  }
  std::vector<core::Json> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  // The size of every group of messages sent together.
  std::vector<std::size_t> groups() const {
    std::lock_guard lock(mutex_);
    return groups_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<core::Json> messages_;
  std::vector<std::size_t> groups_;
  std::atomic<long> gone_after_{-1};
};

}  // namespace vellumly::testing
