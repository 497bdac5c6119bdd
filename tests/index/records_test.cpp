/*
 * Checks how notes are decoded, stored, replaced and removed in a SQLite-backed index. Two plain
 * tests call the payload reader and the LIKE escaper directly; the others mostly run commands by
 * name through the fixture, where ok gives the reply and fails the error message, and then read
 * the tables back with rows. Its results join columns with | and print NULL as ∅. A trigger on the
 * tags table refuses one chosen tag, which makes a write fail in the middle of a note.
 */
#include "index/records.hpp"

#include <gtest/gtest.h>

#include "index_fixture.hpp"

namespace vellumly::index::testing {
namespace {

using Records = IndexFixture;

// Leaves out wordCount, so these payloads rely on the reader accepting a note without one. The
// lists default to empty arrays rather than being absent, as a payload without tags is refused.
Json payload(const std::string& path, Json tags = Json::array(), Json links = Json::array(),
             Json frontmatter = Json::array()) {
  return {{"note", {{"path", path}, {"title", "T"}, {"mtime", 1}}},
          {"tags", std::move(tags)},
          {"links", std::move(links)},
          {"frontmatter", std::move(frontmatter)}};
}

TEST(UpsertPayloadDecoding, ObjectAndArrayFormsAndTheirMessages) {
  struct Case {
    std::string text;
    std::string expected;  // the decoded record, or the reader's message
  };
  // Flattens a record to one line, so that one string comparison covers the note and its three
  // lists in stored order. A missing and a null resolvedPath both print as ∅.
  auto show = [](const UpsertPayload& p) {
    std::string s = p.note.path + "," + p.note.title + "," + std::to_string(p.note.mtime) + "," +
                    std::to_string(p.note.word_count);
    for (const auto& t : p.tags) s += " #" + t;
    for (const auto& l : p.links) s += " ->" + l.target + "=" + l.resolved_path.value_or("∅");
    for (const auto& f : p.frontmatter) s += " " + f.key + ":" + f.value + "@" + std::to_string(f.position);
    return s;
  };
  // The first three entries decode; the others must fail with exactly the message given. Duplicate
  // tags and keys survive, and unknown object keys are skipped. In array form a trailing word
  // count or position may be left out and becomes 0, but a link needs its second element even when
  // that is null. Columns count from 1 and mark where the reader gave up: a note array cut short
  // after "A" closes at character 14. Editing a literal therefore shifts the column in its
  // message.
  const std::vector<Case> cases = {
      {R"({"note":{"path":"/a.md","title":"A","mtime":-3,"wordCount":-5,"extra":1},"tags":["x","x"],)"
       R"("links":[{"target":"b"},{"target":"c","resolvedPath":null},{"target":"d","resolvedPath":"/d.md"}],)"
       R"("frontmatter":[{"key":"k","value":"v"},{"key":"k","value":"w","position":1}],"more":true})",
       "/a.md,A,-3,-5 #x #x ->b=∅ ->c=∅ ->d=/d.md k:v@0 k:w@1"},
      {R"([["/a.md","A",7],[],[["b",null],["c","/c.md"]],[["k","v"],["k","w",2]]])", "/a.md,A,7,0 ->b=∅ ->c=/c.md k:v@0 k:w@2"},
      {R"([["/a.md","A",7,9],["t"],[],[]])", "/a.md,A,7,9 #t"},
      // array forms that are too short or too long
      {R"([["/a.md","A",7],[],[]])", "invalid length 3, expected struct UpsertPayload with 4 elements at line 1 column 23"},
      {R"([["/a.md","A"],[],[],[]])", "invalid length 2, expected struct NoteRecord with 4 elements at line 1 column 14"},
      {R"([["/a.md","A",7],[],[["b"]],[]])", "invalid length 1, expected struct LinkRow with 2 elements at line 1 column 26"},
      {R"([["/a.md","A",7],[],[],[["k"]]])", "invalid length 1, expected struct FrontmatterRow with 3 elements at line 1 column 29"},
      {R"([["/a.md","A",7,0,1],[],[],[]])", "invalid length 5, expected fewer elements in array at line 1 column 20"},
      {R"([["/a.md","A",7],[],[],[],[]])", "invalid length 5, expected fewer elements in array at line 1 column 29"},
      // object forms
      {R"({"note":{"path":"/a.md","title":"A","mtime":1},"links":[],"frontmatter":[]})", "missing field `tags` at line 1 column 75"},
      {R"({"note":{"path":"/a.md","path":"/b.md","title":"A","mtime":1},"tags":[],"links":[],"frontmatter":[]})",
       "duplicate field `path` at line 1 column 30"},
      {R"({"note":{"path":"/a.md","title":"A"},"tags":[],"links":[],"frontmatter":[]})", "missing field `mtime` at line 1 column 36"},
      {R"({"note":"x","tags":[],"links":[],"frontmatter":[]})", "invalid type: string \"x\", expected struct NoteRecord at line 1 column 11"},
      {R"(5)", "invalid type: integer `5`, expected struct UpsertPayload at line 1 column 1"},
      {R"([["/a.md","A",7],[],["b"],[]])", "invalid type: string \"b\", expected struct LinkRow at line 1 column 24"},
      {R"([["/a.md","A",7],[],[],[5]])", "invalid type: integer `5`, expected struct FrontmatterRow at line 1 column 25"},
      // numbers and nulls
      {R"([["/a.md","A",1.5],[],[],[]])", "invalid type: floating point `1.5`, expected i64 at line 1 column 17"},
      {R"([["/a.md","A",1e12],[],[],[]])", "invalid type: floating point `1000000000000.0`, expected i64 at line 1 column 18"},
      {R"([["/a.md","A","12"],[],[],[]])", "invalid type: string \"12\", expected i64 at line 1 column 18"},
      {R"([["/a.md","A",9223372036854775808],[],[],[]])",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 33"},
      {R"([["/a.md",null,1],[],[],[]])", "invalid type: null, expected a string at line 1 column 14"},
      {R"([["/a.md","A",1],[null],[],[]])", "invalid type: null, expected a string at line 1 column 22"},
  };
  for (const auto& c : cases) {
    try {
      // A decoded record is compared here and a thrown message in the handler. EXPECT_EQ does not
      // throw on a mismatch, so the handler sees only reader errors.
      EXPECT_EQ(show(json::from_text<UpsertPayload>(c.text)), c.expected) << c.text;
    } catch (const json::Error& e) {
      EXPECT_EQ(std::string(e.what()), c.expected) << c.text;
    }
  }
}

TEST(EscapeLike, EscapesTheBackslashFirst) {
  // If the backslash came last, the one just put before a wildcard would be doubled: 100% would
  // become 100\% and then 100\\%, where the percent sign is a wildcard again.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""}, {"plain", "plain"}, {"100%", "100\\%"}, {"a_b", "a\\_b"}, {"C:\\N", "C:\\\\N"}, {"\\%_", "\\\\\\%\\_"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(escape_like(in), out) << in;
}

TEST_F(Records, AnUpsertReplacesChildrenAndKeepsOpenedAt) {
  ok("index_upsert", {{"payload", payload("/n/a.md", {"x", "x", "y"}, {{{"target", "b"}}, {{"target", "c"}, {"resolvedPath", "/n/c.md"}}},
                                          {{{"key", "k"}, {"value", "v"}}})}});
  // Sets opened_at, which none of the payloads here carry; the second upsert has to leave it
  // alone.
  ok("index_touch_opened", {{"path", "/n/a.md"}, {"ts", 42}});
  EXPECT_EQ(rows("SELECT tag FROM tags ORDER BY rowid"), (std::vector<std::string>{"x", "x", "y"}));
  EXPECT_EQ(rows("SELECT target, resolved_path FROM links ORDER BY rowid"), (std::vector<std::string>{"b|∅", "c|/n/c.md"}));

  // Links and frontmatter are empty this time, so the second write must delete old child rows and
  // not just add new ones.
  Json again = payload("/n/a.md", {"z"});
  again["note"] = {{"path", "/n/a.md"}, {"title", "New"}, {"mtime", 9}, {"wordCount", 3}};
  ok("index_upsert", {{"payload", again}});
  // 42 comes from the touch and the other values from the second payload; deleting and reinserting
  // the note row without carrying opened_at over would lose it.
  EXPECT_EQ(rows("SELECT path, title, mtime, word_count, opened_at FROM notes"),
            std::vector<std::string>{"/n/a.md|New|9|3|42"});
  EXPECT_EQ(rows("SELECT tag FROM tags"), std::vector<std::string>{"z"});
  EXPECT_TRUE(rows("SELECT * FROM links").empty());
  EXPECT_TRUE(rows("SELECT * FROM frontmatter").empty());
}

TEST_F(Records, AnUndecodablePayloadChangesNothing) {
  ok("index_upsert", {{"payload", payload("/n/a.md", {"keep"})}});
  Json bad = payload("/n/a.md");
  bad.erase("tags");
  // The argument is already parsed JSON, so the message lacks the line and column that decoding
  // from text adds.
  EXPECT_EQ(fails("index_upsert", {{"payload", bad}}),
            "invalid args `payload` for command `index_upsert`: missing field `tags`");
  // The good note comes first, yet the checks below find no trace of it: the whole batch has to be
  // decoded before anything is written.
  EXPECT_EQ(fails("index_upsert_batch", {{"payloads", {payload("/n/b.md"), bad}}}),
            "invalid args `payloads` for command `index_upsert_batch`: missing field `tags`");
  EXPECT_EQ(rows("SELECT path, tag FROM tags"), std::vector<std::string>{"/n/a.md|keep"});
  EXPECT_EQ(rows("SELECT path FROM notes"), std::vector<std::string>{"/n/a.md"});
}

TEST_F(Records, AnEmptyBatchCreatesTheIndex) {
  EXPECT_EQ(ok("index_upsert_batch", {{"payloads", Json::array()}}), Json(nullptr));
  EXPECT_TRUE(std::filesystem::exists(home.app_data() / "index.db"));
}

TEST_F(Records, ABatchStopsAtTheFailingNoteAndKeepsTheOnesBefore) {
  {
    Database d = db();
    // The database itself refuses the second note, the way a full disk or a lock would.
    d.exec("CREATE TRIGGER refuse BEFORE INSERT ON tags WHEN NEW.tag = 'boom' BEGIN SELECT RAISE(ABORT, 'tag refused'); END");
  }
  ok("index_upsert", {{"payload", payload("/n/b.md", {"old-b"})}});
  // RAISE(ABORT) undoes only the failing INSERT and leaves the transaction open, so new-b and the
  // removal of old-b are undone only if the writer rolls them back itself.
  EXPECT_EQ(fails("index_upsert_batch",
                  {{"payloads", {payload("/n/a.md", {"a"}), payload("/n/b.md", {"new-b", "boom"}), payload("/n/c.md")}}}),
            "tag refused");
  EXPECT_EQ(rows("SELECT path, tag FROM tags ORDER BY path"), (std::vector<std::string>{"/n/a.md|a", "/n/b.md|old-b"}));
  EXPECT_EQ(rows("SELECT path FROM notes ORDER BY path"), (std::vector<std::string>{"/n/a.md", "/n/b.md"}));
  // The same refusal through the single upsert leaves the note as it was.
  EXPECT_EQ(fails("index_upsert", {{"payload", payload("/n/b.md", {"boom"})}}), "tag refused");
  EXPECT_EQ(rows("SELECT tag FROM tags WHERE path = '/n/b.md'"), std::vector<std::string>{"old-b"});
}

// Several notes share a commit; a refused note still keeps every note before it, in its own
// commit or an earlier one, and nothing after it.
TEST_F(Records, ABatchInSeveralCommitsKeepsTheNotesBeforeTheFailingOne) {
  const auto record = [](const std::string& path, const std::string& tag) {
    return UpsertPayload{NoteRecord{path, "T", 2, 0}, {tag}, {}, {}};
  };
  const std::vector<UpsertPayload> batch = {record("/n/1.md", "a"), record("/n/2.md", "b"), record("/n/3.md", "c"),
                                            record("/n/4.md", "boom"), record("/n/5.md", "e")};
  struct Case {
    std::size_t notes_per_commit;
    std::vector<std::string> kept;
  };
  // The commit size must not change the outcome. With 2, notes 3 and 4 share a transaction, so
  // undoing note 4 must spare note 3; with 10 all of them share one; with 1 each has its own.
  for (const Case& c : {Case{2, {"/n/1.md|a", "/n/2.md|b", "/n/3.md|c", "/n/4.md|old"}},
                        Case{10, {"/n/1.md|a", "/n/2.md|b", "/n/3.md|c", "/n/4.md|old"}},
                        Case{1, {"/n/1.md|a", "/n/2.md|b", "/n/3.md|c", "/n/4.md|old"}}}) {
    SCOPED_TRACE(c.notes_per_commit);
    Database d = db();
    // The trigger from the round before has to go, because CREATE TRIGGER fails on a name already
    // in use.
    d.exec("DELETE FROM notes; DELETE FROM tags; DROP TRIGGER IF EXISTS refuse");
    NoteWriter(d).upsert(record("/n/4.md", "old"));
    d.exec("CREATE TRIGGER refuse BEFORE INSERT ON tags WHEN NEW.tag = 'boom' BEGIN SELECT RAISE(ABORT, 'tag refused'); END");
    try {
      NoteWriter(d).upsert_all(batch, c.notes_per_commit, 60'000);
      ADD_FAILURE() << "the refused note went in";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "tag refused");
    }
    EXPECT_EQ(rows("SELECT path, tag FROM tags ORDER BY path"), c.kept);
    // sqlite3_get_autocommit returns nonzero only outside a transaction, so this shows whether the
    // error path closed the one it was in.
    EXPECT_TRUE(sqlite3_get_autocommit(d.handle())) << "a transaction was left open";
  }
  // Without the refusal every note goes in, however the commits fall.
  Database d = db();
  // The last round leaves its trigger and four notes behind. The batch writes over those four and
  // adds the fifth, so the count is 5 and not 9.
  d.exec("DROP TRIGGER refuse");
  NoteWriter(d).upsert_all(batch, 2, 0);
  EXPECT_EQ(rows("SELECT count(*) FROM notes"), std::vector<std::string>{"5"});
}

TEST_F(Records, TheSamePathTwiceInABatchKeepsTheSecond) {
  ok("index_upsert_batch", {{"payloads", {payload("/n/a.md", {"first"}), payload("/n/a.md", {"second"})}}});
  EXPECT_EQ(rows("SELECT tag FROM tags"), std::vector<std::string>{"second"});
}

TEST_F(Records, RemoveTakesEveryRowOfTheNoteButNotTheLinksToItOrItsDismissal) {
  ok("index_upsert", {{"payload", payload("/n/a.md", {"t"}, {{{"target", "b"}}}, {{{"key", "k"}, {"value", "v"}}})}});
  // This link row belongs to b and only points at a, so it must outlive a.
  ok("index_upsert", {{"payload", payload("/n/b.md", Json::array(), {{{"target", "a"}, {"resolvedPath", "/n/a.md"}}})}});
  ok("index_set_tasks", {{"path", "/n/a.md"}, {"tasks", {{{"line", 1}, {"text", "do"}, {"done", false}}}}});
  ok("index_review_dismiss", {{"path", "/n/a.md"}});
  ok("index_remove", {{"path", "/n/a.md"}});
  ok("index_remove", {{"path", "/n/never.md"}});
  EXPECT_EQ(rows("SELECT path FROM notes"), std::vector<std::string>{"/n/b.md"});
  EXPECT_TRUE(rows("SELECT * FROM tags").empty());
  EXPECT_TRUE(rows("SELECT * FROM frontmatter").empty());
  EXPECT_TRUE(rows("SELECT * FROM note_tasks").empty());
  EXPECT_EQ(rows("SELECT source_path FROM links"), std::vector<std::string>{"/n/b.md"});
  EXPECT_EQ(rows("SELECT path FROM dismissed_reviews"), std::vector<std::string>{"/n/a.md"});
}

TEST_F(Records, RemovePrefixTakesTheFolderWithExactCaseAndBothSeparators) {
  // Four paths fall under /w/Notes: the path itself, a child with either separator and a nested
  // one. Its other neighbours differ in case or go on with a character that is no separator. The
  // last four pair a literal % or _ with a path it would match as a LIKE wildcard.
  const std::vector<std::string> paths = {"/w/Notes",      "/w/Notes/a.md", "/w/Notes\\b.md", "/w/Notes/sub/c.md",
                                          "/w/notes/d.md", "/w/Notes2/e.md", "/w/Notes.md",  "/w/NOTES/f.md",
                                          "/w/100%/x.md",  "/w/1000/x.md",  "/w/a_b/x.md",   "/w/axb/x.md"};
  for (const auto& p : paths) {
    ok("index_upsert", {{"payload", payload(p, {"t"}, {{{"target", "x"}}}, {{{"key", "k"}, {"value", "v"}}})}});
    ok("index_set_tasks", {{"path", p}, {"tasks", {{{"line", 1}, {"text", "do"}, {"done", false}}}}});
  }
  ok("index_remove_prefix", {{"prefix", "/w/Notes"}});
  ok("index_remove_prefix", {{"prefix", "/w/100%"}});
  ok("index_remove_prefix", {{"prefix", "/w/a_b"}});
  // Listed in SQLite's default byte order: digits, then capitals, then small letters, so NOTES
  // comes before Notes.
  const std::vector<std::string> left = {"/w/1000/x.md", "/w/NOTES/f.md", "/w/Notes.md",
                                         "/w/Notes2/e.md", "/w/axb/x.md",  "/w/notes/d.md"};
  for (const auto& [table, column] : std::vector<std::pair<std::string, std::string>>{
           {"notes", "path"}, {"tags", "path"}, {"frontmatter", "path"}, {"links", "source_path"}, {"note_tasks", "path"}}) {
    EXPECT_EQ(rows("SELECT " + column + " FROM " + table + " ORDER BY 1"), left) << table;
  }
}

}  // namespace
}  // namespace vellumly::index::testing
