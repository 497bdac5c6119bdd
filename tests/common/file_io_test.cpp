/*
 * Checks the whole-file reader against regular files, a /proc entry and paths that can't be read
 * as files. Each failing path goes through both forms of the call: one throws OsError with the
 * system's text, the other turns the same failure into an empty optional.
 */
#include "common/file_io.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/temp_home.hpp"

namespace vellumly::common {
namespace {

namespace fs = std::filesystem;

TEST(WholeFileRead, ReadsRegularFilesAndRefusesWhatWouldBlockOrIsNoFile) {
  testing::TempHome home;
  const fs::path dir = home.root();
  // The explicit length keeps the zero byte and what follows, where a plain literal would stop at
  // "a".
  testing::write_file(dir / "note.md", std::string("a\0b\n", 4));
  testing::write_file(dir / "empty.md", "");
  fs::create_directories(dir / "folder");
  // Opening a pipe for reading normally blocks until a writer appears, and here none ever does, so
  // a reader that waited would hang the test.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);

  EXPECT_EQ(read_whole_file((dir / "note.md").string()), std::string("a\0b\n", 4));
  EXPECT_EQ(read_whole_file((dir / "empty.md").string()), "");
  // /proc reports size 0 for files that have content.
  EXPECT_FALSE(read_whole_file("/proc/self/stat").empty());

  struct Case {
    std::string name;
    std::string failure;
  };
  const std::vector<Case> failures = {
      {"folder", "Is a directory (os error 21)"},
      {"pipe", "Invalid argument (os error 22)"},  // never waits for a writer
      {"missing.md", "No such file or directory (os error 2)"},
  };
  for (const auto& c : failures) {
    const std::string path = (dir / c.name).string();
    try {
      read_whole_file(path);
      ADD_FAILURE() << c.name << " was read";
    } catch (const OsError& e) {
      EXPECT_EQ(std::string(e.what()), c.failure) << c.name;
    }
    EXPECT_EQ(read_whole_file_if_readable(path), std::nullopt) << c.name;
  }
}

}  // namespace
}  // namespace vellumly::common
