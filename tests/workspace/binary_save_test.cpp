/*
 * Checks saves that arrive as slices, mostly through the command layer and directly on BinarySaves
 * where a small limit or a chosen time is needed. A save begins with a path and hands back an id,
 * gathers its slices in a temporary file beside the target, and ends by finish, abort, failure or
 * expiry. After an ending the tests look at the disk: a finished save has replaced the target's
 * bytes, any other leaves the older file as it was, and its temporary file and its id are gone.
 */
#include "workspace/binary_save.hpp"

#include <sys/stat.h>

#include <fstream>

#include "common/file_ops.hpp"
#include "workspace/constants.hpp"
#include "workspace/workspace_fixture.hpp"

namespace vellumly::workspace::testing {
namespace {

class BinarySaveTest : public WorkspaceTest {
 protected:
  // Temporary files are told by a name that starts with ".tmp": rfind with position 0 can match
  // only at index 0. The search does not go into subfolders, so a target placed in one would
  // escape the checks that count leftovers.
  std::vector<fs::path> temp_files() {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().filename().string().rfind(".tmp", 0) == 0) out.push_back(e.path());
    }
    return out;
  }
  // The mask keeps the permission bits and drops the file type: a regular file's 0100640 becomes
  // 0640.
  static mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  std::string begin(const std::string& rel) { return ok("save_file_slices_begin", {{"path", p(rel)}}).get<std::string>(); }
  void append(const std::string& id, const std::string& b64) { ok("save_file_slices_append", {{"id", id}, {"b64", b64}}); }
};

// A process can learn its umask only by setting one, so the old value is put back at once. The
// mask belongs to the whole process, and a file created between the two calls would be made
// without it.
mode_t process_umask() {
  const mode_t old = ::umask(0);
  ::umask(old);
  return old;
}

TEST_F(BinarySaveTest, SlicesGatherPrivatelyAndReplaceTheTargetOnlyWhenFinished) {
  // What an ordinary newly created file would get: with a umask of 022 this is 0644.
  const mode_t new_file_mode = 0666 & ~process_umask();
  struct Case {
    const char* name;
    std::optional<mode_t> existing;  // none: no file yet
  };
  for (const Case& c : {Case{"new file", std::nullopt}, Case{"older export", 0640}}) {
    const std::string rel = std::string(c.name) + ".pdf";
    if (c.existing) {
      write(rel, "older bytes");
      // Set outright, so that the mode expected after the finish does not depend on the umask.
      fs::permissions(dir / rel, static_cast<fs::perms>(*c.existing));
    }
    const std::string id = begin(rel);
    append(id, "JVBERi0=");      // "%PDF-"
    append(id, "AP8KDQ==");      // 00 ff 0a 0d
    append(id, "");              // an empty slice is no fault
    auto temps = temp_files();
    ASSERT_EQ(temps.size(), 1u) << c.name;
    // The mode is 0600 in both cases, although the finished files end with other modes. The final
    // mode therefore has to be applied by the time finish returns.
    EXPECT_EQ(mode_of(temps[0]), 0600u) << c.name << ": a half-written export is private";
    EXPECT_EQ(fs::exists(dir / rel), c.existing.has_value()) << c.name;
    if (c.existing) EXPECT_EQ(read(rel), "older bytes") << c.name;

    ok("save_file_slices_finish", {{"id", id}});
    // The length is passed because the expected bytes hold a NUL; from the pointer alone the
    // string would end after "%PDF-". Five bytes from the first slice and four from the second
    // make 9.
    EXPECT_EQ(read(rel), std::string("%PDF-\x00\xff\n\r", 9)) << c.name;
    // An older file's 0640 carries over to its replacement, while a new file gets the umask
    // default.
    EXPECT_EQ(mode_of(dir / rel), c.existing.value_or(new_file_mode)) << c.name;
    EXPECT_TRUE(temp_files().empty()) << c.name;
    EXPECT_EQ(err("save_file_slices_finish", {{"id", id}}), kUnknownBinarySave) << c.name << ": finished once";
  }
}

TEST_F(BinarySaveTest, AGivenUpOrFailedSaveLeavesTheOlderFileAndNoTemporaryFile) {
  write("a.pdf", "older bytes");
  struct Case {
    const char* name;
    std::string b64;  // the slice that fails; empty: the page gives up instead
    std::string failure;
  };
  // In "QU*=" the star is byte 42 and stands at index 2, which is what the message reports.
  const std::vector<Case> cases = {
      {"given up", "", ""},
      {"not base64", "QU*=", "That file could not be encoded for saving: Invalid symbol 42, offset 2."},
  };
  for (const auto& c : cases) {
    const std::string id = begin("a.pdf");
    // A good slice goes first ("ABC"), so the temporary file already has content when the save
    // ends.
    append(id, "QUJD");
    if (c.b64.empty()) {
      ok("save_file_slices_abort", {{"id", id}});
    } else {
      // The failing append ends the save by itself: no abort comes before the check that the
      // temporary file is gone.
      EXPECT_EQ(err("save_file_slices_append", {{"id", id}, {"b64", c.b64}}), c.failure) << c.name;
    }
    EXPECT_TRUE(temp_files().empty()) << c.name;
    EXPECT_EQ(read("a.pdf"), "older bytes") << c.name;
    EXPECT_EQ(err("save_file_slices_append", {{"id", id}, {"b64", "QUJD"}}), kUnknownBinarySave) << c.name;
    // Abort accepts an id that is no longer known, where append reports an error, so a caller may
    // abort without knowing whether the save has already ended.
    ok("save_file_slices_abort", {{"id", id}});  // a second abort is harmless
  }
}

TEST_F(BinarySaveTest, AFailingWriteFlushOrRenameKeepsTheOlderFileAndEndsTheSave) {
  write("a.pdf", "older bytes");
  struct Case {
    common::FileOp op;
    const char* command;  // the step the fault hits
    std::string failure;
  };
  const std::vector<Case> cases = {
      {common::FileOp::Write, "save_file_slices_append", "Could not write the file: No space left on device (os error 28)"},
      {common::FileOp::Fsync, "save_file_slices_finish", "Could not write the file: No space left on device (os error 28)"},
      {common::FileOp::Rename, "save_file_slices_finish", "Could not finish the save: No space left on device (os error 28)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.op));
    const std::string id = begin("a.pdf");
    {
      // Armed after begin, so that opening the save cannot meet the fault, and its lifetime ends
      // with this block, before the checks below read files.
      common::file_faults::Scoped fault(c.op, 1, ENOSPC);
      if (std::string(c.command) == "save_file_slices_append") {
        EXPECT_EQ(err(c.command, {{"id", id}, {"b64", "QUJD"}}), c.failure);
      } else {
        // This append runs with the flush or rename fault armed and must still succeed, which
        // shows that both steps wait until finish.
        append(id, "QUJD");
        EXPECT_EQ(err(c.command, {{"id", id}}), c.failure);
      }
    }
    EXPECT_EQ(read("a.pdf"), "older bytes");
    EXPECT_TRUE(temp_files().empty());
    EXPECT_EQ(err("save_file_slices_finish", {{"id", id}}), kUnknownBinarySave);
  }
}

TEST_F(BinarySaveTest, ASlicePastTheLimitIsRefusedUndecodedAndEndsTheSave) {
  // With a limit of 6, "QUJDREVG" is eight characters without padding, so 6 bytes, and passes. The
  // next slice has twelve characters with two of padding, which makes 7 bytes.
  BinarySaves saves(6);
  const std::string id = saves.begin(p("a.pdf"));
  saves.append_base64(id, "QUJDREVG");  // exactly 6 bytes
  try {
    saves.append_base64(id, "QUJDREVGRw==");
    FAIL() << "a slice past the limit was taken";
  } catch (const core::CommandError& e) {
    EXPECT_EQ(std::string(e.what()), kBinarySliceTooLarge);
  }
  EXPECT_EQ(saves.open_count(), 0u);
  EXPECT_TRUE(temp_files().empty());
  EXPECT_FALSE(fs::exists(dir / "a.pdf"));
}

TEST_F(BinarySaveTest, RefusesBadTargetsBeforeMakingAnyFile) {
  fs::create_directories(dir / "folder.pdf");
  write("locked.pdf", "keep");
  fs::permissions(dir / "locked.pdf", fs::perms::owner_read);
  // The NUL is appended as a counted string, since one inside a plain literal would cut the path
  // short. A folder as target fails here already instead of at the final rename. The read-only
  // file needs a check of its own: replacing a file by rename asks for write permission on its
  // folder, not on the file.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {p("notes/../x.pdf"), std::string(kDotDotRefused)},
      {p("x.pdf") + std::string(1, '\0'), std::string(kInvalidPath)},
      {"/", std::string(kInvalidPath)},
      {p("folder.pdf"), "Could not prepare the save: Is a directory (os error 21)"},
      {p("missing/x.pdf"), "Could not prepare the save: No such file or directory (os error 2)"},
      {p("locked.pdf"), "Permission denied (os error 13)"},
  };
  for (const auto& [path, failure] : cases) {
    EXPECT_EQ(err("save_file_slices_begin", {{"path", path}}), failure) << path;
  }
  EXPECT_TRUE(temp_files().empty());
  EXPECT_FALSE(fs::exists(dir / "x.pdf"));
  EXPECT_EQ(read("locked.pdf"), "keep");
}

TEST_F(BinarySaveTest, AFinishedSaveThroughALinkWritesTheFileItNames) {
  write("real.pdf", "old");
  link((dir / "real.pdf").string(), "link.pdf");
  const std::string id = begin("link.pdf");
  append(id, "bmV3");
  ok("save_file_slices_finish", {{"id", id}});
  EXPECT_TRUE(fs::is_symlink(dir / "link.pdf"));
  EXPECT_EQ(read("real.pdf"), "new");
}

TEST_F(BinarySaveTest, OpenSavesAreBoundedAndAnAbandonedOneExpires) {
  BinarySaves saves;
  const auto t0 = BinarySaves::Clock::now();
  std::vector<std::string> ids;
  // Fills the table to its bound, all at t0, so nothing is idle yet when one more is tried at the
  // same instant.
  for (std::size_t i = 0; i < kMaxOpenBinarySaves; ++i) ids.push_back(saves.begin(p("f" + std::to_string(i)), t0));
  try {
    saves.begin(p("one-more"), t0);
    FAIL() << "a save past the bound was opened";
  } catch (const core::CommandError& e) {
    EXPECT_EQ(std::string(e.what()), kTooManyBinarySaves);
  }
  // All but the first are still in use; the first was left by a page that went away.
  const auto later = t0 + kBinarySaveIdle + std::chrono::seconds(1);
  // These saves were last used at t0 + kBinarySaveIdle - 1 s, so at "later" they have been idle
  // for 2 s. The first has been idle for kBinarySaveIdle + 1 s and is the one that expires.
  for (std::size_t i = 1; i < ids.size(); ++i) saves.append(ids[i], "x", later - std::chrono::seconds(2));
  saves.begin(p("one-more"), later);
  // One expired and one was opened, so the count is back at the bound. The temporary files agree,
  // which shows that expiry deletes the file along with the entry.
  EXPECT_EQ(saves.open_count(), kMaxOpenBinarySaves);
  EXPECT_EQ(temp_files().size(), kMaxOpenBinarySaves);
  EXPECT_THROW(saves.append(ids[0], "x", later), core::CommandError);
  {
    // The bound is kept per object, so this one can open a save while the other is full. Its
    // destructor has to remove the file, or the count below would be one higher.
    BinarySaves closing;
    closing.begin(p("at-exit"), t0);
  }
  EXPECT_EQ(temp_files().size(), kMaxOpenBinarySaves) << "the saves still open at exit are removed";
}

}  // namespace
}  // namespace vellumly::workspace::testing
