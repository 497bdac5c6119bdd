// Runs workspace commands through the real dispatcher against real files in a temporary folder.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "app/settings.hpp"
#include "core/app.hpp"
#include "app/commands.hpp"
#include "support/temp_home.hpp"
#include "support/commands.hpp"

namespace vellumly::workspace::testing {

namespace fs = std::filesystem;
using core::Json;
using core::Outcome;

// Members are built in declaration order and destroyed in reverse, so `home` must stay first:
// `dir` is derived from its root, and `app` is gone before the temporary home is.
class WorkspaceTest : public ::testing::Test {
 protected:
  vellumly::testing::TempHome home;
  core::App app{{"vellumly"}, app::settings_from_env()};
  fs::path dir = home.root() / "files";

  // `dir` is only a path until this runs. A fixture that overrides SetUp has to call this one, or
  // there is no folder to put links and saved files in.
  void SetUp() override { fs::create_directories(dir); }
  void TearDown() override { app.shutdown(); }

  Outcome run(const std::string& name, const Json& args) { return vellumly::testing::call_command(app, name, args); }
  Json ok(const std::string& name, const Json& args) { return vellumly::testing::expect_ok(app, name, args); }
  std::string err(const std::string& name, const Json& args) { return vellumly::testing::expect_error(app, name, args); }

  std::string p(const std::string& rel) const { return (dir / rel).string(); }
  void write(const std::string& rel, const std::string& text) { vellumly::testing::write_file(dir / rel, text); }
  std::string read(const std::string& rel) const { return vellumly::testing::read_file(dir / rel); }
  // The target is stored as given, so a relative one resolves from the link's own folder, not from
  // the working directory.
  void link(const std::string& target, const std::string& rel) { fs::create_symlink(target, dir / rel); }
};

}  // namespace vellumly::workspace::testing
