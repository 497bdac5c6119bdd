/*
 * Owns SQLite handles and turns failing result codes into SqliteError with SQLite's own message.
 * Database::open yields a connection, prepare compiles a Statement on it, and the statement is
 * bound, stepped and read, then reset for another round. Moving a Database or Statement empties
 * the source, so a handle is not released twice. Transaction brackets work on a connection it only
 * refers to, so that Database object must outlive it and stay at its place.
 */
#include "common/sqlite.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace vellumly::common {

namespace {
[[noreturn]] void throw_error(sqlite3* db, int rc) {
  throw SqliteError(rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
}
}  // namespace

Database Database::open(const std::filesystem::path& path, Mode mode) {
  int flags = SQLITE_OPEN_NOMUTEX;
  switch (mode) {
    case Mode::ReadWriteCreate: flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE; break;
    case Mode::ReadWrite: flags |= SQLITE_OPEN_READWRITE; break;
    case Mode::ReadOnly: flags |= SQLITE_OPEN_READONLY; break;
  }
  struct stat before;
  // Asked before sqlite3_open_v2, which may make the file; afterwards a new database could not be
  // told from an old one.
  const bool creating = mode == Mode::ReadWriteCreate && ::stat(path.c_str(), &before) != 0 && errno == ENOENT;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    // SQLite can hand out a handle even when opening fails, so it is closed here, after its
    // message has been copied.
    sqlite3_close(db);
    throw SqliteError(rc, text);
  }
  // Our databases hold the user's chats and note metadata: a new one is private at once, and its
  // journals, which SQLite creates with the database's mode, follow.
  if (creating) ::chmod(path.c_str(), kDatabaseFileMode);
  // Keeps result codes to the primary ones, so code() gives SQLITE_BUSY rather than one of its
  // extended forms.
  sqlite3_extended_result_codes(db, 0);
  sqlite3_limit(db, SQLITE_LIMIT_VARIABLE_NUMBER, kMaxSqlVariables);
  return Database(db);
}

Database::~Database() {
  // The v2 form puts off the real closing while statements are still unfinalized, so a Statement
  // destroyed later can still finalize.
  if (db_) sqlite3_close_v2(db_);
}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

void Database::exec(std::string_view sql) {
  // sqlite3_exec needs a terminating zero, which a string_view does not promise.
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string message = err ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    throw SqliteError(rc, message);
  }
}

Statement Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // Compiles just the first statement in the text; anything after it is ignored.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) throw_error(db_, rc);
  return Statement(db_, stmt);
}

void Database::busy_timeout(int ms) { sqlite3_busy_timeout(db_, ms); }
std::int64_t Database::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
std::int64_t Database::changes() const { return sqlite3_changes64(db_); }
std::string Database::error_text() const { return sqlite3_errmsg(db_); }

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_) sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

void Statement::check(int rc) const {
  if (rc != SQLITE_OK) throw_error(db_, rc);
}

Statement& Statement::bind(int index, std::int64_t value) {
  check(sqlite3_bind_int64(stmt_, index, value));
  return *this;
}
Statement& Statement::bind(int index, double value) {
  check(sqlite3_bind_double(stmt_, index, value));
  return *this;
}
Statement& Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT has SQLite copy the bytes during the call, so the caller's buffer may go away
  // before step().
  check(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}
Statement& Statement::bind_blob(int index, const void* data, std::size_t size) {
  check(sqlite3_bind_blob64(stmt_, index, data, size, SQLITE_TRANSIENT));
  return *this;
}
Statement& Statement::bind_null(int index) {
  check(sqlite3_bind_null(stmt_, index));
  return *this;
}
int Statement::parameter_index(const std::string& name) const { return sqlite3_bind_parameter_index(stmt_, name.c_str()); }
int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw_error(db_, rc);
}

void Statement::run() {
  while (step()) {
  }
}

void Statement::reset() {
  // sqlite3_reset keeps the bindings and repeats the last step's error, which step() has already
  // thrown; hence the separate clearing and the unused result.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }
int Statement::column_type(int column) const { return sqlite3_column_type(stmt_, column); }
std::string Statement::column_name(int column) const {
  const char* n = sqlite3_column_name(stmt_, column);
  return n ? n : "";
}
bool Statement::is_null(int column) const { return column_type(column) == SQLITE_NULL; }
std::int64_t Statement::column_int(int column) const { return sqlite3_column_int64(stmt_, column); }
double Statement::column_double(int column) const { return sqlite3_column_double(stmt_, column); }
std::string Statement::column_text(int column) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  // The length is read after the text, since fetching the text may convert the value and change
  // its size; using it keeps embedded zero bytes.
  return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))) : std::string();
}
std::vector<std::uint8_t> Statement::column_blob(int column) const {
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
  // SQLite gives a null pointer for a zero-length blob as for NULL, so both come out empty.
  return p ? std::vector<std::uint8_t>(p, p + sqlite3_column_bytes(stmt_, column)) : std::vector<std::uint8_t>();
}

std::string wrong_column_type_text(const Statement& st, int column) {
  const char* type = "Null";
  switch (st.column_type(column)) {
    case SQLITE_INTEGER: type = "Integer"; break;
    case SQLITE_FLOAT: type = "Real"; break;
    case SQLITE_TEXT: type = "Text"; break;
    case SQLITE_BLOB: type = "Blob"; break;
  }
  return "Invalid column type " + std::string(type) + " at index: " + std::to_string(column) +
         ", name: " + st.column_name(column);
}

Transaction::Transaction(Database& db, std::string_view begin) : db_(db) { db_.exec(begin); }

Transaction::~Transaction() {
  if (!done_) {
    try {
      db_.exec("ROLLBACK");
    } catch (...) {
      // A failed rollback leaves nothing more to undo.
    }
  }
}

void Transaction::commit() {
  db_.exec("COMMIT");
  // Set only once COMMIT has succeeded, so a failed commit is still rolled back by the destructor.
  done_ = true;
}

}  // namespace vellumly::common
