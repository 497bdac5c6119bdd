// The application's own part of the settings, and the composition of every subsystem's part
// from the environment at start.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/settings.hpp"
#include "platform/dirs.hpp"

namespace vellumly::app {

struct AppSettings {
  // The program that opens web links in the user's browser (VELLUMLY_URL_OPENER).
  std::string url_opener = "xdg-open";
  // The feedback service's base address (VELLUMLY_FEEDBACK_URL); no default: an empty address
  // means reports cannot be sent.
  std::string feedback_url = {};
};

// The folder of the programs and data shipped with Vellumly: VELLUMLY_RESOURCE_DIR, else the
// folder of the running executable.
std::optional<std::filesystem::path> resource_dir(const platform::EnvLookup& env = platform::process_env());

// The settings of the whole program: the folders and every subsystem's part, each read from the
// environment where it has a variable, otherwise at its defaults. Variables that only tests may
// set are read only with `test_hooks` (--test-hooks).
core::Settings settings_from_env(const platform::EnvLookup& env = platform::process_env(), bool test_hooks = false);

}  // namespace vellumly::app
