/*
 * Follows the index file through creation, upgrade of an older layout, changes of identity,
 * clearing, and failures to lock or open it. Tests drive the commands through the fixture and then
 * inspect the tables with SQL, sometimes after preparing or altering the file directly. The
 * identity is a model name with a dimension, and a change to either empties the index. Tests here
 * that store chunks set the identity first.
 */
#include <sys/stat.h>

#include "rag_fixture.hpp"

namespace vellumly::rag::testing {
namespace {

namespace fs = std::filesystem;

using Store = RagFixture;

TEST_F(Store, AFirstOpenCreatesThePrivateFolderAndFileAndCountsNothing) {
  // Nothing may exist yet, or the test would not show that the first command creates the folder.
  ASSERT_FALSE(fs::exists(home.app_data()));
  EXPECT_EQ(ok("rag_status"), (Json{{"chunks", 0}, {"docs", 0}}));
  struct stat st {};
  ASSERT_EQ(::stat(db_file().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: 0600 is read and write for the
  // owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(rows("SELECT name FROM pragma_table_info('chunks')"),
            (std::vector<std::string>{"id", "path", "ord", "text", "start_offset", "end_offset"}));
  // The filter hides SQLite's internal tables, such as the one it keeps for AUTOINCREMENT keys. No
  // vector table is listed, as no identity or chunk has been stored.
  EXPECT_EQ(rows("SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY name"),
            (std::vector<std::string>{"chunks", "doc_hashes", "meta", "note_vectors"}));
  // A second open changes nothing.
  EXPECT_EQ(ok("rag_status"), (Json{{"chunks", 0}, {"docs", 0}}));
}

TEST_F(Store, AnOldFileWithFourChunkColumnsGainsTheOffsets) {
  fs::create_directories(home.app_data());
  {
    // This layout lacks both offset columns and the note_vectors table. The block ends the
    // connection before the command opens the file.
    auto old = Database::open(db_file());
    old.exec(
        "CREATE TABLE chunks(id INTEGER PRIMARY KEY AUTOINCREMENT, path TEXT NOT NULL, ord INTEGER NOT NULL, text TEXT NOT NULL);"
        "CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT);"
        "CREATE TABLE doc_hashes(path TEXT PRIMARY KEY, hash TEXT);"
        "INSERT INTO chunks(path, ord, text) VALUES ('a.md', 0, 'one'), ('a.md', 1, 'two'), ('b.md', 0, 'three');");
  }
  EXPECT_EQ(ok("rag_status"), (Json{{"chunks", 3}, {"docs", 2}}));
  // Old rows keep their order and text, and their new offsets are null, shown here as ∅.
  EXPECT_EQ(rows("SELECT path, ord, text, start_offset, end_offset FROM chunks ORDER BY id"),
            (std::vector<std::string>{"a.md|0|one|∅|∅", "a.md|1|two|∅|∅", "b.md|0|three|∅|∅"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name='note_vectors'"), 1);
}

TEST_F(Store, TheIdentityRule) {
  // Each case starts from model "m" at 3 with one stored note and its note vector.
  struct Case {
    std::string name;
    std::string model;
    std::int64_t dim;
    bool wiped;
  };
  const Case cases[] = {
      {"the same pair keeps the chunks", "m", 3, false},
      {"another model wipes", "n", 3, true},
      {"another dimension wipes", "m", 4, true},
      {"a model differing only in case wipes", "M", 3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing removes the previous case's note but keeps the identity, which the next line puts
    // back to the starting pair.
    ok("rag_clear");
    identity("m", 3);
    upsert("a.md", Json::array({item(0, "one", {1, 0, 0})}));
    ok("note_vectors_rebuild");
    identity(c.model, c.dim);
    const std::int64_t left = c.wiped ? 0 : 1;
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunks"), left);
    EXPECT_EQ(count("SELECT COUNT(*) FROM doc_hashes"), left);
    EXPECT_EQ(count("SELECT COUNT(*) FROM note_vectors"), left);
    // A wipe drops the vector table, and setting the new identity does not create it again; the
    // upsert is what brings it into being.
    EXPECT_EQ(has_vector_table(), !c.wiped);
    // The new pair is recorded even when everything stored under the old one has gone.
    EXPECT_EQ(rows("SELECT key, value FROM meta ORDER BY key"),
              (std::vector<std::string>{"dim|" + std::to_string(c.dim), "model_id|" + c.model}));
    identity("m", 3);
  }
}

TEST_F(Store, AStoredDimensionTextOfAnotherFormWipes) {
  identity("m", 768);
  upsert("a.md", Json::array({item(0, "one", std::vector<float>(768, 0.5f))}));
  // A lenient number reader would take these texts as 768. The identity is compared as exact text,
  // so they count as a different dimension.
  for (const char* stored : {"0768", " 768", "+768"}) {
    SCOPED_TRACE(stored);
    db().prepare("UPDATE meta SET value = ?1 WHERE key = 'dim'").bind(1, std::string_view(stored)).run();
    // The previous round wiped the index, so a chunk is stored again; otherwise the zero count
    // below would prove nothing.
    upsert("a.md", Json::array({item(0, "one", std::vector<float>(768, 0.5f))}));
    identity("m", 768);
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunks"), 0);
    EXPECT_EQ(rows("SELECT value FROM meta WHERE key='dim'"), std::vector<std::string>{"768"});
  }
  // A dimension stored as a BLOB is not the text "768" either.
  upsert("a.md", Json::array({item(0, "one", std::vector<float>(768, 0.5f))}));
  db().exec("UPDATE meta SET value = CAST('768' AS BLOB) WHERE key = 'dim'");
  identity("m", 768);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks"), 0);
}

TEST_F(Store, ADimensionBelowOneIsRefusedAndChangesNothing) {
  identity("m", 2);
  upsert("a.md", Json::array({item(0, "one", {1, 0})}));
  // The values cover the boundary at 0, the first negative number and the lowest one the type can
  // hold.
  for (std::int64_t dim : {std::int64_t{0}, std::int64_t{-1}, std::numeric_limits<std::int64_t>::min()}) {
    EXPECT_EQ(fails("rag_ensure_identity", {{"modelId", "other"}, {"dim", dim}}),
              "refusing to set index identity with dim " + std::to_string(dim));
  }
  // The refusal comes before any write: the chunk is still there, and the model is still "m"
  // although the request named another.
  EXPECT_EQ(ok("rag_status"), (Json{{"chunks", 1}, {"docs", 1}}));
  EXPECT_EQ(rows("SELECT value FROM meta WHERE key='model_id'"), std::vector<std::string>{"m"});
  // Arguments are checked before the file is opened.
  EXPECT_EQ(fails("rag_ensure_identity", {{"modelId", "m"}, {"dim", 1.5}}),
            "invalid args `dim` for command `rag_ensure_identity`: invalid type: floating point `1.5`, expected i64");
}

TEST_F(Store, AClearEmptiesEverythingButTheIdentity) {
  EXPECT_EQ(ok("rag_clear"), Json(nullptr));  // a new file
  identity("m", 2);
  upsert("a.md", Json::array({item(0, "one", {1, 0}), item(1, "two", {0, 1})}));
  // A note without items leaves a hash but no chunk, which makes the two counts differ.
  upsert("empty.md", Json::array());
  ok("note_vectors_rebuild");
  // docs counts notes with chunks, not hashes.
  EXPECT_EQ(ok("rag_status"), (Json{{"chunks", 2}, {"docs", 1}}));
  EXPECT_EQ(ok("rag_clear"), Json(nullptr));
  EXPECT_EQ(ok("rag_status"), (Json{{"chunks", 0}, {"docs", 0}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM doc_hashes"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM note_vectors"), 0);
  EXPECT_FALSE(has_vector_table());
  EXPECT_EQ(rows("SELECT key, value FROM meta ORDER BY key"), (std::vector<std::string>{"dim|2", "model_id|m"}));
}

TEST_F(Store, AWriteLockHeldPastTheBusyWaitGivesSqlitesBusyText) {
  identity("m", 2);
  Database holder = db();
  // BEGIN IMMEDIATE takes the write lock at once, without writing. Both commands below then wait
  // out the full busy timeout, hence at least twice that time in total.
  holder.exec("BEGIN IMMEDIATE");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(fails("rag_clear"), "database is locked");
  EXPECT_EQ(fails("rag_upsert", {{"path", "a.md"}, {"items", Json::array({item(0, "x", {1, 0})})}, {"hash", "h"}}),
            "database is locked");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2 * kTestBusyTimeout);
  holder.exec("ROLLBACK");
  ok("rag_clear");
}

TEST_F(Store, AnUnopenableFileFailsEveryCommandWithTheOpenersText) {
  fs::create_directories(db_file());  // a folder where the file should be
  const std::string text = fails("rag_status");
  EXPECT_EQ(text, "unable to open database file");
  // A dim of 0 gets the opener's text here instead of its own refusal, so the file is opened
  // before the range is checked.
  EXPECT_EQ(fails("rag_ensure_identity", {{"modelId", "m"}, {"dim", 0}}), text);
  EXPECT_EQ(fails("rag_query", {{"embedding", Json::array({1})}, {"k", 1}}), text);
  EXPECT_EQ(fails("vectors_all_pairs", {{"floor", 0.5}}), text);
}

TEST_F(Store, TheDiagnosticsReportShowsTheCounts) {
  identity("m", 2);
  upsert("a.md", Json::array({item(0, "one", {1, 0}), item(1, "two", {0, 1})}));
  upsert("b.md", Json::array({item(0, "three", {1, 1})}));
  const std::string report = ok("collect_diagnostics").get<std::string>();
  // The newline in the search text keeps a count such as 30 from passing as 3.
  EXPECT_NE(report.find("index_counts: notes=2 chunks=3\n"), std::string::npos) << report;
}

}  // namespace
}  // namespace vellumly::rag::testing
