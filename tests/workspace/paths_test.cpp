/*
 * Checks how paths are refused, joined and resolved, from plain text rules up to commands that
 * follow links on disk. The resolving tests share a tree in which a sibling folder's name begins
 * like the workspace's and links lead out of it or nowhere, so comparing text alone would give
 * wrong answers. Answers are compared with the canonical workspace path.
 */
#include "workspace/paths.hpp"

#include "workspace/constants.hpp"
#include "workspace/workspace_fixture.hpp"

namespace vellumly::workspace::testing {
namespace {

// The length is given because the string would otherwise end at the NUL, leaving just "a".
const std::string kNul("a\0b.md", 6);

TEST(PathCheck, RefusesNulAndParentComponentsOnly) {
  struct Case {
    std::string path;
    std::string_view refusal;  // empty: accepted
  };
  // Only a whole component equal to ".." is refused, so "a..b.md", "..." and "x.." pass. A
  // backslash separates components here too, although Linux allows it inside a name.
  const std::vector<Case> cases = {
      {"/home/u/notes/a..b.md", ""},
      {"/home/u/notes/.../x.md", ""},
      {"notes/x..", ""},
      {"relative/./x.md", ""},
      {"notes/../x.md", kDotDotRefused},
      {"notes\\..\\x.md", kDotDotRefused},
      {"../x", kDotDotRefused},
      {"..", kDotDotRefused},
      {"a//..//b", kDotDotRefused},
      {kNul, kInvalidPath},
      {std::string("../\0", 4), kInvalidPath},  // NUL wins over ".."
  };
  for (const auto& c : cases) {
    try {
      validate_path(c.path);
      // Also catches the opposite mistake: a path that should be refused but is accepted arrives
      // here with a refusal text that is not empty.
      EXPECT_EQ(c.refusal, "") << c.path;
    } catch (const core::CommandError& e) {
      EXPECT_EQ(e.value(), Json(std::string(c.refusal))) << c.path;
    }
  }
}

TEST(PathCheck, JoinsByComponentsAndComparesWholeNames) {
  // ".." at the root stays at the root, and a path that is absolute once its backslashes are
  // turned replaces the base. The join alone therefore does not confine anything; containment has
  // to be tested on its result.
  const std::vector<std::tuple<std::string, std::string, std::string>> joins = {
      {"/w", "a.md", "/w/a.md"}, {"/w", "sub/../a.md", "/w/a.md"}, {"/w", "sub\\x\\..\\a.md", "/w/sub/a.md"},
      {"/w", ".", "/w"},         {"/w", "../../../..", "/"},       {"/w/x", "\\etc\\passwd", "/etc/passwd"},
  };
  for (const auto& [base, rel, want] : joins) EXPECT_EQ(lexical_join(base, rel), want) << rel;

  EXPECT_TRUE(is_inside("/x/Notes", "/x/Notes"));
  EXPECT_TRUE(is_inside("/x/Notes/a.md", "/x/Notes"));
  // "/x/Notes" is a textual prefix of "/x/Notes2", so a plain prefix comparison would wrongly say
  // yes.
  EXPECT_FALSE(is_inside("/x/Notes2/a.md", "/x/Notes"));
  EXPECT_FALSE(is_inside("/x", "/x/Notes"));
  EXPECT_TRUE(is_inside("/anything", "/"));
}

class ResolveTest : public WorkspaceTest {
 protected:
  // Evaluated while the fixture is being constructed, so dir must already have its value before
  // SetUp runs.
  fs::path ws = dir / "Notes";
  std::string root;
  void SetUp() override {
    WorkspaceTest::SetUp();
    write("Notes/a.md", "a");
    write("Notes/sub/b.md", "b");
    write("Notes2/a.md", "other");
    write("other/a.md", "x");
    // A relative link target counts from the folder that holds the link, so this points to the
    // Notes2 beside Notes.
    link("../Notes2", "Notes/n2");
    link("missing-target", "Notes/broken");
    // Resolved paths come back with links followed, so the expected prefix must be canonical as
    // well, in case the test folder itself is reached through a link.
    root = fs::canonical(ws).string();
  }
};

TEST_F(ResolveTest, ResolvesExistingFilesAndConfinesThemToTheWorkspace) {
  struct Case {
    std::string path;
    std::string answer;  // a path under the canonical workspace, or the failure text
    bool fails;
  };
  // A relative path to a missing file outside is reported as missing, not as outside, because
  // containment is judged on the resolved file and there is none. Absolute paths are refused as
  // outside even when they are spelled in full.
  const std::vector<Case> cases = {
      {".", "", false},
      {"a.md", "/a.md", false},
      {"sub/b.md", "/sub/b.md", false},
      {"sub/../a.md", "/a.md", false},
      {"nowhere/../a.md", "/a.md", false},  // the join is lexical: a missing folder does not matter
      {"../other/a.md", std::string(kOutsideWorkspace), true},
      {"../other/none.md", std::string(kMissingInWorkspace), true},
      {"../Notes2/a.md", std::string(kOutsideWorkspace), true},
      {"n2/a.md", std::string(kOutsideWorkspace), true},  // a link leading out
      {"broken", std::string(kMissingInWorkspace), true},
      {"nothing.md", std::string(kMissingInWorkspace), true},
      {p("other/a.md"), std::string(kOutsideWorkspace), true},
      {"/etc/passwd", std::string(kOutsideWorkspace), true},
      {kNul, std::string(kInvalidPath), true},
  };
  for (const auto& c : cases) {
    auto o = run("resolve_in_workspace", {{"workspace", ws.string()}, {"path", c.path}});
    if (c.fails) {
      EXPECT_EQ(o.kind, Outcome::Kind::Error) << c.path;
      EXPECT_EQ(o.value, Json(c.answer)) << c.path;
    } else {
      EXPECT_EQ(o.value, Json(root + c.answer)) << c.path;
    }
  }
}

TEST_F(ResolveTest, AMissingWorkspaceIsReportedWhateverThePath) {
  // "../../etc" gets the same answer as a harmless name, so the workspace is looked up before a
  // relative path is judged.
  for (std::string path : {"a.md", "x/y", "../../etc"}) {
    EXPECT_EQ(err("resolve_in_workspace", {{"workspace", p("gone")}, {"path", path}}), kNoWorkspace);
    EXPECT_EQ(err("resolve_in_workspace_for_create", {{"workspace", p("gone")}, {"path", path}}), kNoWorkspace);
  }
  // The NUL test and the absolute-path test come first.
  EXPECT_EQ(err("resolve_in_workspace", {{"workspace", p("gone")}, {"path", "/abs"}}), kOutsideWorkspace);
  EXPECT_EQ(err("resolve_in_workspace_for_create", {{"workspace", p("gone") + std::string(1, '\0')}, {"path", "a"}}),
            kInvalidPath);
}

TEST_F(ResolveTest, ResolvesPathsForNewFilesSegmentBySegment) {
  // Neither "new" nor "new/sub" exists; missing folders are accepted and simply added to the
  // canonical root.
  EXPECT_EQ(ok("resolve_in_workspace_for_create", {{"workspace", ws.string()}, {"path", "new/sub/note.md"}}),
            Json(root + "/new/sub/note.md"));
  EXPECT_EQ(ok("resolve_in_workspace_for_create", {{"workspace", ws.string()}, {"path", "sub/new.md"}}),
            Json(root + "/sub/new.md"));
  EXPECT_EQ(ok("resolve_in_workspace_for_create", {{"workspace", ws.string()}, {"path", "sub/b.md"}}),
            Json(root + "/sub/b.md"));
  // Stricter than resolving an existing file: "sub/../a.md" was accepted there but is refused
  // here, as are empty and "." segments, backslashes and drive prefixes. Nothing is tidied up
  // first.
  for (std::string bad : {"a\\b.md", "a//b.md", "/a.md", "C:/a.md", "./a.md", "a/", "", "sub/../a.md", "x/./y"}) {
    EXPECT_EQ(err("resolve_in_workspace_for_create", {{"workspace", ws.string()}, {"path", bad}}), kOutsideWorkspace)
        << bad;
  }
  EXPECT_EQ(err("resolve_in_workspace_for_create", {{"workspace", ws.string()}, {"path", "n2/new.md"}}),
            kOutsideWorkspace);
  // A link that leads nowhere is not treated like a folder still to be made: "new/sub" above was
  // accepted, while this is reported as missing.
  EXPECT_EQ(err("resolve_in_workspace_for_create", {{"workspace", ws.string()}, {"path", "broken/new.md"}}),
            kMissingInWorkspace);
}

TEST_F(ResolveTest, CanonicalizeResolvesLinksAndNamesMissingFilesExactly) {
  link("Notes/sub", "to-sub");
  // This command is not tied to a workspace: the link sits beside Notes, and the answer is the
  // real file behind it.
  EXPECT_EQ(ok("canonicalize_path", {{"path", p("to-sub/b.md")}}), Json(root + "/sub/b.md"));
  EXPECT_EQ(ok("canonicalize_path", {{"path", p("Notes/sub/../a.md")}}), Json(root + "/a.md"));
  EXPECT_EQ(err("canonicalize_path", {{"path", p("Notes/none.md")}}), "That file could not be found.");
  EXPECT_EQ(err("canonicalize_path", {{"path", p("Notes/broken")}}), "That file could not be found.");
  // An empty path counts as not found, whereas a NUL makes the path invalid.
  EXPECT_EQ(err("canonicalize_path", {{"path", ""}}), "That file could not be found.");
  EXPECT_EQ(err("canonicalize_path", {{"path", p("Notes/a.md") + std::string(1, '\0')}}),
            "That file path is not valid.");
}

}  // namespace
}  // namespace vellumly::workspace::testing
