// The shared state objects: one instance per type for the whole process, registered at start-up
// and fetched by commands by their type.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace vellumly::core {

class StateRegistry {
 public:
  // Registers obj as the one instance of T. A second registration of the same type is refused
  // (returns false) and leaves the first in place.
  template <class T>
  bool manage(std::string_view type_name, std::shared_ptr<T> obj) {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = by_type_.emplace(std::type_index(typeid(T)), std::static_pointer_cast<void>(obj));
    if (inserted) names_.emplace_back(type_name);
    return inserted;
  }

  template <class T>
  T* find() const {
    std::lock_guard lock(mutex_);
    auto it = by_type_.find(std::type_index(typeid(T)));
    return it == by_type_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

  // Type names in registration order.
  std::vector<std::string> names() const {
    std::lock_guard lock(mutex_);
    return names_;
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> by_type_;
  std::vector<std::string> names_;
};

}  // namespace vellumly::core
