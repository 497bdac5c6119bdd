// A thin owner of SQLite connections and statements. Errors carry SQLite's own text
// (sqlite3_errmsg), which several commands pass on to the user unchanged.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/user_error.hpp"

namespace vellumly::common {

class SqliteError : public std::runtime_error {
 public:
  SqliteError(int code, const std::string& text) : std::runtime_error(text), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// Bound variables allowed per statement, so that a statement with more fails with SQLite's
// "too many SQL variables".
inline constexpr int kMaxSqlVariables = 32766;
// A database file this program creates is private to its user.
inline constexpr unsigned kDatabaseFileMode = 0600;

class Statement;

class Database {
 public:
  enum class Mode { ReadWriteCreate, ReadWrite, ReadOnly };

  // Opens (and by default creates) the database file. Throws SqliteError.
  static Database open(const std::filesystem::path& path, Mode mode = Mode::ReadWriteCreate);

  Database() = default;
  ~Database();
  Database(Database&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  sqlite3* handle() const { return db_; }
  // Runs one or more statements without results. Throws SqliteError.
  void exec(std::string_view sql);
  Statement prepare(std::string_view sql);
  void busy_timeout(int ms);
  std::int64_t last_insert_rowid() const;
  std::int64_t changes() const;
  std::string error_text() const;

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  Statement() = default;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  ~Statement();
  Statement(Statement&& other) noexcept
      : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  sqlite3_stmt* handle() const { return stmt_; }

  // Parameters count from 1. Each throws SqliteError on failure.
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view text);
  Statement& bind_blob(int index, const void* data, std::size_t size);
  Statement& bind_null(int index);
  // The index of a named parameter ("$1", ":name"), 0 when the statement has none of that name.
  int parameter_index(const std::string& name) const;
  int parameter_count() const;

  // Advances to the next row: true for a row, false when done. Throws SqliteError.
  bool step();
  // Runs a statement that returns no rows.
  void run();
  void reset();

  int column_count() const;
  int column_type(int column) const;  // SQLITE_INTEGER, SQLITE_TEXT, ...
  std::string column_name(int column) const;
  bool is_null(int column) const;
  std::int64_t column_int(int column) const;
  double column_double(int column) const;
  std::string column_text(int column) const;
  std::vector<std::uint8_t> column_blob(int column) const;

 private:
  void check(int rc) const;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// The text a reader gives for a column of an unexpected type:
// "Invalid column type Integer at index: 1, name: embedding".
std::string wrong_column_type_text(const Statement& st, int column);

// Runs `body`, turning SQLite's failures into the user's text (SQLite's own message, unchanged).
template <class F>
decltype(auto) with_sqlite_text(F&& body) {
  try {
    return std::forward<F>(body)();
  } catch (const SqliteError& e) {
    throw UserError(e.what());
  }
}

// BEGIN on construction; ROLLBACK on destruction unless commit() ran.
class Transaction {
 public:
  explicit Transaction(Database& db, std::string_view begin = "BEGIN");
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit();

 private:
  Database& db_;
  bool done_ = false;
};

}  // namespace vellumly::common
