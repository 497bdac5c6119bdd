#include "index/index_db.hpp"

#include <chrono>
#include <map>
#include <mutex>
#include <system_error>

#include "core/app.hpp"
#include "common/os_error.hpp"
#include "index/constants.hpp"

namespace vellumly::index {

namespace fs = std::filesystem;

const std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS notes(path TEXT PRIMARY KEY, title TEXT NOT NULL, mtime INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS tags(path TEXT NOT NULL, tag TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS idx_tags_tag ON tags(tag);
CREATE INDEX IF NOT EXISTS idx_tags_path ON tags(path);
CREATE TABLE IF NOT EXISTS links(source_path TEXT NOT NULL, target TEXT NOT NULL, resolved_path TEXT);
CREATE INDEX IF NOT EXISTS idx_links_target ON links(target);
CREATE INDEX IF NOT EXISTS idx_links_source ON links(source_path);
CREATE TABLE IF NOT EXISTS frontmatter(path TEXT NOT NULL, key TEXT NOT NULL, value TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS idx_frontmatter_path ON frontmatter(path);
CREATE INDEX IF NOT EXISTS idx_frontmatter_key ON frontmatter(key);
CREATE TABLE IF NOT EXISTS views(id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, type TEXT NOT NULL, definition_json TEXT NOT NULL, created_at INTEGER, updated_at INTEGER);
CREATE TABLE IF NOT EXISTS template_overrides(gen_type TEXT PRIMARY KEY, prompt TEXT NOT NULL, updated_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS custom_templates(id TEXT PRIMARY KEY, name TEXT NOT NULL, description TEXT NOT NULL DEFAULT '', icon TEXT NOT NULL, color TEXT NOT NULL, output TEXT NOT NULL, prompt TEXT NOT NULL, web INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS dismissed_clusters(hash TEXT PRIMARY KEY);
CREATE TABLE IF NOT EXISTS dismissed_reviews(path TEXT PRIMARY KEY);
CREATE TABLE IF NOT EXISTS note_tasks(path TEXT NOT NULL, line INTEGER NOT NULL, text TEXT NOT NULL, done INTEGER NOT NULL, due TEXT, priority TEXT, recurrence TEXT);
CREATE INDEX IF NOT EXISTS idx_note_tasks_path ON note_tasks(path);
CREATE INDEX IF NOT EXISTS idx_note_tasks_done_due ON note_tasks(done, due);
)sql";

const std::string_view kColumnMigrations[3] = {
    "ALTER TABLE frontmatter ADD COLUMN position INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE notes ADD COLUMN word_count INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE notes ADD COLUMN opened_at INTEGER",
};

namespace {

std::int64_t schema_cookie(Database& db) {
  try {
    auto stmt = db.prepare("PRAGMA schema_version");
    return stmt.step() ? stmt.column_int(0) : 0;
  } catch (const common::SqliteError&) {
    return 0;
  }
}

// The schema cookie of each index file after this process last ran the schema statements on it.
std::mutex ensured_mutex;
std::map<fs::path, std::int64_t>& ensured_cookies() {
  static std::map<fs::path, std::int64_t> cookies;
  return cookies;
}

std::int64_t ensured_cookie(const fs::path& file) {
  std::lock_guard lock(ensured_mutex);
  auto it = ensured_cookies().find(file);
  return it == ensured_cookies().end() ? -1 : it->second;
}

void remember_cookie(const fs::path& file, std::int64_t cookie) {
  std::lock_guard lock(ensured_mutex);
  ensured_cookies()[file] = cookie;
}

}  // namespace

Database open_index_db_at(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw IndexError(common::os_error_text(ec.value()));

  Database db;
  try {
    db = Database::open(folder / kIndexDbFileName);
  } catch (const common::SqliteError& e) {
    throw IndexError(e.what());
  }
  sqlite3_extended_result_codes(db.handle(), 1);
  db.busy_timeout(kBusyTimeoutMs);
  // The index is rebuilt from the notes at any time, so a commit need not wait for the disk:
  // write-ahead logging with normal syncing turns the front end's thousands of small
  // transactions at a first scan from fsync-bound into memory-bound, and readers no longer
  // wait for a writer. A database that cannot switch keeps its journal and still works.
  try {
    db.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
  } catch (const common::SqliteError&) {
  }

  // Every command opens its own connection; the tables only need creating once per database
  // file. SQLite's schema cookie changes with every schema change (and is 0 for a new or
  // replaced file), so a cookie this process has already brought up to date skips the statements.
  const fs::path file = folder / kIndexDbFileName;
  const std::int64_t cookie = schema_cookie(db);
  if (cookie != 0 && ensured_cookie(file) == cookie) return db;
  try {
    db.exec(kSchema);
  } catch (const common::SqliteError& e) {
    throw IndexError(e.what());
  }
  // No schema version is kept: a column that is already there is the engine's refusal to add it.
  for (std::string_view migration : kColumnMigrations) {
    try {
      db.exec(migration);
    } catch (const common::SqliteError& e) {
      if (std::string_view(e.what()).find(kDuplicateColumn) == std::string_view::npos) throw IndexError(e.what());
    }
  }
  remember_cookie(file, schema_cookie(db));
  return db;
}

Database open_index_db(core::App& app) {
  const auto& folder = app.data_dir();
  if (!folder) throw IndexError("The application data folder cannot be found: no home folder is set.");
  return open_index_db_at(*folder);
}

Statement prepare(Database& db, std::string_view sql) {
  try {
    return db.prepare(sql);
  } catch (const common::SqliteError& e) {
    int offset = sqlite3_error_offset(db.handle());
    if (offset >= 0) {
      throw IndexError(std::string(e.what()) + " in " + std::string(sql) + " at offset " + std::to_string(offset));
    }
    throw IndexError(e.what());
  }
}

void execute(Database& db, std::string_view sql) {
  try {
    db.exec(sql);
  } catch (const common::SqliteError& e) {
    throw IndexError(e.what());
  }
}

std::int64_t now_seconds() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

}  // namespace vellumly::index
