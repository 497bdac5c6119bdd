// The saved-view filter engine: a filter spec and a sort spec (two JSON texts from the page)
// become one list of notes. Every filter is turned into a set of note paths, the sets are
// combined by the filter tree (or the flat list), and one statement on the notes restricts,
// sorts and limits the result.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "core/command.hpp"
#include "common/sqlite.hpp"

namespace vellumly::index {

// Deepest filter-tree node evaluated (the root is at depth 0).
inline constexpr std::size_t kMaxFilterDepth = 64;
// Nesting of arrays and objects the spec texts may have.
inline constexpr int kMaxSpecNesting = 128;

struct TagFilter {
  std::string tag;
};
struct PathFilter {
  std::string prefix;
};
struct PropertyFilter {
  std::string key;
  std::string op;
  std::optional<std::string> value;
};
struct NoteListFilter {
  std::vector<std::string> paths;
};
using ViewFilter = std::variant<TagFilter, PathFilter, PropertyFilter, NoteListFilter>;

enum class FilterOp { And, Or, Not };

struct FilterNode {
  std::optional<ViewFilter> leaf;  // a leaf, or else a group
  FilterOp op = FilterOp::And;
  std::vector<FilterNode> children;
};

struct FiltersSpec {
  std::vector<ViewFilter> filters;
  std::string match = "all";
  std::optional<FilterNode> filter_tree;
  std::optional<std::int64_t> limit;
};

struct SortSpec {
  std::string key = "title";
  std::string direction = "asc";
};

struct QueryNoteRow {
  std::string path;
  std::string title;
  std::int64_t mtime = 0;
};

using PathSet = std::unordered_set<std::string>;

// Parses the two texts; faults carry the reader's message with its position. Throws json::Error.
FiltersSpec parse_filters_spec(std::string_view text);
SortSpec parse_sort_spec(std::string_view text);

// Runs a request on an open connection. Throws IndexError / SqliteError with the user's text.
std::vector<QueryNoteRow> run_query(common::Database& db, const FiltersSpec& filters, const SortSpec& sort);

// The comparison of "gt" and "lt": numbers when both sides read as finite numbers, else bytes.
// Returns <0, 0 or >0 for row against filter value.
int compare_property_values(std::string_view row_value, std::string_view filter_value);
// A decimal number as the filter texts allow it (sign, digits, point, exponent, inf, nan),
// after trimming Unicode white space; none when it does not read as one.
std::optional<double> parse_decimal(std::string_view text);

core::Reply index_query_notes(core::Call& call);

}  // namespace vellumly::index
