/*
 * Checks the commands that walk a notes folder: the listings, the hashes, the contents and the
 * lookup by name. The fixture builds one library full of awkward names and links, and tests that
 * need a precise tree delete it and write their own under the same root. Answers are compared as
 * sets for what is found, with row counts to catch duplicates, and as lists where order matters.
 * The tests also pin down that link loops end, that each folder is walked once however many links
 * lead to it, and that stale temporary files are cleared on the way.
 */
#include "workspace/walks.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "common/atomic_file.hpp"
#include "workspace/workspace_fixture.hpp"

namespace vellumly::workspace::testing {
namespace {

// The expected content_sha for a file of zero bytes.
constexpr const char* kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Holds the shared library and its root as a string, because the commands answer with paths that
// begin with the root text they were given.
class WalkTest : public WorkspaceTest {
 protected:
  std::string root;
  void SetUp() override {
    WorkspaceTest::SetUp();
    write("lib/a.md", "# a");
    write("lib/sub/b.MDX", "b");
    // A folder whose name ends in .md: it must be entered and must not be listed as a note itself.
    write("lib/Projects.md/c.md", "c");
    write("lib/node_modules.md", "nm");
    write("lib/.cache/hidden-folder.md", "");
    write("lib/.hidden.md", "");
    write("lib/node_modules/dep.md", "");
    // Only the exact lower-case folder name node_modules is passed over, so this note is listed
    // while dep.md above is not.
    write("lib/Node_Modules/kept.md", "kept");
    write("lib/notes.MARKDOWN", "M");
    write("lib/notes.Md", "");
    write("lib/board.canvas", "{}");
    write("lib/notes.txt", "");
    write("lib/notes.mkd", "");
    write("lib/notes.md.bak", "");
    // The byte e9 alone is not valid UTF-8. The file can be listed and hashed but is left out
    // where its content is returned as text.
    write("lib/latin1.md", "caf\xe9");
    // A link may be made before its target; the next line creates the folder it points to.
    link("../outside", "lib/linked");
    write("outside/far.md", "far");
    link("..", "lib/sub/up");  // leads back into the walk
    // The target never exists, so this name shows up in a folder listing but cannot be read.
    link("nowhere.md", "lib/gone.md");
    root = p("lib");
  }
  // A set hides rows that occur twice, so callers that care about duplicates also compare the row
  // count.
  std::set<std::string> field(const Json& rows, const char* key) {
    std::set<std::string> out;
    for (const auto& r : rows) out.insert(r[key].get<std::string>());
    return out;
  }
  std::string under(const std::string& rel) const { return root + "/" + rel; }
};

TEST_F(WalkTest, EachWalkListsItsOwnExtensionsAndPassesOverHiddenAndDependencyFolders) {
  const std::set<std::string> markdown = {
      under("a.md"),           under("Projects.md/c.md"), under("node_modules.md"), under("Node_Modules/kept.md"),
      under("notes.MARKDOWN"), under("notes.Md"),         under("latin1.md"),       under("linked/far.md"),
      under("gone.md")};
  // The palette takes the markdown files and also .mdx, in any case, and .canvas files.
  std::set<std::string> palette = markdown;
  palette.insert({under("sub/b.MDX"), under("board.canvas")});

  Json pal = ok("list_palette_files", {{"root", root}});
  EXPECT_EQ(field(pal, "path"), palette);
  EXPECT_EQ(pal.size(), palette.size());  // the loop through sub/up adds nothing twice
  Json meta = ok("list_markdown_meta", {{"root", root}});
  EXPECT_EQ(field(meta, "path"), markdown);
  EXPECT_EQ(meta.size(), markdown.size());
  for (const auto& row : meta) {
    const auto path = row["path"].get<std::string>();
    EXPECT_EQ(row["name"], fs::path(path).filename().string());
    if (path == under("gone.md")) {
      // The dangling link keeps its row, with time 0, since there is no file to take a time from.
      EXPECT_EQ(row["modified_ms"], 0u);
    } else {
      // The floor has 13 digits. A time given in seconds has only 10 and would fail, so this
      // checks the unit as well.
      EXPECT_GT(row["modified_ms"].get<std::uint64_t>(), 1600000000000u) << path;
    }
  }

  // Despite its name, this holds the paths that can be read: the markdown set without the dangling
  // link.
  auto unreadable = markdown;
  unreadable.erase(under("gone.md"));
  Json hashes = ok("list_markdown_hashes", {{"root", root}});
  EXPECT_EQ(field(hashes, "path"), unreadable);
  Json listing = ok("list_markdown_listing", {{"root", root}});
  EXPECT_EQ(field(listing["entries"], "path"), unreadable);
  // The listing names what it could not read, while list_markdown_hashes drops the same path
  // without a word.
  EXPECT_EQ(listing["skipped"], Json::array({under("gone.md")}));
  for (const auto& row : hashes) {
    if (row["path"] == under("notes.Md")) {
      EXPECT_EQ(row["content_sha"], kEmptySha);
    }
  }
  auto texts = markdown;
  texts.erase(under("gone.md"));
  texts.erase(under("latin1.md"));
  Json contents = ok("read_workspace_markdown", {{"root", root}});
  EXPECT_EQ(field(contents, "path"), texts);
  for (const auto& row : contents) {
    if (row["path"] == under("notes.MARKDOWN")) {
      // The whole row is compared, so an extra field would fail as well as a wrong one.
      EXPECT_EQ(row, (Json{{"path", under("notes.MARKDOWN")}, {"name", "notes.MARKDOWN"}, {"content", "M"}}));
    }
  }
}

// The order a depth-first, pre-order walk must give, from the same folder listings.
void preorder(const fs::path& folder, const std::string& text, std::vector<std::string>& out) {
  // The system gives folder entries in no fixed order, so the expected list is built from the real
  // order instead of a sorted one. Each subfolder is finished before the next entry of its parent.
  for (const auto& e : fs::directory_iterator(folder)) {
    const auto name = e.path().filename().string();
    if (e.is_directory()) {
      preorder(e.path(), text + "/" + name, out);
    } else {
      out.push_back(text + "/" + name);
    }
  }
}

TEST_F(WalkTest, PathsKeepTheRootAsGivenAndFollowTheWalkInDepthFirstOrder) {
  // The root's own slash must not be doubled: the answer is root/sub/b.MDX and not
  // root//sub/b.MDX.
  Json pal = ok("list_palette_files", {{"root", root + "/"}});
  EXPECT_TRUE(field(pal, "path").count(root + "/sub/b.MDX"));

  fs::remove_all(dir / "lib");
  for (std::string rel : {"x/1.md", "x/y/2.md", "x/y/z/3.md", "x/4.md", "5.md", "w/6.md", "w/v/7.md", "8.md"})
    write("lib/" + rel, "");
  std::vector<std::string> want;
  preorder(dir / "lib", root, want);
  std::vector<std::string> got;
  for (const auto& r : ok("list_markdown_meta", {{"root", root}})) got.push_back(r["path"].get<std::string>());
  // These are vectors, so the order has to match and not just the members.
  EXPECT_EQ(got, want);
  got.clear();
  for (const auto& r : ok("list_markdown_hashes", {{"root", root}})) got.push_back(r["path"].get<std::string>());
  EXPECT_EQ(got, want);
}

TEST_F(WalkTest, HashesAreSha256OfTheBytesAsStored) {
  fs::remove_all(dir / "lib");
  write("lib/abc.md", "abc");
  write("lib/empty.md", "");
  // The file starts with a UTF-8 byte order mark, and the check below expects it to stay in the
  // returned text.
  write("lib/bom.md", "\xef\xbb\xbfx");
  Json rows = ok("list_markdown_hashes", {{"root", root}});
  std::map<std::string, std::string> sha;
  for (const auto& r : rows) sha[r["path"].get<std::string>()] = r["content_sha"].get<std::string>();
  EXPECT_EQ(sha[under("abc.md")], "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha[under("empty.md")], kEmptySha);
  EXPECT_EQ(sha.size(), 3u);
  Json text = ok("read_workspace_markdown", {{"root", root}});
  for (const auto& r : text) {
    if (r["name"] == "bom.md") {
      EXPECT_EQ(r["content"], "\xef\xbb\xbfx");
    }
  }
}

TEST_F(WalkTest, AWalkRemovesOldLeftoversOfInterruptedSavesAndNothingElse) {
  // Sets access and modification time to a moment in the past. The no-follow flag makes it act on
  // a link itself, so ageing .tmpLinkAB leaves a.md alone. A failed assertion leaves only this
  // lambda, and the test goes on.
  const auto age = [&](const std::string& rel, std::chrono::seconds ago) {
    const auto when = std::chrono::system_clock::now() - ago;
    const timespec t{std::chrono::system_clock::to_time_t(when), 0};
    const timespec times[2] = {t, t};
    ASSERT_EQ(::utimensat(AT_FDCWD, p(rel).c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << rel;
  };
  // One minute past the limit, so that a slow run cannot bring a case back to the wrong side of
  // it.
  const auto old = common::kStaleTempAge + std::chrono::seconds(60);
  struct Case {
    std::string rel;
    bool removed;
  };
  write("lib/sub/.tmpAb3dE9", "left by a killed save");
  age("lib/sub/.tmpAb3dE9", old);
  write("lib/.tmpZZZZZZ", "left too");
  age("lib/.tmpZZZZZZ", old);
  // The name has the right form, .tmp and six letters or digits, but the file is fresh, so age
  // alone must protect it.
  write("lib/.tmpNew123", "a save running now");
  write("lib/.tmpAb3dE", "five letters: not ours");
  age("lib/.tmpAb3dE", old);
  write("lib/.tmp-Ab3dE", "not our form");
  age("lib/.tmp-Ab3dE", old);
  write("lib/.tmpAb3dE9x", "seven letters");
  age("lib/.tmpAb3dE9x", old);
  // This folder and the link below have names of the right form and are old enough, so only their
  // type keeps them from being removed.
  fs::create_directories(dir / "lib/.tmpFolder");
  age("lib/.tmpFolder", old);
  link("a.md", "lib/.tmpLinkAB");
  age("lib/.tmpLinkAB", old);
  const std::vector<Case> cases = {
      {"lib/sub/.tmpAb3dE9", true}, {"lib/.tmpZZZZZZ", true},   {"lib/.tmpNew123", false},
      {"lib/.tmpAb3dE", false},     {"lib/.tmp-Ab3dE", false},  {"lib/.tmpAb3dE9x", false},
      {"lib/.tmpFolder", false},    {"lib/.tmpLinkAB", false},
  };
  ok("list_markdown_meta", {{"root", root}});
  for (const auto& c : cases) {
    // symlink_status looks at the entry itself, so the link case does not depend on whether its
    // target exists.
    EXPECT_EQ(!fs::exists(fs::symlink_status(dir / c.rel)), c.removed) << c.rel;
  }
  EXPECT_EQ(read("lib/a.md"), "# a");
}

TEST_F(WalkTest, AMissingRootGivesEmptyAnswers) {
  // The bad roots are a missing path, a file and a name with a NUL inside. The length of 3 is
  // given because the string would otherwise end at the NUL.
  for (std::string bad : {p("none"), p("lib/a.md"), std::string("x\0y", 3)}) {
    EXPECT_EQ(ok("list_palette_files", {{"root", bad}}), Json::array());
    EXPECT_EQ(ok("list_markdown_meta", {{"root", bad}}), Json::array());
    EXPECT_EQ(ok("list_markdown_hashes", {{"root", bad}}), Json::array());
    EXPECT_EQ(ok("read_workspace_markdown", {{"root", bad}}), Json::array());
    EXPECT_EQ(ok("list_markdown_listing", {{"root", bad}}).dump(), R"({"entries":[],"skipped":[]})");
    EXPECT_EQ(ok("find_doc_by_name", {{"path", bad}, {"name", "a"}}), Json(nullptr));
  }
  // A root that cannot be walked gives an empty answer, but a root of the wrong JSON type is an
  // error.
  EXPECT_EQ(err("list_palette_files", {{"root", 5}}),
            "invalid args `root` for command `list_palette_files`: invalid type: integer `5`, expected a string");
}

TEST(StemNeedle, TrimsLowerCasesAndDropsOneSuffix) {
  // Just one suffix goes: "Plan.md.md" becomes "plan.md". The last case trims an ideographic and a
  // no-break space; its literal is split because a hex escape would otherwise take the following
  // "A" as another digit.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  Meeting Notes.MD \t", "meeting notes"},
      {"Plan.md.md", "plan.md"},
      {"x.markdown", "x"},
      {"x.markdown.md", "x.markdown"},
      {"\xc3\x84RGER", "\xc3\xa4rger"},
      {"\xce\x9f\xce\x94\xce\x9f\xce\xa3", "\xce\xbf\xce\xb4\xce\xbf\xcf\x82"},  // final sigma
      {".md", ""},
      {"   ", ""},
      {"\xe3\x80\x80"
       "A\xc2\xa0",
       "a"},
  };
  for (const auto& [name, needle] : cases) EXPECT_EQ(stem_needle(name), needle) << name;
}

TEST_F(WalkTest, FindsNotesByStemNearestFirst) {
  fs::remove_all(dir / "lib");
  // The deeper match is written first, so finding the one at the top shows that depth decides and
  // not creation order.
  write("lib/a/note.md", "");
  write("lib/Note.md", "");
  write("lib/meeting notes.md", "");
  write("lib/deep/x/Plan.md.md", "");
  write("lib/deep/\xc3\xa4rger.markdown", "");
  write("lib/decomposed/cafe\xcc\x81.md", "");
  write("lib/.hidden/secret.md", "");
  write("lib/node_modules/dep.md", "");
  // The name asked for and the file names are reduced alike, so "Plan.md.md" finds the file whose
  // stem is "Plan.md". The composed e-acute does not match the file spelled with a separate
  // accent, and names that shrink to nothing find nothing.
  const std::vector<std::pair<std::string, Json>> cases = {
      {"note", under("Note.md")},
      {"  Meeting Notes.MD ", under("meeting notes.md")},
      {"Plan.md.md", under("deep/x/Plan.md.md")},
      {"\xc3\x84RGER", under("deep/\xc3\xa4rger.markdown")},
      {"caf\xc3\xa9", nullptr},  // no normalisation
      {"secret", nullptr},
      {"dep", nullptr},
      {"", nullptr},
      {"   ", nullptr},
      {".md", nullptr},
  };
  for (const auto& [name, want] : cases)
    EXPECT_EQ(ok("find_doc_by_name", {{"path", root}, {"name", name}}), want) << name;

  fs::remove_all(dir / "lib");
  write("lib/a/Note.md", "");
  write("lib/b/Note.md", "");
  // The link leads back to lib, so the search for "absent" below has to end on its own without a
  // match to stop it.
  link("..", "lib/a/loop");
  std::string first_listed;
  // Both notes lie at the same depth, so the folder listed first wins. The test reads that order
  // from the system instead of assuming that a comes before b.
  for (const auto& e : fs::directory_iterator(dir / "lib")) {
    if (first_listed.empty()) first_listed = e.path().filename().string();
  }
  EXPECT_EQ(ok("find_doc_by_name", {{"path", root}, {"name", "note"}}), Json(under(first_listed + "/Note.md")));
  EXPECT_EQ(ok("find_doc_by_name", {{"path", root}, {"name", "absent"}}), Json(nullptr));
}

// Every command that lists notes under a root.
const std::vector<std::string> kListings = {"list_palette_files", "list_markdown_meta", "list_markdown_hashes",
                                            "list_markdown_listing", "read_workspace_markdown"};

std::vector<std::string> listed_paths(const std::string& command, const Json& answer) {
  std::vector<std::string> out;
  // list_markdown_listing wraps its rows in an object under "entries"; the other commands answer
  // with the array itself.
  const Json& rows = command == "list_markdown_listing" ? answer["entries"] : answer;
  for (const auto& r : rows) out.push_back(r["path"].get<std::string>());
  return out;
}

TEST_F(WalkTest, ADagOfFolderLinksIsWalkedOncePerFolder) {
  // Two links from each level to the next: 2^depth paths lead to the last folder.
  constexpr int kDepth = 12;
  fs::remove_all(dir / "lib");
  // There are 13 folders, L0 to L12, with one note each, and 4096 link paths reach the last one.
  // Walking each path would repeat notes thousands of times.
  for (int i = 0; i <= kDepth; ++i) {
    const std::string level = "dag/L" + std::to_string(i);
    write(level + "/note" + std::to_string(i) + ".md", "word");
    if (i < kDepth) {
      link("../L" + std::to_string(i + 1), level + "/a");
      link("../L" + std::to_string(i + 1), level + "/b");
    }
  }
  const std::string top = p("dag/L0");
  std::vector<std::string> commands = kListings;
  commands.push_back("search_workspace");
  for (const auto& command : commands) {
    SCOPED_TRACE(command);
    // search_workspace takes its folder as "path" and needs a query. The word is in every note, so
    // it must find the same 13.
    Json args = command == "search_workspace" ? Json{{"path", top}, {"query", "word"}} : Json{{"root", top}};
    auto paths = listed_paths(command, ok(command, args));
    // The row count catches a folder walked twice, and the count of distinct names below catches
    // one that was missed.
    EXPECT_EQ(paths.size(), static_cast<std::size_t>(kDepth + 1));
    std::set<std::string> notes;
    for (const auto& path : paths) notes.insert(fs::path(path).filename().string());
    EXPECT_EQ(notes.size(), static_cast<std::size_t>(kDepth + 1));
  }
  EXPECT_NE(ok("find_doc_by_name", {{"path", top}, {"name", "note" + std::to_string(kDepth)}}), Json(nullptr));
}

TEST_F(WalkTest, NamesThatAreNotUtf8AreSkippedByListingsWalksAndSearch) {
  fs::remove_all(dir / "lib");
  // Two names a lossy conversion would merge into one, and a folder such a name hides.
  write("lib/a\xff.md", "word");
  // The bytes ff and fe never occur in UTF-8. Both would turn into the same replacement character,
  // so two files would share one path in an answer.
  write("lib/a\xfe.md", "word");
  write("lib/d\xff/inner.md", "word");
  write("lib/b.md", "word");
  const std::string b = under("b.md");
  for (const auto& command : kListings) {
    EXPECT_EQ(listed_paths(command, ok(command, {{"root", root}})), std::vector<std::string>{b}) << command;
  }
  // Such names are not reported as skipped either, since the answer could not spell them.
  EXPECT_EQ(ok("list_markdown_listing", {{"root", root}})["skipped"], Json::array());
  EXPECT_EQ(listed_paths("search_workspace", ok("search_workspace", {{"path", root}, {"query", "word"}})),
            std::vector<std::string>{b});
  const Json listing = ok("read_dir", {{"path", root}});
  // This has to be an assertion that stops the test, because the next line reads the first row.
  ASSERT_EQ(listing.size(), 1u) << listing.dump();
  EXPECT_EQ(listing[0]["name"], "b.md");
  EXPECT_EQ(ok("find_doc_by_name", {{"path", root}, {"name", "inner"}}), Json(nullptr));
  // The three bytes are the replacement character that a lossy conversion would put in place of ff
  // or fe. A match here would mean that the walk had converted the names.
  EXPECT_EQ(ok("find_doc_by_name", {{"path", root}, {"name", "a\xef\xbf\xbd"}}), Json(nullptr));
}

}  // namespace
}  // namespace vellumly::workspace::testing
