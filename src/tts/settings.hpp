// Read aloud's part of the settings.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "tts/constants.hpp"

namespace vellumly::tts {

struct TtsSettings {
  // The program's resource folder (the program's own folder, or VELLUMLY_RESOURCE_DIR); none
  // when it cannot be found.
  std::optional<std::filesystem::path> resource_dir;
  // A PEM file of authorities trusted besides the system's (VELLUMLY_CA_FILE).
  std::string ca_file;
  // The logical processors an export sizes its pool by; none: ask the system.
  std::optional<unsigned> processors;
  std::chrono::milliseconds download_idle_limit = kDownloadIdleLimit;
};

}  // namespace vellumly::tts
