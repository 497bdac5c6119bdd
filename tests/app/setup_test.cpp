#include "app/setup.hpp"

#include <gtest/gtest.h>

#include "app/settings.hpp"
#include "core/app.hpp"
#include "support/temp_home.hpp"

namespace vellumly::app {
namespace {

namespace fs = std::filesystem;

TEST(SetupStep, ClearsPopplerAndStagingWithoutFollowingLinks) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& data, const fs::path& outside)> make;
    bool poppler_left;
    bool outside_intact;
  };
  const std::vector<Case> cases = {
      {"folder", [](auto& d, auto&) { testing::write_file(d / "poppler" / "x" / "y.txt", "y"); }, false, true},
      {"file", [](auto& d, auto&) { testing::write_file(d / "poppler", "keep"); }, true, true},
      {"link to a folder", [](auto& d, auto& o) { fs::create_directories(d); fs::create_directory_symlink(o, d / "poppler"); }, false, true},
      {"missing", [](auto&, auto&) {}, false, true},
  };
  for (const auto& c : cases) {
    testing::TempHome home;
    const fs::path outside = home.root() / "outside";
    testing::write_file(outside / "precious.txt", "keep me");
    c.make(home.app_data(), outside);
    testing::write_file(home.app_data() / "vellum-import-staging" / "a" / "b.md", "staged");
    core::App app({"vellumly"}, settings_from_env());
    setup_application(app);
    std::error_code ec;
    EXPECT_EQ(fs::exists(fs::symlink_status(home.app_data() / "poppler", ec)), c.poppler_left) << c.name;
    EXPECT_EQ(testing::read_file(outside / "precious.txt"), "keep me") << c.name;
    EXPECT_FALSE(fs::exists(home.app_data() / "vellum-import-staging")) << c.name;
    EXPECT_TRUE(fs::is_directory(home.app_data() / "sync-state")) << c.name;
  }
}

TEST(SetupStep, StagingLinkIsRemovedNotFollowed) {
  testing::TempHome home;
  const fs::path outside = home.root() / "outside";
  testing::write_file(outside / "precious.txt", "keep me");
  fs::create_directories(home.app_data());
  fs::create_directory_symlink(outside, home.app_data() / "vellum-import-staging");
  core::App app({"vellumly"}, settings_from_env());
  setup_application(app);
  EXPECT_FALSE(fs::exists(fs::symlink_status(home.app_data() / "vellum-import-staging")));
  EXPECT_EQ(testing::read_file(outside / "precious.txt"), "keep me");
}

}  // namespace
}  // namespace vellumly::app
