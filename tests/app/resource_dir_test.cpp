/*
 * Checks which folder resource_dir picks: the one in VELLUMLY_RESOURCE_DIR, or the folder of the
 * running executable when that variable is missing or empty. The variables come from a map instead
 * of the process environment, and the last checks follow the chosen folder into the import
 * settings.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "app/settings.hpp"
#include "convert/settings.hpp"

namespace vellumly::app {
namespace {

namespace fs = std::filesystem;

platform::EnvLookup env_of(std::map<std::string, std::string> vars) {
  // The map is captured by copy, so the lookup stays valid after env_of returns.
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ResourceFolder, IsTheSettingElseTheRunningProgramsFolder) {
  EXPECT_EQ(resource_dir(env_of({{"VELLUMLY_RESOURCE_DIR", "/opt/vellumly"}})), fs::path("/opt/vellumly"));
  const fs::path own = fs::read_symlink("/proc/self/exe").parent_path();
  EXPECT_EQ(resource_dir(env_of({})), own);
  EXPECT_EQ(resource_dir(env_of({{"VELLUMLY_RESOURCE_DIR", ""}})), own);
  // The import settings take it from there.
  const auto settings = settings_from_env(env_of({{"HOME", "/nowhere"}, {"VELLUMLY_RESOURCE_DIR", "/opt/v"}}));
  EXPECT_EQ(settings.get<convert::ConvertSettings>().resource_dir, fs::path("/opt/v"));
  EXPECT_EQ(settings.get<convert::ConvertSettings>().time_limit, std::chrono::seconds(180));
}

}  // namespace
}  // namespace vellumly::app
