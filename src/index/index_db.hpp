// The opener of `index.db`: every index command gets its own connection here, with the schema
// brought up to date on every open. No connection is kept between commands.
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

// The index fails with the text the user sees (SQLite's message, the operating system's text,
// or one of this subsystem's sentences).
using common::UserError;

// The schema batch: every table with its original columns, each followed by its indexes.
extern const std::string_view kSchema;
// Columns added after the first release; each is tried on every open.
extern const std::string_view kColumnMigrations[3];

// Opens (creating when missing) `index.db` in `folder`, creating the folder too, and brings the
// schema up to date. Throws UserError.
Database open_index_db_at(const std::filesystem::path& folder);

// The same in the application data folder.
Database open_index_db(core::App& app);

// Prepares a statement; a refusal that SQLite places inside the statement names the statement
// and the offset. Throws UserError.
Statement prepare(Database& db, std::string_view sql);

// Runs a statement that returns no rows. Throws UserError.
void execute(Database& db, std::string_view sql);

// Current time in whole Unix seconds; 0 for a clock set before 1970.
std::int64_t now_seconds();

// Runs a handler body; SQLite's own message is the text the user sees.
template <class F>
core::Reply answer(F&& body) {
  try {
    return std::forward<F>(body)();
  } catch (const common::SqliteError& e) {
    throw UserError(e.what());
  }
}

// The prologue of every index command: the index opened (or the reason it cannot be), then the
// body with the connection.
template <class F>
core::Reply with_index(core::Call& call, F&& body) {
  return answer([&]() -> core::Reply {
    Database db = open_index_db(call.app());
    return std::forward<F>(body)(db);
  });
}

}  // namespace vellumly::index
