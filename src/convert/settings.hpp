// Document import's part of the settings.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

#include "convert/constants.hpp"

namespace vellumly::convert {

struct ConvertSettings {
  // The folder the converter and the PDF tools are shipped in (the program's own folder, or
  // VELLUMLY_RESOURCE_DIR); none when it cannot be found.
  std::optional<std::filesystem::path> resource_dir;
  // How long the converter may run.
  std::chrono::milliseconds time_limit = kConvertTimeLimit;
};

}  // namespace vellumly::convert
