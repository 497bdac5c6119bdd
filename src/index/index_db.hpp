// The opener of `index.db`. Commands use a connection their thread keeps to the file (reopened
// when the file is replaced); the schema is brought up to date once per file and schema cookie.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "core/command.hpp"
#include "common/sqlite.hpp"
#include "common/user_error.hpp"

namespace vellumly::app {
class App;
}

namespace vellumly::index {

using common::Database;
using common::Statement;

// A failure of the index carrying the text the user sees (SQLite's message, the operating
// system's text, or one of this subsystem's sentences).
using common::UserError;

// The schema batch: every table with its original columns, each followed by its indexes.
extern const std::string_view kSchema;
// Columns added after the first release; each is tried on every open.
extern const std::string_view kColumnMigrations[3];

// How durable a commit must be. The index can be rebuilt from the notes, so its commits may
// wait for the next checkpoint; review history kept in the same file cannot, so study commands
// ask for full syncing for their use of the connection.
enum class Durability { Index, Study };

// Opens (creating when missing) a new connection to `index.db` in `folder`, creating the folder
// too, and brings the schema up to date. Throws UserError.
Database open_index_db_at(const std::filesystem::path& folder);

// This thread's kept connection to `index.db` in `folder`, opened on first use and again when the
// file was deleted or replaced; set to the given durability. Valid until the thread's next call.
Database& kept_index_db_at(const std::filesystem::path& folder, Durability durability = Durability::Index);

// The same in the application data folder: the connection every index command uses.
Database& open_index_db(core::App& app, Durability durability = Durability::Index);

// Hands the page caches of this thread's kept connections back (after a large burst of writes).
void release_kept_index_memory();

// Closes this thread's kept connections.
void close_kept_index_dbs();

// Prepares a statement; a refusal that SQLite places inside the statement names the statement
// and the offset. Throws UserError.
Statement prepare(Database& db, std::string_view sql);

// Runs a statement that returns no rows. Throws UserError.
void execute(Database& db, std::string_view sql);

// Current time in whole Unix seconds; 0 for a clock set before 1970.
std::int64_t now_seconds();

// Runs a handler body and turns the index's failures into the command's failure text.
template <class F>
core::Reply answer(F&& body) {
  return common::with_sqlite_text([&]() -> core::Reply { return std::forward<F>(body)(); });
}

// The prologue of every index command: the index opened (or the reason it cannot be), then the
// body with the connection.
template <class F>
core::Reply with_index(core::Call& call, F&& body) {
  return answer([&]() -> core::Reply {
    Database& db = open_index_db(call.app());
    return std::forward<F>(body)(db);
  });
}

}  // namespace vellumly::index
