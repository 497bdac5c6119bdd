/*
 * Checks which paths may be served to the page. Real files and links are laid out in a temporary
 * home, and the verdict depends on where a path leads once links and parent steps are resolved,
 * not on how it is spelled.
 */
#include "shell/asset_scope.hpp"

#include <gtest/gtest.h>

#include "support/temp_home.hpp"

namespace vellumly::shell {
namespace {

namespace fs = std::filesystem;

TEST(AssetScope, ServesOnlyPlainFilesBelowHome) {
  testing::TempHome t;
  const fs::path home = t.home();
  testing::write_file(home / "Notes" / "pic.png", "png");
  testing::write_file(home / "Notes2" / "x.png", "png");
  testing::write_file(home / ".ssh" / "id_ed25519", "secret");
  testing::write_file(home / "Notes" / ".hidden" / "a.png", "png");
  testing::write_file(t.root() / "outside.png", "png");
  testing::write_file(t.app_data() / "models" / "m.gguf", "gguf");
  // Neither link has a dot folder or a foreign root in its own path. The targets alone give the
  // reason to refuse them.
  fs::create_directory_symlink(home / ".ssh", home / "Notes" / "keys");
  fs::create_symlink(t.root() / "outside.png", home / "Notes" / "escape.png");
  fs::create_directories(home / "Folder");

  struct Case {
    fs::path path;
    AssetVerdict verdict;
  };
  // Missing is expected for an absent file in a permitted place. A folder is refused although it
  // exists, and a relative path is refused rather than looked up from the working directory.
  const std::vector<Case> cases = {
      {home / "Notes" / "pic.png", AssetVerdict::Allowed},
      {home / "Notes2" / "x.png", AssetVerdict::Allowed},
      {home / "Notes" / "missing.png", AssetVerdict::Missing},
      {home / ".ssh" / "id_ed25519", AssetVerdict::Refused},
      {home / "Notes" / ".hidden" / "a.png", AssetVerdict::Refused},
      {home / "Notes" / "keys" / "id_ed25519", AssetVerdict::Refused},  // a link into a dot folder
      {home / "Notes" / "escape.png", AssetVerdict::Refused},           // a link out of home
      {home / "Notes" / ".." / ".." / "outside.png", AssetVerdict::Refused},
      {t.root() / "outside.png", AssetVerdict::Refused},
      {t.app_data() / "models" / "m.gguf", AssetVerdict::Refused},
      {home / "Folder", AssetVerdict::Refused},
      {"Notes/pic.png", AssetVerdict::Refused},
      {"/etc/passwd", AssetVerdict::Refused},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_asset(c.path.string(), home, t.app_data()).verdict, c.verdict) << c.path;
  }
  // The explicit length keeps the zero byte and the "b" after it. A C string would end at "/a", so
  // the name checked and the name opened could differ.
  EXPECT_EQ(resolve_asset(std::string("/a\0b", 4), home, t.app_data()).verdict, AssetVerdict::Refused);
}

TEST(AssetScope, TheDataFolderIsRefusedEvenOutsideDotFolders) {
  testing::TempHome t;
  // The folder lies below home and has no leading dot, so the data folder rule is the one that can
  // refuse it.
  const fs::path data = t.home() / "VellumlyData";
  testing::write_file(data / "index.db", "db");
  EXPECT_EQ(resolve_asset((data / "index.db").string(), t.home(), data).verdict, AssetVerdict::Refused);
}

}  // namespace
}  // namespace vellumly::shell
