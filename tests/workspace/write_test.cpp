/*
 * Checks the commands that save and copy files by running them on real files and comparing bytes,
 * modes, exact error texts and leftover temporary files. Most cases go through the dispatcher by
 * way of the fixture; failures of single file operations are injected with scoped faults. The
 * strict Base64 decoder is called directly. The crash test instead forks children that save in a
 * loop, kills them at varying moments and reads the note back, so its savers and the two versions
 * they write must agree byte for byte.
 */
#include "workspace/write.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <thread>

#include "common/atomic_file.hpp"
#include "common/file_ops.hpp"
#include "workspace/constants.hpp"
#include "workspace/workspace_fixture.hpp"

namespace vellumly::workspace::testing {
namespace {

const std::string kConflictText = "CONFLICT_ON_DISK: the file changed on disk since you last loaded it.";

class SaveTest : public WorkspaceTest {
 protected:
  // Names starting with ".tmp" directly inside `rel`; subfolders are not searched, so a check has
  // to name the folder the save writes in. The folder must exist, since directory_iterator throws
  // otherwise.
  std::vector<std::string> temp_files(const std::string& rel = "") {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir / rel)) {
      if (e.path().filename().string().rfind(".tmp", 0) == 0) out.push_back(e.path().filename().string());
    }
    return out;
  }
};

// `expected` is compared as raw bytes: no line-ending, byte-order-mark or Unicode normalisation
// may make two texts equal. A refused save must leave the disk as it was, including a file that
// did not exist.
TEST_F(SaveTest, ExpectedTextMustMatchTheFileByteForByte) {
  struct Case {
    const char* name;
    std::optional<std::string> on_disk;  // none: no file
    // None leaves the argument out, so nothing is compared. That differs from an empty string,
    // which asks for an existing, empty file and conflicts when there is none.
    std::optional<std::string> expected;
    std::string failure;  // empty: saved
  };
  const std::vector<Case> cases = {
      {"same text", "a\nb\n", "a\nb\n", ""},
      {"line endings differ", "a\r\nb\r\n", "a\nb\n", kConflictText},
      {"byte-order mark on disk", "\xef\xbb\xbf# t", "# t", kConflictText},
      {"byte-order mark expected", "# t", "\xef\xbb\xbf# t", kConflictText},
      {"empty expected, empty file", "", "", ""},
      {"empty expected, text on disk", "x", "", kConflictText},
      {"empty expected, no file", std::nullopt, "", kConflictText},
      {"expected, no file", std::nullopt, "old", kConflictText},
      {"no expected, no file", std::nullopt, std::nullopt, ""},
      {"no expected, other text", "theirs", std::nullopt, ""},
      {"precomposed against decomposed", "caf\xc3\xa9", "cafe\xcc\x81", kConflictText},
      {"not UTF-8 on disk", "caf\xe9", "caf",
       "Could not verify the file before saving: stream did not contain valid UTF-8"},
  };
  int i = 0;
  for (const auto& c : cases) {
    // Each case gets a file of its own, so a "no file" case cannot find what an earlier case
    // saved.
    const std::string rel = "note" + std::to_string(i++) + ".md";
    if (c.on_disk) write(rel, *c.on_disk);
    Json args = {{"path", p(rel)}, {"content", "new"}};
    if (c.expected) args["expected"] = *c.expected;
    auto o = run("save_file_atomic", args);
    if (c.failure.empty()) {
      EXPECT_EQ(o.kind, Outcome::Kind::Ok) << c.name << ": " << o.value.dump();
      EXPECT_EQ(o.value, Json(nullptr)) << c.name;
      EXPECT_EQ(read(rel), "new") << c.name;
    } else {
      EXPECT_EQ(o.value, Json(c.failure)) << c.name;
      // A refusal must neither create a missing file nor remove an existing one.
      EXPECT_EQ(fs::exists(dir / rel), c.on_disk.has_value()) << c.name;
      if (c.on_disk) {
        EXPECT_EQ(read(rel), *c.on_disk) << c.name;
      }
    }
  }
  EXPECT_TRUE(temp_files().empty());
}

TEST_F(SaveTest, WritesTextExactlyAndCreatesParentsOnlyWhenAsked) {
  // A carriage return, a byte-order mark in the middle and a four-byte character: each would
  // change if the save normalised or re-encoded the text.
  const std::string text = "line\r\n\xef\xbb\xbfmid\n\xf0\x9f\x93\x9d";
  EXPECT_EQ(err("save_file_atomic", {{"path", p("a/b/c.md")}, {"content", text}})
                .rfind("Could not prepare the save: No such file or directory (os error 2)", 0),
            0u);
  EXPECT_FALSE(fs::exists(dir / "a"));
  // A null `expected` counts as not given. Were it read as an empty string, this save would be a
  // conflict, because the note does not exist yet.
  EXPECT_EQ(ok("save_file_atomic",
               {{"path", p("a/b/c.md")}, {"content", text}, {"createParents", true}, {"expected", nullptr}}),
            Json(nullptr));
  EXPECT_EQ(read("a/b/c.md"), text);
  EXPECT_EQ(ok("save_file_atomic", {{"path", p("a/b/c.md")}, {"content", ""}, {"createParents", nullptr}}),
            Json(nullptr));
  EXPECT_EQ(read("a/b/c.md"), "");
  // A regular file where a folder is needed: `createParents` cannot help, and the system's own
  // error comes through.
  write("blocker", "file");
  EXPECT_EQ(err("save_file_atomic", {{"path", p("blocker/x.md")}, {"content", "x"}, {"createParents", true}}),
            "Could not prepare the save: Not a directory (os error 20)");
  EXPECT_EQ(err("save_file_atomic", {{"path", ""}, {"content", "x"}}), kInvalidPath);
  EXPECT_EQ(err("save_file_atomic", {{"path", "/"}, {"content", "x"}}), kInvalidPath);
}

TEST_F(SaveTest, ASavedNoteKeepsItsModeAndItsLink) {
  write("private.md", "old");
  // An explicit chmod makes the starting mode independent of the umask. The save renames a new
  // file over the note, so the mode survives only if it is carried over to that file.
  ASSERT_EQ(::chmod(p("private.md").c_str(), 0640), 0);
  ok("save_file_atomic", {{"path", p("private.md")}, {"content", "new"}, {"expected", "old"}});
  struct stat st;
  ASSERT_EQ(::stat(p("private.md").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  write("real/target.md", "old");
  link("real/target.md", "alias.md");
  ok("save_file_atomic", {{"path", p("alias.md")}, {"content", "through link"}, {"expected", "old"}});
  // A rename onto the link's own path would replace the link with a regular file and leave the
  // target old, so the save has to resolve the link first.
  EXPECT_TRUE(fs::is_symlink(dir / "alias.md"));
  EXPECT_EQ(read("real/target.md"), "through link");
  // Looked for beside the target, because a rename has to stay within one file system.
  EXPECT_TRUE(temp_files("real").empty());
}

// A rename needs write permission on the folder, not on the file it replaces. The atomic save must
// therefore check the note itself, or it would overwrite a read-only one that the plain save
// refuses.
TEST_F(SaveTest, ReadOnlyAndImmutableNotesAreRefusedByBothSaves) {
  const std::string denied = "Permission denied (os error 13)";
  const std::string not_permitted = "Operation not permitted (os error 1)";
  write("real/locked.md", "locked");
  ASSERT_EQ(::chmod(p("real/locked.md").c_str(), 0444), 0);
  link("real/locked.md", "alias.md");
  for (const char* rel : {"real/locked.md", "alias.md"}) {
    SCOPED_TRACE(rel);
    EXPECT_EQ(err("save_file", {{"path", p(rel)}, {"content", "x"}}), denied);
    EXPECT_EQ(err("save_file_atomic", {{"path", p(rel)}, {"content", "x"}}), denied);
    // A matching `expected` does not get round the refusal.
    EXPECT_EQ(err("save_file_atomic", {{"path", p(rel)}, {"content", "x"}, {"expected", "locked"}}), denied);
  }
  EXPECT_EQ(read("real/locked.md"), "locked");
  EXPECT_TRUE(temp_files("real").empty());
  // Group and others' bits are theirs to set: a note only its owner may write is saved.
  write("own.md", "old");
  ASSERT_EQ(::chmod(p("own.md").c_str(), 0600), 0);
  ok("save_file_atomic", {{"path", p("own.md")}, {"content", "new"}});
  EXPECT_EQ(read("own.md"), "new");

  write("frozen.md", "frozen");
  // Kept open until the end of the test: the same descriptor sets the immutable flag and later
  // puts the old flags back. Reading is enough for these calls, and the file could not be opened
  // for writing while it is immutable.
  int fd = ::open(p("frozen.md").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  unsigned flags = 0;
  bool frozen = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  unsigned with_immutable = flags | FS_IMMUTABLE_FL;
  frozen = frozen && ::ioctl(fd, FS_IOC_SETFLAGS, &with_immutable) == 0;
  if (frozen) {
    // These are EXPECTs because an ASSERT would return before the flags are restored, and an
    // immutable file cannot be deleted along with the temporary home.
    EXPECT_EQ(err("save_file", {{"path", p("frozen.md")}, {"content", "x"}}), not_permitted);
    EXPECT_EQ(err("save_file_atomic", {{"path", p("frozen.md")}, {"content", "x"}}), not_permitted);
    EXPECT_EQ(read("frozen.md"), "frozen");
    EXPECT_TRUE(temp_files().empty());
    ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
  }
  ::close(fd);
  // Skipping comes last, so the permission checks above have run even where the attribute cannot
  // be set.
  if (!frozen) GTEST_SKIP() << "this file system or user cannot set the immutable attribute";
}

// Each step of the save fails in turn. Whatever the step, the old bytes stay and the temporary
// file goes; the message tells preparing, writing and finishing apart.
TEST_F(SaveTest, AFailedOpenWriteFsyncOrRenameLeavesTheOldNoteAndNoTemporaryFile) {
  struct Case {
    common::FileOp op;
    int err;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {common::FileOp::Open, ENOSPC, "Could not prepare the save: No space left on device (os error 28)"},
      {common::FileOp::Write, EIO, "Could not write the file: Input/output error (os error 5)"},
      {common::FileOp::Fsync, EIO, "Could not write the file: Input/output error (os error 5)"},
      {common::FileOp::Rename, EXDEV, "Could not finish the save: Invalid cross-device link (os error 18)"},
  };
  const std::string before = "original bytes\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.op));
    write("n.md", before);
    {
      // The fault hits the first call of that operation and ends with this block, before the note
      // is read back. With Open, the expected message is about preparing, not verifying, so the
      // read that compares `expected` is not the open being counted.
      common::file_faults::Scoped fault(c.op, 1, c.err);
      EXPECT_EQ(err("save_file_atomic", {{"path", p("n.md")}, {"content", "replacement"}, {"expected", before}}),
                c.failure);
    }
    EXPECT_EQ(read("n.md"), before);
    EXPECT_TRUE(temp_files().empty());
  }
  // A fault armed for a later call than the save makes leaves the save alone.
  common::file_faults::Scoped later(common::FileOp::Rename, 2, EIO);
  ok("save_file_atomic", {{"path", p("n.md")}, {"content", "replacement"}});
  EXPECT_EQ(read("n.md"), "replacement");
}

TEST_F(SaveTest, ACopyThatFailsPartWayLeavesNothingBehind) {
  write("src/a.md", "first");
  write("src/b.md", "second");
  // The folder copy opens a.md, its temporary file, b.md, then b's temporary file: the fourth
  // open fails, after one note was copied. The copy's folder goes with what it held.
  {
    common::file_faults::Scoped fault(common::FileOp::Open, 4, ENOSPC);
    EXPECT_EQ(err("copy_path", {{"from", p("src")}, {"to", p("dst")}}), "No space left on device (os error 28)");
  }
  EXPECT_FALSE(fs::exists(dir / "dst"));
  // The failed folder copy left no `dst`, and temp_files("dst") below needs the folder to exist.
  fs::create_directories(dir / "dst");
  // Only one file is copied now, so the first call of each operation belongs to that copy.
  for (common::FileOp op : {common::FileOp::Write, common::FileOp::Fsync, common::FileOp::Rename}) {
    SCOPED_TRACE(static_cast<int>(op));
    common::file_faults::Scoped fault(op, 1, EIO);
    EXPECT_EQ(err("copy_path", {{"from", p("src/a.md")}, {"to", p("dst/a.md")}}), "Input/output error (os error 5)");
    EXPECT_FALSE(fs::exists(dir / "dst/a.md"));
    EXPECT_TRUE(temp_files("dst").empty());
  }
  EXPECT_EQ(read("src/a.md"), "first");
}

// The path is only found to be a folder at the final rename, when the temporary file is already
// written; this covers the clean-up after that late failure.
TEST_F(SaveTest, ARenameOntoAFolderLeavesItAndNoTemporaryFile) {
  write("taken.md/inside.md", "x");
  EXPECT_EQ(err("save_file_atomic", {{"path", p("taken.md")}, {"content", "y"}}),
            "Could not finish the save: Is a directory (os error 21)");
  EXPECT_EQ(read("taken.md/inside.md"), "x");
  EXPECT_TRUE(temp_files().empty());
}

TEST_F(SaveTest, EveryWriterRefusesBadPathsBeforeTouchingTheDisk) {
  // All four payloads stand for the single letter x: 120 is its byte value and "eA==" its Base64.
  // The last check can therefore be the same for each writer.
  const std::vector<std::pair<std::string, Json>> writers = {
      {"save_file", {{"content", "x"}}},
      {"save_file_binary", {{"content", {120}}}},
      {"save_file_binary_b64", {{"b64", "eA=="}}},
      {"save_file_atomic", {{"content", "x"}, {"createParents", true}}},
  };
  // Taken by value, so that each round can set `path` in its own copy of the arguments.
  for (auto [name, args] : writers) {
    args["path"] = p("notes/../x.md");
    EXPECT_EQ(err(name, args), kDotDotRefused) << name;
    // System calls end a path at the first zero byte, so without the refusal this would quietly
    // write x.md.
    args["path"] = p("x.md") + std::string(1, '\0');
    EXPECT_EQ(err(name, args), kInvalidPath) << name;
    EXPECT_FALSE(fs::exists(dir / "x.md")) << name;
    EXPECT_FALSE(fs::exists(dir / "notes")) << name;
    // Two dots inside a name are not a parent step, so this must be saved.
    args["path"] = p("a..b.md");
    EXPECT_EQ(ok(name, args), Json(nullptr)) << name;
    EXPECT_EQ(read("a..b.md"), "x") << name;
  }
}

TEST_F(SaveTest, PlainWritesReplaceTheFileKeepItsModeAndNeverCreateFolders) {
  write("a.txt", "a long old text");
  ::chmod(p("a.txt").c_str(), 0604);
  ok("save_file", {{"path", p("a.txt")}, {"content", "new"}});
  EXPECT_EQ(read("a.txt"), "new");
  struct stat st;
  ASSERT_EQ(::stat(p("a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  EXPECT_TRUE(temp_files().empty());
  EXPECT_EQ(err("save_file", {{"path", p("none/a.txt")}, {"content", "x"}}), "No such file or directory (os error 2)");
  ok("save_file_binary", {{"path", p("b.bin")}, {"content", {0, 255, 10}}});
  // The length is given because the text starts with a zero byte, where a plain literal would end.
  EXPECT_EQ(read("b.bin"), std::string("\x00\xff\n", 3));
  // Above the byte range, negative, fractional and a string: none may be rounded, wrapped or
  // converted into a byte. Only the start of the message is compared.
  for (const Json& bad : {Json{256}, Json{-1}, Json{1.5}, Json{"1"}}) {
    auto e = err("save_file_binary", {{"path", p("c.bin")}, {"content", bad}});
    EXPECT_EQ(e.rfind("invalid args `content` for command `save_file_binary`: ", 0), 0u) << e;
  }
  EXPECT_FALSE(fs::exists(dir / "c.bin"));
}

// Each byte string has one accepted spelling. For "QR==", Q is 010000 and R is 010001: the first
// eight bits give A, and the remaining 0001 must be zero, so only "QQ==" is accepted for A.
TEST(Base64, DecodesOnlyCanonicalStandardBase64) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;  // none: refused
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"QQ==", "A"},
      {"QUI=", "AB"},
      {"QUJD", "ABC"},
      {"+/+/", "\xfb\xff\xbf"},
      {"QQ", std::nullopt},  // padding missing
      {"QQ=", std::nullopt},
      {"Q", std::nullopt},
      {"QR==", std::nullopt},  // trailing bits set
      {"QUJ=", std::nullopt},
      {"QQ==QQ==", std::nullopt},  // padding in the middle
      {"Q===", std::nullopt},
      {"QU I=", std::nullopt},
      {"QUI=\n", std::nullopt},
      {"-_8=", std::nullopt},  // URL-safe alphabet
  };
  for (const auto& c : cases) {
    try {
      auto out = decode_base64_strict(c.text);
      ASSERT_TRUE(c.bytes) << c.text;
      EXPECT_EQ(std::string(out.begin(), out.end()), *c.bytes) << c.text;
    } catch (const std::invalid_argument& e) {
      // Reached when the decoder refuses, which is right only for a case without bytes. Any other
      // exception type is not caught here and fails the test.
      EXPECT_FALSE(c.bytes) << c.text << ": " << e.what();
    }
  }
}

TEST_F(SaveTest, Base64SaveNamesTheFault) {
  EXPECT_EQ(err("save_file_binary_b64", {{"path", p("x")}, {"b64", "QQ"}}),
            "That file could not be encoded for saving: Invalid padding.");
  // The symbol is given as its byte value and the offset counts from zero: `*` is 42 at offset 2,
  // and in the next case `R` is 82 at offset 1.
  EXPECT_EQ(err("save_file_binary_b64", {{"path", p("x")}, {"b64", "QU*="}}),
            "That file could not be encoded for saving: Invalid symbol 42, offset 2.");
  EXPECT_EQ(err("save_file_binary_b64", {{"path", p("x")}, {"b64", "QR=="}}),
            "That file could not be encoded for saving: Invalid last symbol 82, offset 1.");
  // Decoding has to fail before the file is opened, or an empty file would be left.
  EXPECT_FALSE(fs::exists(dir / "x"));
  ok("save_file_binary_b64", {{"path", p("x")}, {"b64", "QQ=="}});
  EXPECT_EQ(read("x"), "A");
}

// The crash test forks a child that saves two alternating versions of a note until it is killed;
// it says so on a pipe after its first and its second save. The time between the two is how long
// one save takes on this machine now, and the kill lands within two such saves: the kills then
// fall at different points of the loop however loaded the machine is.
constexpr int kCrashKills = 100;
constexpr int kCrashSavesBeforeKill = 2;

// How the crash test's child saves: the writer itself, and each command the page saves through.
using Saver = void (*)(const fs::path& note, const std::string& text);

// Calls the command's function directly, without the dispatcher. The static app is built on the
// first save and reused by the later ones. Only forked children come here, so the parent never
// builds it and each child starts without one.
void save_as_command(const char* command, const fs::path& note, Json args) {
  // The child builds its own program state: the parent's threads did not come along.
  static core::App app{{"vellumly"}, app::settings_from_env()};
  args["path"] = note.string();
  core::Call call(command, json::parse(args.dump()), app);
  // Anything but "save_file" goes to the Base64 save, so another command in kSavers needs its own
  // branch here.
  if (std::string_view(command) == "save_file") {
    save_file(call);
  } else {
    save_file_binary_b64(call);
  }
}

const std::vector<std::pair<std::string, Saver>> kSavers = {
    {"write_file_atomic", [](const fs::path& note, const std::string& text) { common::write_file_atomic(note, text); }},
    {"save_file",
     [](const fs::path& note, const std::string& text) { save_as_command("save_file", note, {{"content", text}}); }},
    {"save_file_binary_b64",
     [](const fs::path& note, const std::string& text) {
       // Each version is one repeated letter: its Base64 is one repeated group of four.
       const std::string group = text[0] == 'a' ? "YWFh" : "YmJi";
       std::string b64;
       // The size without the line feed is 204801, so 68267 groups of three are added. If it were
       // not a multiple of 3, the leftover letters would be dropped and the saved note would match
       // neither version.
       for (std::size_t i = 0; i + 3 <= text.size() - 1; i += 3) b64 += group;
       b64 += "Cg==";  // the last line feed
       save_as_command("save_file_binary_b64", note, {{"b64", b64}});
     }},
};

// A version: a multiple of 3 letters and a line feed.
std::string crash_version(char c) { return std::string(200 * 1024 + 1, c) + "\n"; }

// The first save writes the `b` version, since the note starts as `a`. Only two saves report on
// the pipe, matching the two bytes the parent reads. It must never return, or the child would go
// on running the parent's tests.
[[noreturn]] void save_until_killed(Saver saver, const fs::path& note, int ready_fd) {
  for (unsigned i = 0;; ++i) {
    saver(note, crash_version(i % 2 ? 'a' : 'b'));
    if (i < 2) {
      (void)!::write(ready_fd, "r", 1);
    }
  }
}

// The note is not reset between kills: each child starts from whichever whole version the last one
// left.
TEST(AtomicSaveCrash, AKilledSaveLeavesTheOldOrTheNewNoteNeverATornOne) {
  for (const auto& [name, saver] : kSavers) {
    SCOPED_TRACE(name);
    vellumly::testing::TempHome home;
    const auto note = home.root() / "note.md";
    vellumly::testing::write_file(note, crash_version('a'));
    ::chmod(note.c_str(), 0640);
    // The fixed seed repeats the same random numbers for each saver, though the delays still scale
    // with the measured save time.
    std::mt19937 rng(7);
    int seen_b = 0;
    for (int kill = 0; kill < kCrashKills; ++kill) {
      int ready[2];
      ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) save_until_killed(saver, note, ready[1]);
      ::close(ready[1]);
      char byte;
      // The parent has closed its own write end by now, so if the child dies before saving, this
      // read returns 0 instead of waiting forever.
      ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the child never saved";
      const auto first = std::chrono::steady_clock::now();
      ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the child never saved twice";
      const auto one_save = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - first);
      ::close(ready[0]);
      // At least 1, because it is the divisor of the remainder below. If one save took 3000
      // microseconds, the window is 6000 and the sleep is 0 to 5999.
      const auto window = std::max<std::int64_t>(1, one_save.count() * kCrashSavesBeforeKill);
      std::this_thread::sleep_for(std::chrono::microseconds(static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(window))));
      ASSERT_EQ(::kill(pid, SIGKILL), 0);
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      // A child that exited by itself would have tested nothing, so it fails the test rather than
      // passing as a kill.
      ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped by itself: " << status;
      const std::string now = vellumly::testing::read_file(note);
      // Comparing whole contents catches a short file as well as a mix of both versions.
      ASSERT_TRUE(now == crash_version('a') || now == crash_version('b'))
          << "kill " << kill << ": " << now.size() << " bytes";
      seen_b += now == crash_version('b');
    }
    // Both versions were seen: the kills landed at different points of the loop.
    EXPECT_GT(seen_b, 0);
    EXPECT_LT(seen_b, kCrashKills);
    struct stat st;
    // Checked after all the kills: one replaced file without the mode carried over would pass its
    // wrong mode on to the saves after it.
    ASSERT_EQ(::stat(note.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << "the note lost its mode";
  }
}

}  // namespace
}  // namespace vellumly::workspace::testing
