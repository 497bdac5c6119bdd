// The schema of chat_history.db, the database the front end keeps its chat sessions and saved
// note versions in, and the runner that brings a database up to it. The back end never queries
// these tables; it only applies the migrations when the page opens the database.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/sqlite.hpp"
#include "shell/sql_plugin.hpp"

namespace vellumly::app {

inline constexpr std::string_view kChatHistoryUrl = "sqlite:chat_history.db";
inline constexpr std::string_view kChatHistoryFile = "chat_history.db";
// Where applied migrations are recorded, inside the migrated database.
inline constexpr std::string_view kMigrationsTable = "schema_migrations";
inline constexpr std::size_t kChecksumBytes = 48;  // SHA-384

struct Migration {
  std::int64_t version;
  std::string description;
  std::string sql;
};

// The four migrations of chat_history.db, in version order.
const std::vector<Migration>& chat_history_migrations();

// SHA-384 of a migration's text.
std::vector<std::uint8_t> migration_checksum(std::string_view sql);

// Applies what the database lacks, each version in one transaction with its record. Throws
// common::SqliteError with SQLite's text, or MigrationError for a refused history.
void apply_migrations(common::Database& db, std::span<const Migration> migrations);

// chat_history.db as the shell's SQL access opens it for the page: its name, its file and its
// migrations.
shell::SqlDatabase chat_history_database();

class MigrationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace vellumly::app
