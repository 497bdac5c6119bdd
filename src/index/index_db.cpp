#include "index/index_db.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <vector>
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

// Which file a connection or a path is: a file replaced by rename or copy has another inode
// even when its schema cookie happens to match.
// The birth time guards against an inode number reused by a file created after the old one
// was deleted (0 where the file system keeps none).
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t born_sec = 0;
  std::uint32_t born_nsec = 0;
  auto operator<=>(const FileIdentity&) const = default;
};

std::optional<FileIdentity> identity_of(const fs::path& file) {
  struct statx st {};
  if (::statx(AT_FDCWD, file.c_str(), 0, STATX_INO | STATX_BTIME, &st) != 0) return std::nullopt;
  FileIdentity id{makedev(st.stx_dev_major, st.stx_dev_minor), st.stx_ino, 0, 0};
  if (st.stx_mask & STATX_BTIME) {
    id.born_sec = st.stx_btime.tv_sec;
    id.born_nsec = st.stx_btime.tv_nsec;
  }
  return id;
}

// The schema cookie of each index file (by device and inode) after this process last ran the
// schema statements on it.
std::mutex ensured_mutex;
std::map<FileIdentity, std::int64_t>& ensured_cookies() {
  static std::map<FileIdentity, std::int64_t> cookies;
  return cookies;
}

bool schema_known(const std::optional<FileIdentity>& id, std::int64_t cookie) {
  if (!id || cookie == 0) return false;
  std::lock_guard lock(ensured_mutex);
  auto it = ensured_cookies().find(*id);
  return it != ensured_cookies().end() && it->second == cookie;
}

void remember_schema(const std::optional<FileIdentity>& id, std::int64_t cookie) {
  if (!id) return;
  std::lock_guard lock(ensured_mutex);
  ensured_cookies()[*id] = cookie;
}

// Brings the schema up to date unless this process already did so for this very file at this
// schema cookie.
void ensure_schema(Database& db, const fs::path& file) {
  const auto id = identity_of(file);
  if (schema_known(id, schema_cookie(db))) return;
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
  remember_schema(id, schema_cookie(db));
}

// A connection this thread keeps to one index file, and which file it was opened on.
struct KeptConnection {
  fs::path folder;
  FileIdentity file;
  Database db;
  Durability durability = Durability::Index;
};

// Opening a connection in write-ahead mode costs more than most index commands (closing the
// last one syncs and removes the log files), so each thread keeps its connections for as long
// as it lives. SQLite connections are not shared between threads here (they are opened without
// a mutex), hence one set per thread; thread exit closes them.
thread_local std::vector<KeptConnection> kept_connections;

void apply_durability(KeptConnection& kept, Durability wanted) {
  if (kept.durability == wanted) return;
  execute(kept.db, wanted == Durability::Study ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL");
  kept.durability = wanted;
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
  ensure_schema(db, folder / kIndexDbFileName);
  return db;
}

Database& kept_index_db_at(const fs::path& folder, Durability durability) {
  const fs::path file = folder / kIndexDbFileName;
  const auto current = identity_of(file);
  auto it = std::find_if(kept_connections.begin(), kept_connections.end(),
                         [&](const KeptConnection& k) { return k.folder == folder; });
  if (it != kept_connections.end() && (!current || *current != it->file)) {
    // The file was deleted or replaced underneath: its connection still reads the old one.
    // SQLite leaves the log of a moved file behind when it closes, and the next connection
    // would replay it into the new file, so the log is emptied into the old file first.
    try {
      it->db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    } catch (const common::SqliteError&) {
    }
    kept_connections.erase(it);
    it = kept_connections.end();
  }
  if (it == kept_connections.end()) {
    Database db = open_index_db_at(folder);
    const auto opened = identity_of(file);
    if (!opened) throw IndexError(common::os_error_text(errno));
    if (kept_connections.size() >= kMaxKeptConnectionsPerThread) kept_connections.erase(kept_connections.begin());
    kept_connections.push_back(KeptConnection{folder, *opened, std::move(db), Durability::Index});
    it = kept_connections.end() - 1;
  } else {
    // A failed command never leaves a transaction open on purpose; make sure of it.
    if (!sqlite3_get_autocommit(it->db.handle())) {
      try {
        it->db.exec("ROLLBACK");
      } catch (const common::SqliteError&) {
      }
    }
    ensure_schema(it->db, file);
  }
  apply_durability(*it, durability);
  return it->db;
}

void release_kept_index_memory() {
  for (auto& kept : kept_connections) sqlite3_db_release_memory(kept.db.handle());
}

void close_kept_index_dbs() { kept_connections.clear(); }

Database& open_index_db(core::App& app, Durability durability) {
  const auto& folder = app.data_dir();
  if (!folder) throw IndexError("The application data folder cannot be found: no home folder is set.");
  return kept_index_db_at(*folder, durability);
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
