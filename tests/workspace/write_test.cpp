#include "workspace/write.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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
  std::vector<std::string> temp_files(const std::string& rel = "") {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir / rel)) {
      if (e.path().filename().string().rfind(".tmp", 0) == 0) out.push_back(e.path().filename().string());
    }
    return out;
  }
};

TEST_F(SaveTest, ExpectedTextMustMatchTheFileByteForByte) {
  struct Case {
    const char* name;
    std::optional<std::string> on_disk;  // none: no file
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
      EXPECT_EQ(fs::exists(dir / rel), c.on_disk.has_value()) << c.name;
      if (c.on_disk) {
        EXPECT_EQ(read(rel), *c.on_disk) << c.name;
      }
    }
  }
  EXPECT_TRUE(temp_files().empty());
}

TEST_F(SaveTest, WritesTextExactlyAndCreatesParentsOnlyWhenAsked) {
  const std::string text = "line\r\n\xef\xbb\xbfmid\n\xf0\x9f\x93\x9d";
  EXPECT_EQ(err("save_file_atomic", {{"path", p("a/b/c.md")}, {"content", text}})
                .rfind("Could not prepare the save: No such file or directory (os error 2)", 0),
            0u);
  EXPECT_FALSE(fs::exists(dir / "a"));
  EXPECT_EQ(ok("save_file_atomic",
               {{"path", p("a/b/c.md")}, {"content", text}, {"createParents", true}, {"expected", nullptr}}),
            Json(nullptr));
  EXPECT_EQ(read("a/b/c.md"), text);
  EXPECT_EQ(ok("save_file_atomic", {{"path", p("a/b/c.md")}, {"content", ""}, {"createParents", nullptr}}),
            Json(nullptr));
  EXPECT_EQ(read("a/b/c.md"), "");
  write("blocker", "file");
  EXPECT_EQ(err("save_file_atomic", {{"path", p("blocker/x.md")}, {"content", "x"}, {"createParents", true}}),
            "Could not prepare the save: Not a directory (os error 20)");
  EXPECT_EQ(err("save_file_atomic", {{"path", ""}, {"content", "x"}}), kInvalidPath);
  EXPECT_EQ(err("save_file_atomic", {{"path", "/"}, {"content", "x"}}), kInvalidPath);
}

TEST_F(SaveTest, ASavedNoteKeepsItsModeAndItsLink) {
  write("private.md", "old");
  ASSERT_EQ(::chmod(p("private.md").c_str(), 0640), 0);
  ok("save_file_atomic", {{"path", p("private.md")}, {"content", "new"}, {"expected", "old"}});
  struct stat st;
  ASSERT_EQ(::stat(p("private.md").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  write("real/target.md", "old");
  link("real/target.md", "alias.md");
  ok("save_file_atomic", {{"path", p("alias.md")}, {"content", "through link"}, {"expected", "old"}});
  EXPECT_TRUE(fs::is_symlink(dir / "alias.md"));
  EXPECT_EQ(read("real/target.md"), "through link");
  EXPECT_TRUE(temp_files("real").empty());
}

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

TEST_F(SaveTest, ACopyThatFailsPartWayLeavesTheNoteItWouldReplace) {
  write("src/a.md", "first");
  write("src/b.md", "second");
  write("dst/a.md", "old a");
  write("dst/b.md", "old b");
  // The folder copy opens a.md, its temporary file, b.md, then b's temporary file: the fourth
  // open fails, after a.md was copied.
  {
    common::file_faults::Scoped fault(common::FileOp::Open, 4, ENOSPC);
    EXPECT_EQ(err("copy_path", {{"from", p("src")}, {"to", p("dst")}}), "No space left on device (os error 28)");
  }
  const std::string copied_first = read("dst/a.md") == "first" ? "a.md" : "b.md";
  const std::string other = copied_first == "a.md" ? "b.md" : "a.md";
  EXPECT_EQ(read("dst/" + other), "old " + other.substr(0, 1));
  for (common::FileOp op : {common::FileOp::Write, common::FileOp::Fsync, common::FileOp::Rename}) {
    SCOPED_TRACE(static_cast<int>(op));
    common::file_faults::Scoped fault(op, 1, EIO);
    EXPECT_EQ(err("copy_path", {{"from", p("src/" + other)}, {"to", p("dst/" + other)}}),
              "Input/output error (os error 5)");
    EXPECT_EQ(read("dst/" + other), "old " + other.substr(0, 1));
    EXPECT_TRUE(temp_files("dst").empty());
  }
}

TEST_F(SaveTest, ARenameOntoAFolderLeavesItAndNoTemporaryFile) {
  write("taken.md/inside.md", "x");
  EXPECT_EQ(err("save_file_atomic", {{"path", p("taken.md")}, {"content", "y"}}),
            "Could not finish the save: Is a directory (os error 21)");
  EXPECT_EQ(read("taken.md/inside.md"), "x");
  EXPECT_TRUE(temp_files().empty());
}

TEST_F(SaveTest, EveryWriterRefusesBadPathsBeforeTouchingTheDisk) {
  const std::vector<std::pair<std::string, Json>> writers = {
      {"save_file", {{"content", "x"}}},
      {"save_file_binary", {{"content", {120}}}},
      {"save_file_binary_b64", {{"b64", "eA=="}}},
      {"save_file_atomic", {{"content", "x"}, {"createParents", true}}},
  };
  for (auto [name, args] : writers) {
    args["path"] = p("notes/../x.md");
    EXPECT_EQ(err(name, args), kDotDotRefused) << name;
    args["path"] = p("x.md") + std::string(1, '\0');
    EXPECT_EQ(err(name, args), kInvalidPath) << name;
    EXPECT_FALSE(fs::exists(dir / "x.md")) << name;
    EXPECT_FALSE(fs::exists(dir / "notes")) << name;
    args["path"] = p("a..b.md");
    EXPECT_EQ(ok(name, args), Json(nullptr)) << name;
    EXPECT_EQ(read("a..b.md"), "x") << name;
  }
}

TEST_F(SaveTest, PlainWritesReplaceInPlaceAndNeverCreateFolders) {
  write("a.txt", "a long old text");
  ok("save_file", {{"path", p("a.txt")}, {"content", "new"}});
  EXPECT_EQ(read("a.txt"), "new");
  EXPECT_EQ(err("save_file", {{"path", p("none/a.txt")}, {"content", "x"}}), "No such file or directory (os error 2)");
  ok("save_file_binary", {{"path", p("b.bin")}, {"content", {0, 255, 10}}});
  EXPECT_EQ(read("b.bin"), std::string("\x00\xff\n", 3));
  for (const Json& bad : {Json{256}, Json{-1}, Json{1.5}, Json{"1"}}) {
    auto e = err("save_file_binary", {{"path", p("c.bin")}, {"content", bad}});
    EXPECT_EQ(e.rfind("invalid args `content` for command `save_file_binary`: ", 0), 0u) << e;
  }
  EXPECT_FALSE(fs::exists(dir / "c.bin"));
}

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
      EXPECT_FALSE(c.bytes) << c.text << ": " << e.what();
    }
  }
}

TEST_F(SaveTest, Base64SaveNamesTheFault) {
  EXPECT_EQ(err("save_file_binary_b64", {{"path", p("x")}, {"b64", "QQ"}}),
            "That file could not be encoded for saving: Invalid padding.");
  EXPECT_EQ(err("save_file_binary_b64", {{"path", p("x")}, {"b64", "QU*="}}),
            "That file could not be encoded for saving: Invalid symbol 42, offset 2.");
  EXPECT_EQ(err("save_file_binary_b64", {{"path", p("x")}, {"b64", "QR=="}}),
            "That file could not be encoded for saving: Invalid last symbol 82, offset 1.");
  EXPECT_FALSE(fs::exists(dir / "x"));
  ok("save_file_binary_b64", {{"path", p("x")}, {"b64", "QQ=="}});
  EXPECT_EQ(read("x"), "A");
}

// The crash test forks a child that saves two alternating versions of a note until it is killed;
// it says so on a pipe once its first save is done.
constexpr int kCrashKills = 100;
constexpr std::chrono::milliseconds kCrashMaxRunBeforeKill{30};

std::string version(char c) { return std::string(200 * 1024, c) + "\n"; }

[[noreturn]] void save_until_killed(const fs::path& note, int ready_fd) {
  for (unsigned i = 0;; ++i) {
    common::write_file_atomic(note, version(i % 2 ? 'a' : 'b'));
    if (i == 0) {
      (void)!::write(ready_fd, "r", 1);
    }
  }
}

TEST(AtomicSaveCrash, AKilledSaveLeavesTheOldOrTheNewNoteNeverATornOne) {
  vellumly::testing::TempHome home;
  const auto note = home.root() / "note.md";
  vellumly::testing::write_file(note, version('a'));
  std::mt19937 rng(7);
  int seen_b = 0;
  for (int kill = 0; kill < kCrashKills; ++kill) {
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) save_until_killed(note, ready[1]);
    ::close(ready[1]);
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the child never saved";
    ::close(ready[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % (kCrashMaxRunBeforeKill.count() * 1000)));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped by itself: " << status;
    const std::string now = vellumly::testing::read_file(note);
    ASSERT_TRUE(now == version('a') || now == version('b')) << "kill " << kill << ": " << now.size() << " bytes";
    seen_b += now == version('b');
  }
  // Both versions were seen: the kills landed at different points of the loop.
  EXPECT_GT(seen_b, 0);
  EXPECT_LT(seen_b, kCrashKills);
}

}  // namespace
}  // namespace vellumly::workspace::testing
