// State behind a lock that remembers when a holder failed half-way.
//
// If the code holding the lock throws, the contents may be half-changed; the lock is then
// "poisoned" and every later taker is told so, with a message that names the lock
// ("tts engine cache poisoned"), instead of silently working on broken state.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace vellumly::common {

class Poisoned : public std::runtime_error {
 public:
  explicit Poisoned(const std::string& lock_name) : std::runtime_error(lock_name + " poisoned") {}
};

template <class T>
class Guarded {
 public:
  explicit Guarded(std::string name, T value = T{}) : name_(std::move(name)), value_(std::move(value)) {}

  const std::string& name() const { return name_; }

  bool poisoned() const {
    std::lock_guard lock(mutex_);
    return poisoned_;
  }

  // Runs fn(T&) under the lock. Throws Poisoned when an earlier holder failed; a failure of fn
  // poisons the lock and propagates.
  template <class Fn>
  auto with(Fn&& fn) -> decltype(fn(std::declval<T&>())) {
    std::lock_guard lock(mutex_);
    if (poisoned_) throw Poisoned(name_);
    try {
      return fn(value_);
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

  // Like `with`, but a poisoned lock gives std::nullopt-like "absent" answer through `on_poison`.
  template <class Fn, class OnPoison>
  auto with_or(Fn&& fn, OnPoison&& on_poison) -> decltype(fn(std::declval<T&>())) {
    std::lock_guard lock(mutex_);
    if (poisoned_) return on_poison();
    try {
      return fn(value_);
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

  // For tests and for recovery paths that rebuild the state.
  void poison() {
    std::lock_guard lock(mutex_);
    poisoned_ = true;
  }

 private:
  std::string name_;
  mutable std::mutex mutex_;
  bool poisoned_ = false;
  T value_;
};

}  // namespace vellumly::common
