// The one set of row readers over `index.db` and the display-name rule of listed notes.
//
// Two policies reach the front end: most lists leave out a row that does not convert and end
// quietly at an error while stepping (RowPolicy::Lenient); a few fail as a whole (Strict).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "index/index_db.hpp"

namespace vellumly::index {

// A column value that does not have the type a reader needs.
class RowError : public std::runtime_error {
 public:
  explicit RowError(const std::string& text) : std::runtime_error(text) {}
};

std::string column_text(const Statement& st, int column);
std::int64_t column_int(const Statement& st, int column);
std::optional<std::string> column_opt_text(const Statement& st, int column);

enum class RowPolicy { Lenient, Strict };

// Steps through every row and converts each with `read` (a callable taking the statement).
// Lenient: a failing row is left out, a stepping error ends the list. Strict: either fails the
// read with its text (UserError).
template <class Read>
auto read_rows(Statement& st, Read read, RowPolicy policy) -> std::vector<decltype(read(st))> {
  std::vector<decltype(read(st))> rows;
  while (true) {
    try {
      if (!st.step()) break;
    } catch (const common::SqliteError& e) {
      if (policy == RowPolicy::Strict) throw UserError(e.what());
      break;
    }
    try {
      rows.push_back(read(st));
    } catch (const RowError& e) {
      if (policy == RowPolicy::Strict) throw UserError(e.what());
    }
  }
  return rows;
}

// The last name of a path without its last extension: slash and backslash both separate,
// trailing separators and "." steps do not count, a name whose only dot leads stays whole.
// None for a path without a last name (empty, a bare root, or ending in "..").
std::optional<std::string> file_stem(std::string_view path);

// The name a listed note shows: its title when the title holds anything but white space,
// else the file stem of its path, else the path itself.
std::string note_display_name(std::string_view title, std::string_view path);

// ---- Rows -----------------------------------------------------------------------------

struct NoteEntry {
  std::string path;
  std::string name;
};
// (path, title)
NoteEntry note_entry_row(const Statement& st);

struct NoteMtime {
  std::string path;
  std::int64_t mtime;
};
// (path, mtime)
NoteMtime note_mtime_row(const Statement& st);

struct ReviewCandidate {
  std::string path;
  std::string name;
  std::int64_t value;  // mtime or opened_at, depending on the query
};
// (path, title, integer)
ReviewCandidate review_candidate_row(const Statement& st);

json::Json to_json(const NoteEntry& e);
json::Json to_json(const NoteMtime& m);
json::Json to_json(const std::vector<NoteEntry>& entries);

// Writes a list of rows as a JSON array with `convert`.
template <class Row, class Convert>
json::Json to_json_array(const std::vector<Row>& rows, Convert convert) {
  json::Json out = json::Json::array();
  for (const auto& r : rows) out.push_back(convert(r));
  return out;
}

}  // namespace vellumly::index
