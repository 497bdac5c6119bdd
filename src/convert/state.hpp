// The shared state of document import: the conversion in progress and the staged imports that
// wait to be saved or dropped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/guarded.hpp"
#include "platform/process_group.hpp"

namespace vellumly::convert {

// One staged import: the placeholder token of its image links, its staging folder and the names
// of the images in it.
struct ImportEntry {
  std::string token;
  std::filesystem::path staging_dir;
  std::vector<std::string> image_names;
};

struct ConvertFields {
  // The running converter; its pidfd lets a cancel end its process group without ever
  // signalling a pid that was already reaped.
  std::optional<std::uint32_t> pid;
  std::shared_ptr<const platform::PidFd> process;
  std::map<std::string, ImportEntry> imports;
  bool running = false;
  bool cancelled = false;
};

class ConvertState : public common::Guarded<ConvertFields> {
 public:
  ConvertState() : common::Guarded<ConvertFields>("ConvertState") {}
};

}  // namespace vellumly::convert
