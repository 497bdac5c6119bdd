// Values the program reads from its environment at start. The back end keeps no settings file
// of its own; every service address and outside program is a setting here, with the product's
// value as default, so tests and local runs can point it at our stand-ins.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/dirs.hpp"
#include "workspace/watch_constants.hpp"

namespace vellumly::app {

struct Settings {
  // The application data folder (none when no home folder can be found).
  std::optional<std::filesystem::path> data_dir;
  // The user's home folder (the asset scope).
  std::optional<std::filesystem::path> home_dir;
  // The program that opens web links in the user's browser (VELLUMLY_URL_OPENER).
  std::string url_opener = "xdg-open";
  // The feedback service's base address (VELLUMLY_FEEDBACK_URL); no default: an empty address
  // means reports cannot be sent.
  std::string feedback_url;

  // Quiet periods of the file watchers' events (tests shorten them).
  std::chrono::milliseconds workspace_quiet = workspace::kWorkspaceQuietPeriod;
  std::chrono::milliseconds sync_quiet = workspace::kSyncQuietPeriod;
  std::chrono::milliseconds buffer_quiet = workspace::kBufferQuietPeriod;

  static Settings from_env(const platform::EnvLookup& env = platform::process_env());
};

}  // namespace vellumly::app
