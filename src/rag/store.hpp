// `vectors.db`: its opener (schema and tolerated migrations), the index identity, the full clear
// and the counts. Every command opens its own connection and closes it when it returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "common/sqlite.hpp"
#include "common/user_error.hpp"
#include "core/command.hpp"
#include "rag/constants.hpp"

namespace vellumly::core {
class App;
}

namespace vellumly::rag {

using common::Database;
using common::Statement;
using common::UserError;

// The four tables of the first release, in one batch.
extern const std::string_view kSchema;
// Run on every open; each fails harmlessly when already applied.
extern const std::string_view kMigrations[3];

// Opens (creating the folder and the file when missing) `vectors.db` in `folder` with the schema
// in place. Throws UserError with the operating system's or SQLite's text.
Database open_vectors_db_at(const std::filesystem::path& folder, std::chrono::milliseconds busy_timeout = kBusyTimeout);
// The same in the application data folder, with the busy wait of the settings.
Database open_vectors_db(core::App& app);

// Empties the index (chunks, hashes, note vectors, the vector table); the identity stays.
// Throws UserError when the chunks or hashes cannot be deleted.
void clear_vector_index(Database& db);

struct VectorCounts {
  std::int64_t chunks = 0;
  std::int64_t docs = 0;  // notes with at least one chunk
};
// Opens the file itself; a count that fails is 0. Throws UserError when the file cannot be opened.
VectorCounts count_vector_index(core::App& app);

// Declares the embedding model and dimension; a different pair wipes the index first.
void ensure_identity(Database& db, const std::string& model_id, std::int64_t dim);

// Runs a statement, ignoring its failure (the steps that may fail harmlessly).
void try_exec(Database& db, std::string_view sql);

// The prologue of every command on the store: its own connection, open for the call.
template <class F>
core::Reply with_store(core::Call& call, F&& body) {
  return common::with_sqlite_text([&]() -> core::Reply {
    Database db = open_vectors_db(call.app());
    return std::forward<F>(body)(db);
  });
}

core::Reply rag_ensure_identity(core::Call& call);
core::Reply rag_clear(core::Call& call);
core::Reply rag_status(core::Call& call);

}  // namespace vellumly::rag
