/*
 * Brings a chat history database up to a fixed list of schema changes and records each one inside
 * that same database. The list is built once, and chat_history_database hands the shell a callback
 * that runs apply_migrations over it. That function first compares the recorded versions and
 * checksums with the list, then runs what is absent in ascending version order. The SQL text of a
 * released migration is therefore frozen: changing it makes databases that already have it refuse
 * to open, so a schema change goes in as a new version.
 */
#include "app/chat_history.hpp"

#include <openssl/evp.h>

#include <chrono>
#include <map>
#include <utility>

namespace vellumly::app {

namespace {

// A migration text as it is stored: an empty first line, each listed line indented and ended by
// a line feed, then the closing indent of 20 blanks. Checksums are taken over these exact bytes,
// so one changed blank means a different migration.
std::string indented(std::initializer_list<std::pair<int, std::string_view>> lines) {
  // For example, {24, "id TEXT PRIMARY KEY,"} becomes 24 blanks, the text and a line feed, while
  // {0, ""} becomes a bare line feed with no blanks before it.
  std::string text = "\n";
  for (const auto& [indent, line] : lines) {
    if (!line.empty()) text.append(static_cast<std::size_t>(indent), ' ').append(line);
    text += '\n';
  }
  // No line feed follows these blanks. They are part of the hashed text even though SQLite ignores
  // them.
  text.append(20, ' ');
  return text;
}

std::vector<Migration> build_migrations() {
  std::vector<Migration> list;
  // IF NOT EXISTS lets this version run on a database that already has the tables but no record of
  // it. SQLite carries out the ON DELETE CASCADE only on connections that have foreign_keys
  // switched on.
  list.push_back({1, "create_chat_tables",
                  indented({
                      {20, "CREATE TABLE IF NOT EXISTS chat_sessions ("},
                      {24, "id TEXT PRIMARY KEY,"},
                      {24, "document_path TEXT NOT NULL,"},
                      {24, "title TEXT NOT NULL,"},
                      {24, "created_at DATETIME DEFAULT CURRENT_TIMESTAMP"},
                      {20, ");"},
                      {20, "CREATE INDEX IF NOT EXISTS idx_chat_sessions_doc ON chat_sessions(document_path);"},
                      {0, ""},
                      {20, "CREATE TABLE IF NOT EXISTS chat_messages ("},
                      {24, "id TEXT PRIMARY KEY,"},
                      {24, "session_id TEXT NOT NULL,"},
                      {24, "role TEXT NOT NULL,"},
                      {24, "content TEXT NOT NULL,"},
                      {24, "created_at DATETIME DEFAULT CURRENT_TIMESTAMP,"},
                      {24, "FOREIGN KEY(session_id) REFERENCES chat_sessions(id) ON DELETE CASCADE"},
                      {20, ");"},
                      {20, "CREATE INDEX IF NOT EXISTS idx_chat_messages_session ON chat_messages(session_id);"},
                  })});
  // Ordinals start at 1 in each session, since a message counts itself. Messages a and b written
  // at 10:00 and c at 10:01 get 1, 2 and 3: the id breaks the tie, which is needed because
  // CURRENT_TIMESTAMP has a resolution of one second. ADD COLUMN fails if the column exists, so
  // this version depends on its record to run only once. Neither new column has a default, so a
  // later insert that leaves one out stores NULL there.
  list.push_back({2, "session_recency_and_message_ordinal",
                  indented({
                      {20, "ALTER TABLE chat_sessions ADD COLUMN updated_at DATETIME;"},
                      {20, "UPDATE chat_sessions SET updated_at = created_at WHERE updated_at IS NULL;"},
                      {20, "ALTER TABLE chat_messages ADD COLUMN ordinal INTEGER;"},
                      {20, "-- Backfill ordinal from per-session created_at order so existing chats keep ordering."},
                      {20, "UPDATE chat_messages SET ordinal = ("},
                      {24, "SELECT COUNT(*) FROM chat_messages m2"},
                      {24, "WHERE m2.session_id = chat_messages.session_id"},
                      {26, "AND (m2.created_at < chat_messages.created_at"},
                      {31, "OR (m2.created_at = chat_messages.created_at AND m2.id <= chat_messages.id))"},
                      {20, ") WHERE ordinal IS NULL;"},
                      {20, "CREATE INDEX IF NOT EXISTS idx_chat_messages_ordinal ON chat_messages(session_id, ordinal);"},
                  })});
  // Here created_at is an integer without a default, unlike the DATETIME columns of the chat
  // tables, so each insert must supply it. The index covers the path first and the time second,
  // which serves reading one note's versions in time order.
  list.push_back({3, "create_doc_versions",
                  indented({
                      {20, "CREATE TABLE IF NOT EXISTS doc_versions ("},
                      {24, "id INTEGER PRIMARY KEY AUTOINCREMENT,"},
                      {24, "path TEXT NOT NULL,"},
                      {24, "content TEXT NOT NULL,"},
                      {24, "created_at INTEGER NOT NULL"},
                      {20, ");"},
                      {20, "CREATE INDEX IF NOT EXISTS idx_doc_versions_path ON doc_versions(path, created_at);"},
                  })});
  // This text does not go through indented: it is hashed as the single line written here, without
  // a leading line feed or closing blanks.
  list.push_back({4, "rekey empty-path chat sessions to the general chat space",
                  "UPDATE chat_sessions SET document_path = '__vellumly_general__' WHERE document_path = '';"});
  return list;
}

// A table name cannot be bound as an SQL parameter, so it is joined into the statements as text.
// The conversion to std::string is what makes that joining with + possible.
std::string table() { return std::string(kMigrationsTable); }

}  // namespace

// The list is built on the first call, which the language makes safe between threads, and the
// reference stays valid until the program ends.
const std::vector<Migration>& chat_history_migrations() {
  static const std::vector<Migration> list = build_migrations();
  return list;
}

std::vector<std::uint8_t> migration_checksum(std::string_view sql) {
  // The buffer starts at the largest digest size OpenSSL has and is cut to the 48 bytes that
  // SHA-384 writes. Without the cut, the trailing zeros would be stored and compared as well.
  std::vector<std::uint8_t> digest(EVP_MAX_MD_SIZE);
  unsigned int size = 0;
  EVP_Digest(sql.data(), sql.size(), digest.data(), &size, EVP_sha384(), nullptr);
  digest.resize(size);
  return digest;
}

// Failed and unknown versions are refused before any migration runs, but a changed checksum is
// found only when the loop reaches it. With 1 and 3 recorded and 3 changed, a missing 2 is applied
// and committed before 3 throws. Versions committed before an exception stay in place, and the
// next run skips them.
void apply_migrations(common::Database& db, std::span<const Migration> migrations) {
  // This comes first so that a new database gives the queries below an empty table to read instead
  // of an error.
  db.exec("CREATE TABLE IF NOT EXISTS " + table() +
          " (version BIGINT PRIMARY KEY, description TEXT NOT NULL, installed_on TIMESTAMP NOT NULL DEFAULT "
          "CURRENT_TIMESTAMP, success BOOLEAN NOT NULL, checksum BLOB NOT NULL, execution_time BIGINT NOT NULL)");

  {
    // The insert below writes only TRUE, in the same transaction as the change, so a row with
    // false was not left by a failure in this function. The braces end the statement's lifetime
    // before any migration runs.
    auto dirty = db.prepare("SELECT version FROM " + table() + " WHERE success = false ORDER BY version LIMIT 1");
    if (dirty.step()) {
      throw MigrationError("migration " + std::to_string(dirty.column_int(0)) +
                           " is partially applied; fix and remove row from `" + table() + "` table");
    }
  }

  std::map<std::int64_t, std::vector<std::uint8_t>> applied;
  {
    auto rows = db.prepare("SELECT version, checksum FROM " + table() + " ORDER BY version");
    while (rows.step()) applied.emplace(rows.column_int(0), rows.column_blob(1));
  }
  // The map puts the versions in ascending order whatever order the caller's span has; if a
  // version occurs twice, the first entry wins. It holds pointers into the span, so the migrations
  // must stay in place during the call.
  std::map<std::int64_t, const Migration*> known;
  for (const auto& m : migrations) known.emplace(m.version, &m);
  // This stops an older program from working on a newer schema: a database with version 5 recorded
  // is refused when the list ends at 4.
  for (const auto& [version, checksum] : applied) {
    if (!known.contains(version)) {
      throw MigrationError("migration " + std::to_string(version) +
                           " was previously applied but is missing in the resolved migrations");
    }
  }

  for (const auto& [version, migration] : known) {
    const auto checksum = migration_checksum(migration->sql);
    // Only the SQL is compared, so a changed description does not count as a modification.
    if (auto it = applied.find(version); it != applied.end()) {
      if (it->second != checksum) {
        throw MigrationError("migration " + std::to_string(version) + " was previously applied but has been modified");
      }
      continue;
    }
    const auto started = std::chrono::steady_clock::now();
    {
      // The schema change and its record are committed together. If either throws, commit is not
      // reached, so no record can claim a change that did not take effect.
      common::Transaction tx(db);
      db.exec(migration->sql);
      // The column is NOT NULL and the duration is not known until after the commit, so -1 holds
      // its place.
      auto record = db.prepare("INSERT INTO " + table() +
                               " (version, description, success, checksum, execution_time) VALUES (?1, ?2, TRUE, ?3, -1)");
      record.bind(1, version).bind(2, migration->description).bind_blob(3, checksum.data(), checksum.size());
      record.run();
      tx.commit();
    }
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count();
    // This update runs after the commit, so the measured time includes it. If the program stops in
    // between, -1 remains, which does no harm here because the checks above never read
    // execution_time.
    auto timing = db.prepare("UPDATE " + table() + " SET execution_time = ?1 WHERE version = ?2");
    timing.bind(1, static_cast<std::int64_t>(elapsed)).bind(2, version);
    timing.run();
  }
}

// Nothing is opened here. The migrations run when the callback is invoked with a database, and an
// exception from them passes to whoever invoked it.
shell::SqlDatabase chat_history_database() {
  return {std::string(kChatHistoryUrl), std::string(kChatHistoryFile),
          [](common::Database& db) { apply_migrations(db, chat_history_migrations()); }};
}

}  // namespace vellumly::app
