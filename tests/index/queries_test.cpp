/*
 * Checks the answers of the index's read commands against notes stored through index_upsert, plus
 * the two functions that derive a note's shown name and its link stem. Tests fill a fresh index
 * with note() and link(), call a command, then compare path=name texts or the dumped JSON; both
 * keep the order, so sorting is tested along with the content. A row that the commands would not
 * write is made by changing the database directly.
 */
#include "index/queries.hpp"

#include <gtest/gtest.h>

#include "index/rows.hpp"
#include "index_fixture.hpp"

namespace vellumly::index::testing {
namespace {

using Queries = IndexFixture;

// An unresolved link leaves the resolvedPath key out instead of sending null; with a target alone
// it counts as broken.
Json link(const std::string& target, const std::optional<std::string>& resolved = std::nullopt) {
  Json l = {{"target", target}};
  if (resolved) l["resolvedPath"] = *resolved;
  return l;
}

// "path=name" per entry, in order.
std::vector<std::string> entries(const Json& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e["path"].get<std::string>() + "=" + e["name"].get<std::string>());
  return out;
}

TEST(NoteDisplayName, UsesTheTitleUnlessBlankThenTheStemThenThePath) {
  struct Case {
    std::string title, path, name;
  };
  // Blank means white space in the Unicode sense, and a title with text in it is returned
  // untrimmed. In a path both kinds of slash separate, those at the end are ignored, one extension
  // goes (Plan.final.md gives Plan.final), and a leading dot belongs to the name. /n/. counts as
  // /n, while /n/.. has no last name, so the whole path is shown.
  const std::vector<Case> cases = {
      {"Plan", "/n/x.md", "Plan"},
      {"  Plan ", "/n/x.md", "  Plan "},
      {"   ", "/n/Plan.final.md", "Plan.final"},
      {"", "/n/.plan", ".plan"},
      {"\t\u00a0\u3000", "C:\\Notes\\Idea.md", "Idea"},
      {"", "/n/folder/", "folder"},
      {"", "/n/folder\\\\", "folder"},
      {"", "/n/noext", "noext"},
      {"", "/n/archive.2024.md", "archive.2024"},
      {"", "/n/.", "n"},
      {"", "/n/..", "/n/.."},
      {"", "/", "/"},
      {"", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(note_display_name(c.title, c.path), c.name) << c.path;
}

TEST(BacklinkStem, IsTheFullyLowerCasedStem) {
  // Lower-casing goes beyond ASCII and heeds position: the last capital sigma becomes the form
  // used at a word's end. Unlike the display name, a path without a last name gives an empty stem.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/n/Project Plan.md", "project plan"}, {"/n/.hidden", ".hidden"}, {"/n/archive.2024.md", "archive.2024"},
      {"/n/ÉTÉ.md", "été"},                   {"/n/ΟΔΟΣ.md", "οδος"},   {"/", ""}, {"/n/..", ""}};
  for (const auto& [path, stem] : cases) EXPECT_EQ(backlink_stem(path), stem) << path;
}

TEST_F(Queries, AnEmptyIndexAnswersEmptyListsAndZeroCounts) {
  for (const char* name : {"index_tags", "index_all_tags", "index_note_mtimes", "index_orphans", "index_broken_links",
                           "views_list", "index_query_tasks", "dismissed_clusters_list", "list_template_overrides",
                           "list_custom_templates"}) {
    EXPECT_EQ(ok(name), Json::array()) << name;
  }
  EXPECT_EQ(ok("index_notes_with_tag", {{"tag", "x"}}), Json::array());
  EXPECT_EQ(ok("index_backlinks", {{"path", "/n/a.md"}}), Json::array());
  EXPECT_EQ(ok("index_stats").dump(), R"({"notes":0,"tags":0,"links":0})");
  EXPECT_EQ(ok("index_note_count"), Json(0));
}

TEST_F(Queries, TagsCountNotesOnceAndListEveryRow) {
  // This note has work twice but adds one to its count, so 2 stands for a and b. The lists go by
  // row: b comes twice for work, and the tag total is 4.
  note("/n/b.md", "Bee", 1, 0, {"work", "Work", "work"});
  note("/n/a.md", "Ay", 1, 0, {"work"});
  EXPECT_EQ(ok("index_tags").dump(), R"([{"tag":"Work","count":1},{"tag":"work","count":2}])");
  EXPECT_EQ(ok("index_all_tags").dump(),
            R"([{"path":"/n/a.md","tag":"work"},{"path":"/n/b.md","tag":"Work"},)"
            R"({"path":"/n/b.md","tag":"work"},{"path":"/n/b.md","tag":"work"}])");
  EXPECT_EQ(entries(ok("index_notes_with_tag", {{"tag", "work"}})),
            (std::vector<std::string>{"/n/a.md=Ay", "/n/b.md=Bee", "/n/b.md=Bee"}));
  EXPECT_EQ(entries(ok("index_notes_with_tag", {{"tag", "WORK"}})), std::vector<std::string>{});
  EXPECT_EQ(ok("index_stats").dump(), R"({"notes":2,"tags":4,"links":0})");
  EXPECT_EQ(ok("index_note_count"), Json(2));
}

TEST_F(Queries, BacklinksAreResolvedLinksOrUnresolvedLinksNamingTheStem) {
  const std::string target = "/n/Project Plan.md";
  note(target, "Project Plan", 1, 0, Json::array(), Json::array({link("Project Plan")}));  // links to itself
  note("/n/a.md", "A", 1, 0, Json::array(), Json::array({link("project plan"), link("PROJECT PLAN")}));  // twice: listed once
  note("/n/b.md", "B", 1, 0, Json::array(), Json::array({link("whatever", target)}));
  // The stem is project plan, and neither target equals it: one keeps the extension, the other
  // names a folder.
  note("/n/c.md", "C", 1, 0, Json::array(), Json::array({link("Project Plan.md"), link("Notes/Project Plan")}));
  // The name fits, but the link is resolved to another note, and a resolved link counts for its
  // own path alone.
  note("/n/d.md", "D", 1, 0, Json::array(), Json::array({link("project plan", "/n/other.md")}));
  note("/n/e.md", "  ", 1, 0, Json::array(), Json::array({link("Project Plan")}));
  // Ordered by stored title, so the note with two blanks comes first although it is shown as e.
  EXPECT_EQ(entries(ok("index_backlinks", {{"path", target}})),
            (std::vector<std::string>{"/n/e.md=e", "/n/a.md=A", "/n/b.md=B", "/n/Project Plan.md=Project Plan"}));
  // SQLite folds only ASCII in the stored target: non-ASCII capitals never match.
  note("/n/Été.md", "Été", 1);
  // Folding ASCII alone turns ÉTÉ into ÉtÉ and leaves Été as it is, while the stem is été, so
  // neither matches.
  note("/n/f.md", "F", 1, 0, Json::array(), Json::array({link("ÉTÉ"), link("Été")}));
  EXPECT_EQ(entries(ok("index_backlinks", {{"path", "/n/Été.md"}})), std::vector<std::string>{});
  note("/n/g.md", "G", 1, 0, Json::array(), Json::array({link("été")}));
  EXPECT_EQ(entries(ok("index_backlinks", {{"path", "/n/Été.md"}})), std::vector<std::string>{"/n/g.md=G"});
}

TEST_F(Queries, ReviewCandidatesAreUnopenedRecentUndismissedNotesNewestFirst) {
  // sinceTs is inclusive: with 100, this note at 99 is left out and the next at 100 is in. The
  // opened and dismissed notes are the newest, so they would lead the list if their exclusion
  // failed.
  note("/n/old.md", "Old", 99);
  note("/n/edge.md", "Edge", 100);
  note("/n/new.md", "", 300);
  note("/n/mid.md", "Mid", 200);
  note("/n/opened.md", "Opened", 400);
  note("/n/dismissed.md", "Dismissed", 500);
  ok("index_touch_opened", {{"path", "/n/opened.md"}, {"ts", 1}});
  ok("index_review_dismiss", {{"path", "/n/dismissed.md"}});
  // A limit of 0 gives no rows and a negative one gives them all, as LIMIT does in SQLite.
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {10, R"([{"path":"/n/new.md","name":"new","mtime":300},{"path":"/n/mid.md","name":"Mid","mtime":200},)"
           R"({"path":"/n/edge.md","name":"Edge","mtime":100}])"},
      {2, R"([{"path":"/n/new.md","name":"new","mtime":300},{"path":"/n/mid.md","name":"Mid","mtime":200}])"},
      {0, "[]"},
      {-1, R"([{"path":"/n/new.md","name":"new","mtime":300},{"path":"/n/mid.md","name":"Mid","mtime":200},)"
           R"({"path":"/n/edge.md","name":"Edge","mtime":100}])"},
  };
  for (const auto& [limit, expected] : cases) {
    EXPECT_EQ(ok("index_review_candidates", {{"sinceTs", 100}, {"limit", limit}}).dump(), expected) << limit;
  }
  EXPECT_EQ(fails("index_review_candidates", {{"sinceTs", 1.5}, {"limit", 1}}),
            "invalid args `sinceTs` for command `index_review_candidates`: invalid type: floating point `1.5`, expected i64");
  EXPECT_EQ(fails("index_review_candidates", {{"sinceTs", 1}}),
            "invalid args `limit` for command `index_review_candidates`: command index_review_candidates missing "
            "required key limit");
}

TEST_F(Queries, UnopenedStubsAndStaleListTheirNotesInOrder) {
  note("/n/a.md", "A", 300, 5);
  note("/n/b.md", "B", 100, 0);
  note("/n/c.md", "C", 200, 2);
  note("/n/never.md", "Never", 50, 1);
  ok("index_touch_opened", {{"path", "/n/a.md"}, {"ts", 10}});
  ok("index_touch_opened", {{"path", "/n/c.md"}, {"ts", 30}});
  ok("index_touch_opened", {{"path", "/n/b.md"}, {"ts", 20}});
  struct Case {
    std::string command, key;
    std::int64_t value;
    std::vector<std::string> expected;
  };
  // The bounds are strict. c was opened at 30, so it is missing before 30 and listed before 31; b
  // has 0 words and is no stub at a maximum of 0. A note without an opening time is not in
  // index_unopened. Stubs come by word count (0, 1, 2) and stale notes by mtime, oldest first.
  const std::vector<Case> cases = {
      {"index_unopened", "beforeTs", 30, {"/n/a.md=A", "/n/b.md=B"}},
      {"index_unopened", "beforeTs", 31, {"/n/a.md=A", "/n/b.md=B", "/n/c.md=C"}},
      {"index_stubs", "maxWords", 3, {"/n/b.md=B", "/n/never.md=Never", "/n/c.md=C"}},
      {"index_stubs", "maxWords", 0, {}},
      {"index_stubs", "maxWords", -4, {}},
      {"index_stale", "beforeMtime", 200, {"/n/never.md=Never", "/n/b.md=B"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(entries(ok(c.command, {{c.key, c.value}})), c.expected) << c.command << " " << c.value;
  }
}

TEST_F(Queries, OrphansHaveNoResolvedLinkOutAndNoneIn) {
  // An unresolved link does not count as a link out, so this note is an orphan; the next is not,
  // since its resolved link to itself counts.
  note("/n/alone.md", "Alone", 1, 0, Json::array(), Json::array({link("nowhere")}));
  note("/n/self.md", "Self", 1, 0, Json::array(), Json::array({link("self", "/n/self.md")}));
  note("/n/out.md", "Out", 1, 0, Json::array(), Json::array({link("in", "/n/in.md")}));
  note("/n/in.md", "In", 1);
  note("/n/empty.md", "", 1);
  EXPECT_EQ(entries(ok("index_orphans")), (std::vector<std::string>{"/n/alone.md=Alone", "/n/empty.md=empty"}));
}

TEST_F(Queries, BrokenLinksAreListedWithRepeats) {
  // b is stored before a, and z before y, so the answer shows the sort by source path, then
  // target. The resolved link is absent.
  note("/n/b.md", "B", 1, 0, Json::array(), Json::array({link("z"), link("y"), link("z"), link("ok", "/n/a.md")}));
  note("/n/a.md", "A", 1, 0, Json::array(), Json::array({link("x")}));
  EXPECT_EQ(ok("index_broken_links").dump(),
            R"([{"sourcePath":"/n/a.md","target":"x"},{"sourcePath":"/n/b.md","target":"y"},)"
            R"({"sourcePath":"/n/b.md","target":"z"},{"sourcePath":"/n/b.md","target":"z"}])");
}

TEST_F(Queries, AnUnreadableRowFailsTheMtimesButIsLeftOutOfOtherLists) {
  note("/n/a.md", "A", 100);
  note("/n/b.md", "B", 200);
  {
    Database d = db();
    // A column declared INTEGER still takes 1.5: SQLite keeps the value as REAL when it cannot
    // become an integer without loss.
    d.exec("UPDATE notes SET mtime = 1.5 WHERE path = '/n/b.md'");
  }
  EXPECT_EQ(fails("index_note_mtimes"), "Invalid column type Real at index: 1, name: mtime");
  // The path and title of b can still be read, so it is listed, and first, because 1.5 sorts below
  // 100.
  EXPECT_EQ(entries(ok("index_stale", {{"beforeMtime", 1000}})), (std::vector<std::string>{"/n/b.md=B", "/n/a.md=A"}));
  // This answer carries the mtime, so the unreadable row is dropped and the rest is still given.
  EXPECT_EQ(ok("index_review_candidates", {{"sinceTs", 0}, {"limit", -1}}).dump(),
            R"([{"path":"/n/a.md","name":"A","mtime":100}])");
  {
    Database d = db();
    d.exec("UPDATE notes SET mtime = 300 WHERE path = '/n/b.md'");
  }
  auto mtimes = ok("index_note_mtimes");
  EXPECT_EQ(mtimes.size(), 2u);
  EXPECT_EQ(mtimes[0].dump(), R"({"path":"/n/a.md","mtime":100})");
}

TEST_F(Queries, AListCommandFailsWithTheOpenersText) {
  vellumly::testing::write_file(home.app_data(), "not a folder");
  for (const char* name : {"index_stats", "index_orphans", "index_tags", "views_list"}) {
    EXPECT_EQ(fails(name), "Not a directory (os error 20)") << name;
  }
}


TEST_F(Queries, TheLinkGraphAnswersTheNotesUnderAFolderAndTheirLinkNamesInOrder) {
  note("/n/b.md", "B", 20, 0, Json::array(), {link("Zed"), link("a", "/n/a.md"), link("Missing")});
  note("/n/a.md", "A", 10, 0, Json::array(), Json::array({link("b", "/n/b.md")}));
  note("/n/sub/c.md", "C", 30);
  note("/n2/d.md", "D", 40, 0, Json::array(), Json::array({link("a", "/n/a.md")}));
  // As a LIKE pattern, /n%/ would also cover the notes under /n/ and /n2/; as text it matches this
  // path alone.
  note("/n%/e.md", "E", 50, 0, Json::array(), Json::array({link("a")}));
  // Stored again: its old links must not linger, its new ones come in their new order.
  note("/n/a.md", "A", 11, 0, Json::array(), {link("Missing"), link("b", "/n/b.md")});
  // sources holds indexes into paths, one per entry of targets: 1,1,1 are the three links of b and
  // 0,0 the two of a. b's links come first because those of a were written anew by the second
  // store. Targets are the names as written, so a resolved link gives a and not /n/a.md.
  EXPECT_EQ(ok("index_linked_notes", {{"prefix", "/n/"}}).dump(),
            R"({"paths":["/n/a.md","/n/b.md","/n/sub/c.md"],"mtimes":[11,20,30],)"
            R"("sources":[1,1,1,0,0],"targets":["Zed","a","Missing","Missing","b"]})");
  EXPECT_EQ(ok("index_linked_notes", {{"prefix", "/none/"}}).dump(), R"({"paths":[],"mtimes":[],"sources":[],"targets":[]})");
  // The prefix is text, not a pattern.
  EXPECT_EQ(ok("index_linked_notes", {{"prefix", "/n%/"}})["paths"], Json::array({"/n%/e.md"}));
  EXPECT_EQ(fails("index_linked_notes"),
            "invalid args `prefix` for command `index_linked_notes`: command index_linked_notes missing required key prefix");
}

}  // namespace
}  // namespace vellumly::index::testing
