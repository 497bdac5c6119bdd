// Records the events a back end emits, for tests that look at progress.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/app.hpp"

namespace vellumly::testing {

class EventRecorder : public core::EventSink {
 public:
  void emit(std::string_view event, const core::Json& payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), payload);
  }
  // The payloads of one event, in order.
  std::vector<core::Json> of(const std::string& event) const {
    std::lock_guard lock(mutex_);
    std::vector<core::Json> out;
    for (const auto& [name, payload] : events_) {
      if (name == event) out.push_back(payload);
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, core::Json>> events_;
};

}  // namespace vellumly::testing
