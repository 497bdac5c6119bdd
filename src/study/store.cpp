/*
 * Sets up the study tables and provides what the study commands share: the connection, the device
 * id, new UUIDs and the lock. Opening creates the tables and then tries the later columns one by
 * one, so new and older databases end up with the same columns. The device id is kept in the meta
 * table, so the schema must be in place before it is asked for. The functions here do not take the
 * lock themselves; that is left to their callers.
 */
#include "study/store.hpp"

#include <sys/random.h>

#include <cerrno>

#include "common/os_error.hpp"
#include "core/app.hpp"
#include "index/constants.hpp"
#include "study/constants.hpp"

namespace vellumly::study {

const std::string_view kStudySchema = R"sql(
CREATE TABLE IF NOT EXISTS decks(id INTEGER PRIMARY KEY AUTOINCREMENT, title TEXT NOT NULL, source_path TEXT NOT NULL, source_kind TEXT NOT NULL, source_hash TEXT NOT NULL, deck_type TEXT NOT NULL, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS idx_decks_source ON decks(source_path);
CREATE TABLE IF NOT EXISTS cards(id INTEGER PRIMARY KEY AUTOINCREMENT, deck_id INTEGER NOT NULL, card_type TEXT NOT NULL, prompt TEXT NOT NULL, answer TEXT NOT NULL, choices TEXT, source_excerpt TEXT NOT NULL, ord INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS idx_cards_deck ON cards(deck_id);
CREATE TABLE IF NOT EXISTS review_state(card_id INTEGER PRIMARY KEY, box INTEGER NOT NULL DEFAULT 1, due_at INTEGER NOT NULL, consecutive_correct INTEGER NOT NULL DEFAULT 0, last_result TEXT, updated_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS review_events(id INTEGER PRIMARY KEY AUTOINCREMENT, card_id INTEGER NOT NULL, deck_id INTEGER NOT NULL, result TEXT NOT NULL, answered_at INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS idx_review_events_card ON review_events(card_id);
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);
)sql";

// The primary key card_id triggers the conflict, and excluded stands for the row that was to be
// inserted. Times are not compared, so a caller that must keep a newer state has to check before
// running this.
const std::string_view kUpsertReviewState =
    "INSERT INTO review_state(card_id, box, due_at, consecutive_correct, last_result, updated_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(card_id) DO UPDATE SET box = excluded.box, "
    "due_at = excluded.due_at, consecutive_correct = excluded.consecutive_correct, "
    "last_result = excluded.last_result, updated_at = excluded.updated_at";

// SQLite adds a NOT NULL column only with a non-null default, hence the 0 for dirty. The other
// three are nullable and read as null in rows that existed before.
const std::string_view kStudyColumns[4] = {
    "ALTER TABLE cards ADD COLUMN str_id TEXT",
    "ALTER TABLE decks ADD COLUMN rel_path TEXT",
    "ALTER TABLE decks ADD COLUMN uuid TEXT",
    "ALTER TABLE decks ADD COLUMN dirty INTEGER NOT NULL DEFAULT 0",
};

void ensure_study_schema(Database& db) {
  index::execute(db, kStudySchema);
  // No schema version is kept: a column that is already there is the engine's refusal to add it.
  for (std::string_view column : kStudyColumns) {
    // Each column has its own try, so one that already exists does not keep the next from being
    // added. Errors with any other text stop the opening.
    try {
      db.exec(column);
    } catch (const common::SqliteError& e) {
      if (std::string_view(e.what()).find(index::kDuplicateColumn) == std::string_view::npos) throw UserError(e.what());
    }
  }
}

Database& open_study_db(core::App& app) {
  Database& db = index::open_index_db(app, index::Durability::Study);
  ensure_study_schema(db);
  return db;
}

std::string new_uuid_v4() {
  unsigned char bytes[16];
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked, or be interrupted by a signal, so the loop
  // continues at the first unfilled byte.
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw UserError(common::last_os_error());
    }
    got += static_cast<std::size_t>(n);
  }
  // The high half of byte 6 becomes the version, so 0xAB turns into 0x4B. The top two bits of byte
  // 8 become binary 10, the variant, so 0xFF turns into 0xBF.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits, 36 characters
    // in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0xF]);
  }
  return out;
}

std::string study_device_id(Database& db) {
  return sql_guard([&] {
    Statement read = index::prepare(db, "SELECT value FROM meta WHERE key = ?1");
    read.bind(1, kDeviceIdKey);
    if (read.step()) return read.column_text(0);
    std::string id = new_uuid_v4();
    Statement write = index::prepare(
        db, "INSERT INTO meta(key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    write.bind(1, kDeviceIdKey).bind(2, id).run();
    return id;
  });
}

// One mutex for the whole process, built on the first call, which C++ makes thread-safe. It is not
// recursive: code that holds it must not call anything that locks it again.
std::mutex& study_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace vellumly::study
