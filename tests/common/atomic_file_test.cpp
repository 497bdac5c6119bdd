/*
 * Checks whole-file writes that replace their target in one step, using real files under a
 * throwaway home folder. One test fixes the process umask and compares the resulting permission
 * bits, one forces failures and reads the stage carried by the exception, one writes through
 * symbolic links, and one samples the temporary names. The checks look at what is on disk
 * afterwards, so they hold for callers whatever the steps inside the write are.
 */
#include "common/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/temp_home.hpp"

namespace vellumly::common {
namespace {

namespace fs = std::filesystem;

// The mask drops the file type bits, so a regular file's 0100644 compares as plain 0644.
mode_t mode_of(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(AtomicFile, NewFilesFollowTheUmaskSecretsArePrivateAndOldModesStay) {
  testing::TempHome home;
  // The umask belongs to the whole process, so it is pinned here and put back before the checks.
  // With 022 a new file asked for as 0666 ends up as 0644.
  const mode_t old_umask = ::umask(022);
  write_file_atomic(home.root() / "plain.json", "{}");
  write_file_atomic(home.root() / "secret.bin", "k", {.secret = true});
  testing::write_file(home.root() / "shared.md", "old");
  ::chmod((home.root() / "shared.md").c_str(), 0664);
  // A fresh file could not get 0664 under umask 022, so seeing it afterwards proves that the old
  // mode was carried over.
  write_file_atomic(home.root() / "shared.md", "new");
  // A secret stays private even when an older copy was readable by others.
  write_file_atomic(home.root() / "shared-secret", "x");
  write_file_atomic(home.root() / "shared-secret", "y", {.secret = true});
  ::umask(old_umask);

  EXPECT_EQ(mode_of(home.root() / "plain.json"), 0644u);
  EXPECT_EQ(mode_of(home.root() / "secret.bin"), 0600u);
  EXPECT_EQ(mode_of(home.root() / "shared.md"), 0664u);
  EXPECT_EQ(mode_of(home.root() / "shared-secret"), 0600u);
  EXPECT_EQ(testing::read_file(home.root() / "shared.md"), "new");
  EXPECT_EQ(testing::read_file(home.root() / "shared-secret"), "y");
}

TEST(AtomicFile, FailuresNameTheirStageAndLeaveNothingBehind) {
  testing::TempHome home;
  try {
    write_file_atomic(home.root() / "missing" / "x", "data");
    FAIL() << "wrote into a missing folder";
  } catch (const AtomicWriteError& e) {
    EXPECT_EQ(e.stage(), AtomicStage::Prepare);
    EXPECT_STREQ(e.what(), "No such file or directory (os error 2)");
  }
  // The parent of this target exists, so the call gets past Prepare and fails only at Finish, the
  // point where a temporary file could be left over.
  fs::create_directories(home.root() / "dir" / "inside");
  try {
    write_file_atomic(home.root() / "dir", "data");
    FAIL() << "replaced a folder";
  } catch (const AtomicWriteError& e) {
    EXPECT_EQ(e.stage(), AtomicStage::Finish);
  }
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(home.root())) ++entries;
  EXPECT_EQ(entries, 3u);  // home, run, dir and no temporary file
}

TEST(AtomicFile, ALinkAtTheTargetIsFollowedUnlessTheCallerSaysNot) {
  testing::TempHome home;
  const fs::path outside = home.root() / "outside.md";
  struct Case {
    std::string name;
    bool follow_link;
    std::string outside_after;  // what the file the link names holds afterwards
  };
  const std::vector<Case> cases = {{"followed", true, "new"}, {"replaced", false, "old"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset for each case, because the followed link leaves "new" in the outside file.
    testing::write_file(outside, "old");
    const fs::path link = home.root() / ("link-" + c.name);
    fs::create_symlink(outside, link);
    write_file_atomic(link, "new", {.follow_link = c.follow_link});
    EXPECT_EQ(testing::read_file(outside), c.outside_after);
    // When the link is not followed, the link itself gives way to a regular file holding "new".
    EXPECT_EQ(fs::is_symlink(link), c.follow_link);
    EXPECT_EQ(testing::read_file(link), "new");
  }
}

TEST(AtomicFile, TemporaryNamesAreHiddenAndRandom) {
  std::set<std::string> names;
  for (int i = 0; i < 200; ++i) {
    auto name = atomic_temp_name(kAtomicTempPrefix);
    // Four characters of ".tmp" and six random ones make ten.
    ASSERT_EQ(name.size(), 10u);
    ASSERT_EQ(name.rfind(".tmp", 0), 0u);
    for (char c : name.substr(4)) ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << name;
    names.insert(name);
  }
  // The set drops duplicates, so up to four repeats in 200 draws are tolerated.
  EXPECT_GT(names.size(), 195u);
}

}  // namespace
}  // namespace vellumly::common
