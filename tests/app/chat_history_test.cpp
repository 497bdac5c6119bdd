/*
 * Brings databases in a temporary directory up to date with apply_migrations and checks the
 * resulting schema, data and records. The table schema_migrations remembers what has been applied,
 * and a later run compares the given list with it before going on. An applied text therefore may
 * not change even by a blank, and a schema change needs a new entry at the end of the list. The
 * tests cover an empty database, one that stopped at the first migration, altered lists and a
 * migration that fails midway.
 */
#include "app/chat_history.hpp"

#include <gtest/gtest.h>

#include "support/temp_home.hpp"

namespace vellumly::app {
namespace {

using common::Database;

TEST(ChatHistorySchema, MigrationTextsAreExactlyTheRecordedOnes) {
  const auto& list = chat_history_migrations();
  ASSERT_EQ(list.size(), 4u);
  const std::vector<std::tuple<std::int64_t, std::string, std::size_t>> expected = {
      {1, "create_chat_tables", 964},
      {2, "session_recency_and_message_ordinal", 902},
      {3, "create_doc_versions", 415},
      {4, "rekey empty-path chat sessions to the general chat space", 89},
  };
  // The sizes catch an edit that would make existing databases refuse to open their history. The
  // search for a carriage return catches converted line ends, which would also alter the checksum.
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].version, std::get<0>(expected[i]));
    EXPECT_EQ(list[i].description, std::get<1>(expected[i]));
    EXPECT_EQ(list[i].sql.size(), std::get<2>(expected[i])) << list[i].description;
    EXPECT_EQ(list[i].sql.find('\r'), std::string::npos);
  }
  // The leading newline and the 20 trailing blanks are part of the first three texts, so tidying
  // the indentation counts as a modification.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(list[i].sql.front(), '\n');
    EXPECT_TRUE(list[i].sql.ends_with("\n" + std::string(20, ' ')));
  }
  EXPECT_EQ(migration_checksum(list[0].sql).size(), kChecksumBytes);
}

class ChatHistoryDb : public ::testing::Test {
 protected:
  // The directory is declared before the database, so the file has a place to be created and the
  // connection closes before the directory object goes away.
  testing::TempHome home;
  Database db = Database::open(home.root() / "chat_history.db");

  std::vector<std::string> names(const std::string& type) {
    std::vector<std::string> out;
    // Names starting with sqlite_ are left out, which hides the indexes SQLite creates itself for
    // primary keys and unique columns.
    auto s = db.prepare("SELECT name FROM sqlite_master WHERE type = ?1 AND name NOT LIKE 'sqlite_%' ORDER BY name");
    s.bind(1, type);
    while (s.step()) out.push_back(s.column_text(0));
    return out;
  }
  std::int64_t count(const std::string& sql) {
    auto s = db.prepare(sql);
    s.step();
    return s.column_int(0);
  }
};

TEST_F(ChatHistoryDb, FreshDatabaseGetsFourRecordsThreeTablesAndFiveIndexes) {
  apply_migrations(db, chat_history_migrations());
  EXPECT_EQ(names("table"), (std::vector<std::string>{"chat_messages", "chat_sessions", "doc_versions", "schema_migrations"}));
  EXPECT_EQ(names("index"), (std::vector<std::string>{"idx_chat_messages_ordinal", "idx_chat_messages_session",
                                                      "idx_chat_sessions_doc", "idx_doc_versions_path"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM schema_migrations WHERE success = 1 AND execution_time >= 0 AND length(checksum) = 48"), 4);
  auto versions = db.prepare("SELECT group_concat(version) FROM (SELECT version FROM schema_migrations ORDER BY version)");
  ASSERT_TRUE(versions.step());
  EXPECT_EQ(versions.column_text(0), "1,2,3,4");
  // Applying again changes nothing.
  apply_migrations(db, chat_history_migrations());
  EXPECT_EQ(count("SELECT COUNT(*) FROM schema_migrations"), 4);
}

// Applies only the first migration, adds rows as that schema allows, then applies the full list:
// the first is skipped as already recorded, and the others have to convert the rows.
TEST_F(ChatHistoryDb, OlderDatabaseIsBackfilledAndRekeyed) {
  const auto& all = chat_history_migrations();
  apply_migrations(db, std::span(all).first(1));
  db.exec(R"(
    INSERT INTO chat_sessions (id, document_path, title, created_at) VALUES ('s1', '', 'general', '2024-01-01 00:00:00');
    INSERT INTO chat_sessions (id, document_path, title, created_at) VALUES ('s2', 'a.md', 'note', '2024-01-01 00:00:00');
    INSERT INTO chat_messages (id, session_id, role, content, created_at) VALUES ('b', 's1', 'user', 'x', '2024-01-01 00:00:05');
    INSERT INTO chat_messages (id, session_id, role, content, created_at) VALUES ('a', 's1', 'user', 'x', '2024-01-01 00:00:05');
    INSERT INTO chat_messages (id, session_id, role, content, created_at) VALUES ('c', 's1', 'user', 'x', '2024-01-01 00:00:01');
    INSERT INTO chat_messages (id, session_id, role, content, created_at) VALUES ('z', 's2', 'user', 'x', '2024-01-01 00:00:09');
  )");
  apply_migrations(db, all);
  std::vector<std::pair<std::string, std::int64_t>> ordinals;
  auto s = db.prepare("SELECT id, ordinal FROM chat_messages ORDER BY session_id, ordinal");
  while (s.step()) ordinals.emplace_back(s.column_text(0), s.column_int(1));
  // Ordinals count from 1 within each session, by time and then by id. In s1, c is earliest and
  // gets 1; a and b share a time, so a gets 2 and b gets 3 although b was inserted first. In s2, z
  // starts again at 1.
  EXPECT_EQ(ordinals, (std::vector<std::pair<std::string, std::int64_t>>{{"c", 1}, {"a", 2}, {"b", 3}, {"z", 1}}));
  auto p = db.prepare("SELECT id, document_path, updated_at FROM chat_sessions ORDER BY id");
  ASSERT_TRUE(p.step());
  EXPECT_EQ(p.column_text(1), "__vellumly_general__");
  // The new column is filled from the session's created_at, not from its latest message at
  // 00:00:05.
  EXPECT_EQ(p.column_text(2), "2024-01-01 00:00:00");
  ASSERT_TRUE(p.step());
  EXPECT_EQ(p.column_text(1), "a.md");
}

// The three cases share one database, so a refused run must leave the records as they were;
// otherwise the next case would report a different error.
TEST_F(ChatHistoryDb, ChangedOrMissingOrHalfAppliedHistoryIsRefused) {
  apply_migrations(db, chat_history_migrations());

  // One blank more in an applied text.
  auto changed = chat_history_migrations();
  // Index 1 holds version 2, the number the message must name.
  changed[1].sql += " ";
  try {
    apply_migrations(db, changed);
    FAIL() << "a changed migration was accepted";
  } catch (const MigrationError& e) {
    EXPECT_STREQ(e.what(), "migration 2 was previously applied but has been modified");
  }

  auto fewer = chat_history_migrations();
  fewer.pop_back();
  try {
    apply_migrations(db, fewer);
    FAIL() << "a missing migration was accepted";
  } catch (const MigrationError& e) {
    EXPECT_STREQ(e.what(), "migration 4 was previously applied but is missing in the resolved migrations");
  }

  // The list passed next is complete and unchanged, so the cleared success flag alone causes the
  // refusal.
  db.exec("UPDATE schema_migrations SET success = 0 WHERE version = 3");
  try {
    apply_migrations(db, chat_history_migrations());
    FAIL() << "a half-applied migration was accepted";
  } catch (const MigrationError& e) {
    EXPECT_STREQ(e.what(), "migration 3 is partially applied; fix and remove row from `schema_migrations` table");
  }
}

TEST_F(ChatHistoryDb, FailingMigrationRollsBackAndKeepsEarlierOnes) {
  auto list = chat_history_migrations();
  // The first statement is valid and creates the table, so there is something to undo when the
  // second one fails.
  list[2].sql = "CREATE TABLE doc_versions (id INTEGER); THIS IS NOT SQL;";
  EXPECT_THROW(apply_migrations(db, list), common::SqliteError);
  // Migrations 1 and 2 stay recorded. The failed one leaves no row behind, as a row without
  // success would block every later run as partially applied.
  EXPECT_EQ(count("SELECT COUNT(*) FROM schema_migrations"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'doc_versions'"), 0);
}

}  // namespace
}  // namespace vellumly::app
