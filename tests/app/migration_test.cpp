/*
 * Runs the legacy data folder migration in a temporary home and checks both the exact log text and
 * what is left on disk. The fixture tests lay out an old and a new folder under one data root,
 * call migrate() and compare. They cover a whole-folder move, adoption of single entries, silent
 * clean-up and a failure that is logged, not thrown. The path comparison that keeps one root from
 * being listed twice is tested apart, on plain strings.
 */
#include "app/migration.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <sstream>

#include "support/temp_home.hpp"

namespace vellumly::app {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

TEST(LegacyMigration, PathsWithTheSameComponentsAreOneRoot) {
  // Backslashes separate like slashes, and doubled or trailing separators add nothing, but a
  // leading slash counts: "home/a" and "/home/a" differ.
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"/home/a/.local/share", "/home/a/.local/share/", true},
      {"/home/a//.local/share", "/home/a/.local/share", true},
      {"/home/a\\.local\\share", "/home/a/.local/share", true},
      {"/home/a/.local/share", "/home/a/.local/shared", false},
      {"home/a", "/home/a", false},
  };
  for (const auto& [a, b, same] : cases) EXPECT_EQ(same_components(a, b), same) << a << " ~ " << b;
  std::vector<fs::path> roots;
  push_unique_root(roots, "/x/y");
  push_unique_root(roots, "/x//y/");
  push_unique_root(roots, "/x/z");
  EXPECT_EQ(roots, (std::vector<fs::path>{"/x/y", "/x/z"}));
}

class Migration : public ::testing::Test {
 protected:
  // Members are initialised in this order, and each path below is built from the ones above it, so
  // the order must stay.
  testing::TempHome home;
  fs::path root = home.data_home();
  fs::path old_dir = root / "com.quorinhaus.vellumly";
  fs::path new_dir = root / "com.tolemlabs.vellumly";

  std::string migrate() {
    std::ostringstream log;
    // The roaming and the local folder are the same here: one root, processed once.
    migrate_legacy_data_dirs({root, root, std::nullopt, root}, log);
    return log.str();
  }
};

TEST_F(Migration, NothingToDoWritesNothing) { EXPECT_EQ(migrate(), ""); }

TEST_F(Migration, MovesTheWholeFolderWhenTheNewOneIsMissing) {
  write_file(old_dir / "index.db", "x");
  EXPECT_EQ(migrate(), "migrated legacy dir " + old_dir.string() + " -> " + new_dir.string() + "\n");
  EXPECT_FALSE(fs::exists(old_dir));
  EXPECT_EQ(testing::read_file(new_dir / "index.db"), "x");
}

TEST_F(Migration, AdoptsOnlyMissingEntries) {
  write_file(old_dir / "a", "old a");
  write_file(old_dir / "b", "old b");
  write_file(new_dir / "b", "new b");
  // Only "a" is counted: "b" exists on both sides, so the new copy wins and is not overwritten.
  EXPECT_EQ(migrate(), "adopted 1 legacy entries from " + old_dir.string() + " into " + new_dir.string() + "\n");
  EXPECT_EQ(testing::read_file(new_dir / "a"), "old a");
  EXPECT_EQ(testing::read_file(new_dir / "b"), "new b");
  EXPECT_EQ(testing::read_file(old_dir / "b"), "old b");  // stays, and so does the folder
}

TEST_F(Migration, EverythingPresentMovesNothing) {
  write_file(old_dir / "a", "old");
  write_file(new_dir / "a", "new");
  EXPECT_EQ(migrate(), "");
  EXPECT_TRUE(fs::exists(old_dir / "a"));
}

TEST_F(Migration, AnEmptyLegacyFolderIsRemovedSilently) {
  fs::create_directories(old_dir);
  fs::create_directories(new_dir);
  // Unlike an adoption or a move, removing an empty folder leaves no line in the log.
  EXPECT_EQ(migrate(), "");
  EXPECT_FALSE(fs::exists(old_dir));
}

TEST_F(Migration, AFileInThePlaceOfTheNewFolderIsLeftAlone) {
  write_file(old_dir / "a", "old");
  write_file(new_dir, "not a folder");
  EXPECT_EQ(migrate(), "");
  EXPECT_TRUE(fs::exists(old_dir / "a"));
  EXPECT_TRUE(fs::is_regular_file(new_dir));
}

TEST_F(Migration, AnUnreadableLegacyFolderIsOneLineAndStartUpGoesOn) {
  if (::geteuid() == 0) GTEST_SKIP() << "root can list any folder";
  write_file(old_dir / "a", "x");
  fs::create_directories(new_dir);
  fs::permissions(old_dir, fs::perms::none);
  std::string log = migrate();
  // Access comes back right after the run, because deleting the folder's contents needs it to be
  // listable again.
  fs::permissions(old_dir, fs::perms::owner_all);
  EXPECT_EQ(log, "legacy dir migration failed for " + old_dir.string() + ": Permission denied (os error 13)\n");
}

}  // namespace
}  // namespace vellumly::app
