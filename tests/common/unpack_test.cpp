/*
 * Writes small tar.gz archives, unpacks them with unpack_archive into a temporary folder and looks
 * at what reached the disk. The fixture's unpack helper turns a refusal into its text, so a test
 * compares strings and then inspects the target folder and, where it matters, a sibling folder
 * holding a tripwire file. The tests vary the rules: verdicts by kind of entry, modes, size and
 * count limits, and a function that picks where entries go.
 */
#include "common/unpack.hpp"

#include <archive.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/tar_builder.hpp"
#include "support/temp_home.hpp"

namespace vellumly::common {
namespace {

namespace fs = std::filesystem;
using testing::TarEntry;

// Frees the handle on each way out of unpack, including the return from its catch block.
struct Reader {
  ::archive* a = archive_read_new();
  ~Reader() { archive_read_free(a); }
};

class Unpack : public ::testing::Test {
 protected:
  // Both folders share a parent, so ../../outside seen from dir/ in the target leads to the real
  // outside folder.
  fs::path target() const { return home_.root() / "target"; }
  fs::path outside() const { return home_.root() / "outside"; }

  void SetUp() override {
    fs::create_directories(target());
    testing::write_file(outside() / "precious.txt", "keep me");
  }

  // Unpacks an archive of `entries` under `rules`; the failure's text, or "" when it unpacked.
  std::string unpack(const std::vector<TarEntry>& entries, const UnpackRules& rules, const EntryPlace& place = nullptr) {
    const fs::path file = home_.root() / "a.tar.gz";
    testing::write_tar_gz(file, entries);
    Reader in;
    archive_read_support_filter_gzip(in.a);
    archive_read_support_format_tar(in.a);
    EXPECT_EQ(archive_read_open_filename(in.a, file.c_str(), 4096), ARCHIVE_OK);
    try {
      // Only UnpackError becomes text; another exception escapes and fails the test.
      unpack_archive(in.a, target(), rules, place);
    } catch (const UnpackError& e) {
      return e.what();
    }
    return "";
  }

  // symlink_status looks at the entry itself, so a link counts as present even when what it points
  // to does not exist.
  bool there(const std::string& rel) const { return fs::exists(fs::symlink_status(target() / rel)); }

  testing::TempHome home_;
};

// Goes first in the archive because the inside symlink and the hard link both refer to
// dir/plain.txt.
const TarEntry kPlain{TarEntry::File, "dir/plain.txt", "plain"};

TEST_F(Unpack, EachKindOfEntryFollowsItsRuleAndNothingEverLeavesTheFolder) {
  struct Case {
    std::string name;
    TarEntry entry;
    EntryKind kind;
    std::string lands;  // where it would land inside the folder when unpacked; "" never
  };
  const std::string abs = (outside() / "abs.txt").string();
  // Form counts as well as destination: dir/../inside.txt stays in the folder yet is DotDot, and a
  // hard link to a file outside is LinkOutside, not HardLink.
  const std::vector<Case> cases = {
      {"absolute path", {TarEntry::File, abs, "x"}, EntryKind::Absolute, ""},
      {"dot-dot", {TarEntry::File, "dir/../../outside/dotdot.txt", "x"}, EntryKind::DotDot, ""},
      {"dot-dot that stays inside", {TarEntry::File, "dir/../inside.txt", "x"}, EntryKind::DotDot, ""},
      {"link inside", {TarEntry::Symlink, "dir/link", "plain.txt"}, EntryKind::LinkInside, "dir/link"},
      {"link out by dot-dot", {TarEntry::Symlink, "dir/out", "../../outside"}, EntryKind::LinkOutside, ""},
      {"link out by absolute path", {TarEntry::Symlink, "dir/abs", outside().string()}, EntryKind::LinkOutside, ""},
      {"hard link inside", {TarEntry::Hardlink, "dir/hard", "dir/plain.txt"}, EntryKind::HardLink, "dir/hard"},
      {"hard link out", {TarEntry::Hardlink, "dir/hard-out", (outside() / "precious.txt").string()},
       EntryKind::LinkOutside, ""},
      {"fifo", {TarEntry::Fifo, "dir/fifo", ""}, EntryKind::Special, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (EntryVerdict verdict : {EntryVerdict::Skip, EntryVerdict::Fail, EntryVerdict::Unpack}) {
      // Emptied for each verdict, or files from the previous round would pass for new output.
      fs::remove_all(target());
      fs::create_directories(target());
      UnpackRules rules;
      rules.absolute = rules.dotdot = rules.link_inside = rules.link_outside = rules.hard_link = rules.special = verdict;
      // after.txt comes last, so its presence tells whether unpacking went on past the entry under
      // test or stopped there.
      const std::string error = unpack({kPlain, c.entry, {TarEntry::File, "after.txt", "after"}}, rules);
      // Expectations follow the verdict the rules report for this kind, which may differ from the
      // one just set.
      const EntryVerdict applied = rules.verdict(c.kind);
      if (applied == EntryVerdict::Fail) {
        EXPECT_EQ(error, "refused entry: " + c.entry.path) << static_cast<int>(verdict);
        EXPECT_FALSE(there("after.txt"));
      } else {
        EXPECT_EQ(error, "") << static_cast<int>(verdict);
        EXPECT_TRUE(there("after.txt"));
        if (!c.lands.empty()) {
          EXPECT_EQ(there(c.lands), applied == EntryVerdict::Unpack);
        }
      }
      // Whatever the rules say, nothing outside the folder is made or changed.
      EXPECT_EQ(testing::read_file(outside() / "precious.txt"), "keep me");
      EXPECT_FALSE(fs::exists(outside() / "abs.txt"));
      EXPECT_FALSE(fs::exists(outside() / "dotdot.txt"));
      EXPECT_FALSE(there("dir/fifo"));
    }
  }
}

mode_t current_umask() {
  // The mask can only be read by setting it, so it is cleared for a moment and put back. It
  // belongs to the whole process, so files created by another thread in between would ignore it.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

TEST_F(Unpack, ModesLoseSetIdBitsAndNothingIsWrittenThroughALink) {
  UnpackRules rules;
  rules.link_inside = EntryVerdict::Unpack;
  // 06755 is setuid and setgid on top of 0755 and must land as 0755. The directory's sticky bit,
  // 01000, goes too, which the 07000 mask checks together with the set-id bits.
  EXPECT_EQ(unpack({{TarEntry::File, "tool", "#!/bin/sh\n", 06755}, {TarEntry::Dir, "sub", "", 01777}}, rules), "");
  struct stat st {};
  ASSERT_EQ(::stat((target() / "tool").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((target() / "sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07000, 0u);

  // A link made by the archive (or left by an older unpack, leading out), then a file whose path
  // goes through it: the file lands in the folder itself, never where the link points.
  fs::remove_all(target());
  fs::create_directories(target());
  fs::create_directory_symlink(outside(), target() / "old");
  unpack({{TarEntry::Dir, "sub", ""},
          {TarEntry::Symlink, "via", "sub"},
          {TarEntry::File, "via/x.txt", "through"},
          {TarEntry::File, "old/precious.txt", "overwritten"}},
         rules);
  EXPECT_FALSE(fs::exists(target() / "sub" / "x.txt")) << "a file was written through a link";
  EXPECT_EQ(testing::read_file(outside() / "precious.txt"), "keep me") << "a file was written through a link";

  fs::remove_all(target());
  fs::create_directories(target());
  // Without kept modes a file gets 0755 if the archive marks it executable by its owner, otherwise
  // 0644, less the umask: under 022, 04700 becomes 0755 and 0600 becomes 0644.
  rules.keep_modes = false;
  EXPECT_EQ(unpack({{TarEntry::File, "run", "x", 04700}, {TarEntry::File, "data", "x", 0600}}, rules), "");
  ASSERT_EQ(::stat((target() / "run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u & ~current_umask());
  ASSERT_EQ(::stat((target() / "data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u & ~current_umask());
}

TEST_F(Unpack, SizesAndCountsAreBounded) {
  UnpackRules rules;
  // The limit is inclusive and covers the sum of the files: 5 + 5 = 10 passes, 5 + 6 = 11 is
  // refused.
  rules.max_total_bytes = 10;
  EXPECT_EQ(unpack({{TarEntry::File, "a", "12345"}, {TarEntry::File, "b", "12345"}}, rules), "");
  fs::remove_all(target());
  fs::create_directories(target());
  EXPECT_EQ(unpack({{TarEntry::File, "a", "12345"}, {TarEntry::File, "b", "123456"}}, rules),
            "the archive unpacks to more than 10 bytes");
  rules = {};
  rules.max_entries = 2;
  EXPECT_EQ(unpack({{TarEntry::File, "a", "1"}, {TarEntry::File, "b", "2"}, {TarEntry::File, "c", "3"}}, rules),
            "the archive holds more than 2 entries");
}

TEST_F(Unpack, APlaceFunctionRenamesOrPassesOverEntries) {
  UnpackRules rules;
  std::vector<std::string> seen;
  EXPECT_EQ(unpack({{TarEntry::Dir, "kit", ""}, {TarEntry::File, "kit/model.onnx", "m"}, {TarEntry::File, "kit/readme", "r"}},
                   rules,
                   [&](const fs::path& rel, bool folder) -> std::optional<fs::path> {
                     // rel arrives without a trailing slash, so the folder flag is what marks kit
                     // as a directory. A returned path is where the entry goes, relative to the
                     // target; nullopt leaves the entry out.
                     seen.push_back(rel.string() + (folder ? "/" : ""));
                     if (rel.filename() == "model.onnx") return fs::path("voice.onnx");
                     return std::nullopt;
                   }),
            "");
  EXPECT_EQ(seen, (std::vector<std::string>{"kit/", "kit/model.onnx", "kit/readme"}));
  EXPECT_EQ(testing::read_file(target() / "voice.onnx"), "m");
  // kit itself was passed over and its one kept file went to the top, so nothing created the
  // folder.
  EXPECT_FALSE(there("kit"));
  EXPECT_FALSE(there("readme"));
}

}  // namespace
}  // namespace vellumly::common
