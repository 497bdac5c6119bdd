// The study tables in `index.db` and this installation's study device id.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "core/command.hpp"
#include "index/index_db.hpp"

namespace vellumly::study {

using common::Database;
using common::Statement;
using common::UserError;

extern const std::string_view kStudySchema;
// Replaces a card's review state: ?1 card id, ?2 box, ?3 due time, ?4 streak, ?5 last result,
// ?6 the state's time.
extern const std::string_view kUpsertReviewState;
// Columns added after the first release, tried on every open.
extern const std::string_view kStudyColumns[4];

// Creates the study tables and adds missing columns, on every call. Throws UserError.
void ensure_study_schema(Database& db);

// The connection every study command uses: `index.db` with both schemas in place, committing
// with full durability (review history cannot be rebuilt from the notes). Throws UserError.
Database& open_study_db(core::App& app);

// The device id, made and stored on first use. Throws UserError.
std::string study_device_id(Database& db);

// A version-4 UUID from the system's random source, lower-case hyphenated. Throws UserError.
std::string new_uuid_v4();

// Held by everything that reads and rewrites study files or imports decks, so that no deck or
// card is inserted twice and no review state is lost between two writers of one review file.
std::mutex& study_lock();

// Runs a body, turning SQLite's failures into UserError with SQLite's own text.
template <class F>
auto sql_guard(F&& body) -> decltype(body()) {
  try {
    return std::forward<F>(body)();
  } catch (const common::SqliteError& e) {
    throw UserError(e.what());
  }
}

}  // namespace vellumly::study
