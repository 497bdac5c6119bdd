// Values the program reads from its environment at start. The back end keeps no settings file
// of its own. Each subsystem owns the part it reads (its service addresses, outside programs,
// quiet periods), with the product's values as defaults; the application composes the parts at
// start, and tests set only the part they shorten.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <typeindex>
#include <unordered_map>

#include "platform/dirs.hpp"

namespace vellumly::core {

class Settings {
 public:
  // The application data folder (none when no home folder can be found).
  std::optional<std::filesystem::path> data_dir;
  // The user's home folder (the asset scope).
  std::optional<std::filesystem::path> home_dir;

  // The folders, read from the environment; every part at its defaults.
  static Settings from_env(const platform::EnvLookup& env = platform::process_env());

  // Sets a subsystem's part, replacing an earlier one of the same type.
  template <class Part>
  Settings& set(Part part) {
    parts_[std::type_index(typeid(Part))] = std::make_shared<const Part>(std::move(part));
    return *this;
  }

  // A subsystem's part; its defaults when none was set.
  template <class Part>
  const Part& get() const {
    auto it = parts_.find(std::type_index(typeid(Part)));
    if (it != parts_.end()) return *static_cast<const Part*>(it->second.get());
    static const Part defaults{};
    return defaults;
  }

 private:
  std::unordered_map<std::type_index, std::shared_ptr<const void>> parts_;
};

}  // namespace vellumly::core
