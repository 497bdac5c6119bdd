/*
 * Turns columns of a stepped statement into typed values and row structs, refusing a column whose
 * stored type is not the one asked for. The row readers build on the checked column readers, so a
 * wrong type surfaces as a RowError, which read_rows skips or passes on by its policy. The name of
 * a listed note is worked out here from its title and path.
 */
#include "index/rows.hpp"

#include "common/unicode.hpp"

namespace vellumly::index {

namespace {

void require(const Statement& st, int column, int type) {
  // SQLite would convert quietly, so that the text "abc" read as an integer gives 0. The exact
  // comparison also refuses NULL.
  if (st.column_type(column) != type) throw RowError(common::wrong_column_type_text(st, column));
}

}  // namespace

std::string column_text(const Statement& st, int column) {
  require(st, column, SQLITE_TEXT);
  return st.column_text(column);
}

std::int64_t column_int(const Statement& st, int column) {
  require(st, column, SQLITE_INTEGER);
  return st.column_int(column);
}

std::optional<std::string> column_opt_text(const Statement& st, int column) {
  // Only NULL becomes none; another type that is not text still throws.
  if (st.is_null(column)) return std::nullopt;
  return column_text(st, column);
}

std::optional<std::string> file_stem(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Runs one step past the end so that the last part is closed like the others: "a/b.md" yields
  // "a" at i = 1 and "b.md" at i = 6.
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      std::string_view part = path.substr(start, i - start);
      if (!part.empty() && part != ".") parts.push_back(part);
      start = i + 1;
    }
  }
  if (parts.empty() || parts.back() == "..") return std::nullopt;
  std::string_view name = parts.back();
  auto dot = name.rfind('.');
  // Only the last dot cuts: "a.tar.gz" gives "a.tar".
  if (dot == std::string_view::npos || dot == 0) return std::string(name);
  return std::string(name.substr(0, dot));
}

std::string note_display_name(std::string_view title, std::string_view path) {
  if (!common::trim_unicode_whitespace(title).empty()) return std::string(title);
  if (auto stem = file_stem(path)) return *stem;
  return std::string(path);
}

NoteEntry note_entry_row(const Statement& st) {
  std::string path = column_text(st, 0);
  std::string title = column_text(st, 1);
  // Must come before the return, which moves path away.
  std::string name = note_display_name(title, path);
  return {std::move(path), std::move(name)};
}

NoteMtime note_mtime_row(const Statement& st) { return {column_text(st, 0), column_int(st, 1)}; }

ReviewCandidate review_candidate_row(const Statement& st) {
  std::string path = column_text(st, 0);
  std::string title = column_text(st, 1);
  std::int64_t value = column_int(st, 2);
  std::string name = note_display_name(title, path);
  return {std::move(path), std::move(name), value};
}

json::Json to_json(const NoteEntry& e) { return {{"path", e.path}, {"name", e.name}}; }
json::Json to_json(const NoteMtime& m) { return {{"path", m.path}, {"mtime", m.mtime}}; }
json::Json to_json(const std::vector<NoteEntry>& entries) {
  return to_json_array(entries, [](const NoteEntry& e) { return to_json(e); });
}

}  // namespace vellumly::index
