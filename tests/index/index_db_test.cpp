/*
 * Checks how the index database is opened, created, upgraded and kept, through both the open
 * functions and the app's commands. The helpers db() and rows() open a connection of their own on
 * each call, so what a test reads back comes from the file and not from the connection that wrote
 * it. Bare blocks around a connection close it before the next step inspects, replaces or reopens
 * the file.
 */
#include "index/index_db.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "index_fixture.hpp"

namespace vellumly::index::testing {
namespace {

namespace fs = std::filesystem;

using IndexDb = IndexFixture;

TEST_F(IndexDb, AnIndexFileReplacedWhileRunningGetsItsTablesAgain) {
  { Database d = db(); }
  { Database d = db(); }  // the second open skips the schema statements
  // The write-ahead log and its shared-memory file go with the database, so nothing of the old
  // index can be carried into the new one.
  for (const char* name : {"index.db", "index.db-wal", "index.db-shm"}) fs::remove(home.app_data() / name);
  { Database d = db(); }
  EXPECT_EQ(rows("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN ('notes', 'note_tasks')"),
            (std::vector<std::string>{"2"}));
}

TEST_F(IndexDb, AFileReplacedWithTheSameSchemaCookieIsRepairedByTheNextCommand) {
  note("/n/a.md", "a", 1, 0, {"t"});
  const std::string cookie = rows("PRAGMA schema_version").at(0);
  // A stranger's database that happens to carry the same cookie and has none of our tables.
  const fs::path stranger = home.root() / "stranger.db";
  {
    Database other = Database::open(stranger);
    // SQLite moves the schema cookie on when the schema changes, so a check of the cookie alone
    // sees no difference here. The number is set after the table is made, because creating the
    // table would change it again.
    other.exec("CREATE TABLE unrelated(x); PRAGMA schema_version = " + cookie + ";");
  }
  fs::rename(stranger, home.app_data() / "index.db");
  EXPECT_EQ(ok("index_all_tags"), Json::array());
  note("/n/b.md", "b", 2, 0, {"u"});
  EXPECT_EQ(ok("index_all_tags").dump(), R"([{"path":"/n/b.md","tag":"u"}])");
}

TEST_F(IndexDb, StudyUseOfAKeptConnectionSyncsFullyAndTheIndexGoesBackToNormal) {
  // In SQLite, synchronous is 1 for NORMAL and 2 for FULL. It belongs to a connection and not to
  // the file, so a connection used for both purposes has to be switched in both directions; the
  // repeated Study step checks that asking twice keeps it at 2.
  const std::vector<std::pair<Durability, std::int64_t>> steps = {
      {Durability::Index, 1}, {Durability::Study, 2}, {Durability::Study, 2}, {Durability::Index, 1}};
  for (const auto& [durability, expected] : steps) {
    Database& kept = kept_index_db_at(home.app_data(), durability);
    Statement st = kept.prepare("PRAGMA synchronous");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.column_int(0), expected);
  }
  Statement journal = kept_index_db_at(home.app_data()).prepare("PRAGMA journal_mode");
  ASSERT_TRUE(journal.step());
  EXPECT_EQ(journal.column_text(0), "wal");
  close_kept_index_dbs();
}

TEST_F(IndexDb, AFreshIndexHasEveryTableIndexAndColumn) {
  ASSERT_FALSE(fs::exists(home.app_data()));
  { Database d = db(); }
  ASSERT_TRUE(fs::exists(home.app_data() / "index.db"));

  // Rowid order is the order of creation, so moving a table within the schema changes this list.
  // sqlite_sequence is SQLite's own table, there because views uses AUTOINCREMENT.
  EXPECT_EQ(rows("SELECT name FROM sqlite_master WHERE type = 'table' AND name <> 'sqlite_sequence' ORDER BY rowid"),
            (std::vector<std::string>{"notes", "tags", "links", "frontmatter", "views", "template_overrides",
                                      "custom_templates", "dismissed_clusters", "dismissed_reviews", "note_tasks"}));
  // Indexes that SQLite makes by itself for primary keys have no sql text and are left out.
  EXPECT_EQ(rows("SELECT name || ':' || tbl_name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL "
                 "ORDER BY rowid"),
            (std::vector<std::string>{"idx_tags_tag:tags", "idx_tags_path:tags", "idx_links_target:links",
                                      "idx_links_source:links", "idx_frontmatter_path:frontmatter",
                                      "idx_frontmatter_key:frontmatter", "idx_note_tasks_path:note_tasks",
                                      "idx_note_tasks_done_due:note_tasks"}));

  // name|type|notnull|default|pk for every column, in order.
  const std::vector<std::pair<std::string, std::vector<std::string>>> columns = {
      {"notes",
       {"path|TEXT|0|∅|1", "title|TEXT|1|∅|0", "mtime|INTEGER|1|∅|0", "word_count|INTEGER|1|0|0",
        "opened_at|INTEGER|0|∅|0"}},
      {"tags", {"path|TEXT|1|∅|0", "tag|TEXT|1|∅|0"}},
      {"links", {"source_path|TEXT|1|∅|0", "target|TEXT|1|∅|0", "resolved_path|TEXT|0|∅|0"}},
      {"frontmatter", {"path|TEXT|1|∅|0", "key|TEXT|1|∅|0", "value|TEXT|1|∅|0", "position|INTEGER|1|0|0"}},
      {"views",
       {"id|INTEGER|0|∅|1", "name|TEXT|1|∅|0", "type|TEXT|1|∅|0", "definition_json|TEXT|1|∅|0",
        "created_at|INTEGER|0|∅|0", "updated_at|INTEGER|0|∅|0"}},
      {"template_overrides", {"gen_type|TEXT|0|∅|1", "prompt|TEXT|1|∅|0", "updated_at|INTEGER|1|∅|0"}},
      {"custom_templates",
       {"id|TEXT|0|∅|1", "name|TEXT|1|∅|0", "description|TEXT|1|''|0", "icon|TEXT|1|∅|0", "color|TEXT|1|∅|0",
        "output|TEXT|1|∅|0", "prompt|TEXT|1|∅|0", "web|INTEGER|1|0|0", "created_at|INTEGER|1|∅|0",
        "updated_at|INTEGER|1|∅|0"}},
      {"dismissed_clusters", {"hash|TEXT|0|∅|1"}},
      {"dismissed_reviews", {"path|TEXT|0|∅|1"}},
      {"note_tasks",
       {"path|TEXT|1|∅|0", "line|INTEGER|1|∅|0", "text|TEXT|1|∅|0", "done|INTEGER|1|∅|0", "due|TEXT|0|∅|0",
        "priority|TEXT|0|∅|0", "recurrence|TEXT|0|∅|0"}},
  };
  // For example, word_count|INTEGER|1|0|0 refuses NULL, has the default 0 and is not in the
  // primary key. path in notes shows 0 for notnull although it is the key, because SQLite does not
  // imply NOT NULL for a TEXT primary key.
  for (const auto& [table, expected] : columns) {
    EXPECT_EQ(rows("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('" + table + "')"), expected)
        << table;
  }
  // table_info does not tell of AUTOINCREMENT, so the stored CREATE text is searched.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM sqlite_master WHERE name = 'views' AND sql LIKE '%AUTOINCREMENT%'"),
            std::vector<std::string>{"1"});
}

TEST_F(IndexDb, OpeningAgainChangesNothing) {
  { Database d = db(); }
  auto schema = rows("SELECT type, name, sql FROM sqlite_master ORDER BY name");
  { Database d = db(); }
  EXPECT_EQ(rows("SELECT type, name, sql FROM sqlite_master ORDER BY name"), schema);
}

TEST_F(IndexDb, AnOldSchemaGainsItsColumnsAndKeepsItsRows) {
  {
    fs::create_directories(home.app_data());
    Database old = Database::open(home.app_data() / "index.db");
    // These tables lack word_count, opened_at and position, which the next open has to add; the
    // old rows then read 0 words, NULL for opened_at and position 0.
    old.exec(
        "CREATE TABLE notes(path TEXT PRIMARY KEY, title TEXT NOT NULL, mtime INTEGER NOT NULL);"
        "CREATE TABLE frontmatter(path TEXT NOT NULL, key TEXT NOT NULL, value TEXT NOT NULL);"
        "INSERT INTO notes VALUES ('/n/a.md', 'a', 5);"
        "INSERT INTO frontmatter VALUES ('/n/a.md', 'k', 'v');");
  }
  { Database d = db(); }
  EXPECT_EQ(rows("SELECT path, title, mtime, word_count, opened_at FROM notes"),
            std::vector<std::string>{"/n/a.md|a|5|0|∅"});
  EXPECT_EQ(rows("SELECT path, key, value, position FROM frontmatter"), std::vector<std::string>{"/n/a.md|k|v|0"});
}

TEST_F(IndexDb, AMigrationThatFailsForAnotherReasonFailsTheOpen) {
  {
    fs::create_directories(home.app_data());
    Database old = Database::open(home.app_data() / "index.db");
    // A view in the place of a table passes the schema batch but refuses new columns.
    old.exec("CREATE TABLE n0(path TEXT, title TEXT, mtime INTEGER); CREATE VIEW notes AS SELECT * FROM n0;");
  }
  try {
    open_index_db_at(home.app_data());
    FAIL() << "opened";
  } catch (const IndexError& e) {
    EXPECT_STREQ(e.what(), "Cannot add a column to a view");
  }
  EXPECT_EQ(fails("index_note_count"), "Cannot add a column to a view");
}

TEST_F(IndexDb, AnUncreatableFolderOrFileGivesTheUnderlyingText) {
  vellumly::testing::write_file(home.root() / "file", "x");
  try {
    open_index_db_at(home.root() / "file" / "sub");
    FAIL() << "opened";
  } catch (const IndexError& e) {
    EXPECT_STREQ(e.what(), "Not a directory (os error 20)");
  }
  // Here the folder can be made, but a directory holds the name of the database file, so it is
  // SQLite that refuses.
  fs::create_directories(home.root() / "dir" / "index.db");
  try {
    open_index_db_at(home.root() / "dir");
    FAIL() << "opened";
  } catch (const IndexError& e) {
    EXPECT_STREQ(e.what(), "unable to open database file");
  }
}

TEST_F(IndexDb, AStatementWaitsForAnotherWritersLock) {
  Database other = db();
  // IMMEDIATE takes the write lock at once; a plain BEGIN would take none until a later statement,
  // and there would be nothing to wait for.
  other.exec("BEGIN IMMEDIATE");
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    other.exec("COMMIT");
  });
  note("/n/a.md", "a", 1);  // would fail with "database is locked" without the busy wait
  // The thread uses other by reference, so it has to end before other is destroyed; destroying a
  // thread that was not joined would also end the program.
  release.join();
  EXPECT_EQ(rows("SELECT path FROM notes"), std::vector<std::string>{"/n/a.md"});
}

TEST_F(IndexDb, ARefusalInsideAStatementNamesItAndItsOffset) {
  Database d = db();
  try {
    prepare(d, "SELECT nope FROM notes");
    FAIL() << "prepared";
  } catch (const IndexError& e) {
    // Offsets count from 0: SELECT and its blank take 0 to 6, so nope starts at 7.
    EXPECT_STREQ(e.what(), "no such column: nope in SELECT nope FROM notes at offset 7");
  }
}

}  // namespace
}  // namespace vellumly::index::testing
