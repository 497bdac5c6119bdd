/*
 * Answers a saved-view query: index_query_notes parses the two JSON texts, run_query evaluates the
 * filters and reads the rows, and the reply is an array of path, title and mtime. Each filter
 * becomes an unordered PathSet, so ordering comes only from the last statement. A malformed spec,
 * an unknown property op or a too deep tree fails the request, while an SQLite error during
 * stepping keeps the rows read so far. A filter tree, when given, replaces the flat list.
 */
#include "index/filters.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "common/json.hpp"
#include "common/unicode.hpp"
#include "index/index_db.hpp"
#include "index/records.hpp"
#include "index/rows.hpp"
#include "index/text.hpp"

namespace vellumly::index {

using json::Value;

namespace {

// Walks all members instead of stopping at the first match, so that a repeated key is an error
// rather than a silent choice: {"kind":"tag","kind":"path"} fails at the second kind. Returns null
// when the key is absent.
const Value* single(const Value& obj, std::string_view key) {
  const Value* found = nullptr;
  for (const auto& m : obj.as_object()) {
    if (m.key != key) continue;
    if (found) json::fail_at(m.key_end, "duplicate field `" + m.key + "`");
    found = &m.value;
  }
  return found;
}

template <class T>
T required(const Value& obj, std::string_view key) {
  const Value* v = single(obj, key);
  if (!v) json::fail_at(obj, "missing field `" + std::string(key) + "`");
  return json::decode<T>(*v);
}

}  // namespace
}  // namespace vellumly::index

namespace vellumly::json {

template <>
struct Decode<index::ViewFilter> {
  static index::ViewFilter decode(const Value& v) {
    using namespace index;
    if (!v.is_object()) invalid_type(v, "internally tagged enum ViewFilter");
    auto kind = required<std::string>(v, "kind");
    if (kind == "tag") return TagFilter{required<std::string>(v, "tag")};
    if (kind == "path") return PathFilter{required<std::string>(v, "prefix")};
    if (kind == "property") {
      PropertyFilter p{required<std::string>(v, "key"), required<std::string>(v, "op"), std::nullopt};
      // The value may be missing here because isEmpty and isNotEmpty take none; eval_property
      // rejects its absence for the other ops.
      if (const Value* value = single(v, "value")) p.value = json::decode<std::optional<std::string>>(*value);
      return p;
    }
    if (kind == "noteList") return NoteListFilter{required<std::vector<std::string>>(v, "paths")};
    fail_at(v, "unknown variant `" + kind + "`, expected one of `tag`, `path`, `property`, `noteList`");
  }
};

template <>
struct Decode<index::FilterNode> {
  static index::FilterNode decode(const Value& v) {
    using namespace index;
    // Read as a leaf first, then as a group; when neither fits, one message for the whole node.
    if (v.is_object()) {
      // A fault inside the leaf, even a misspelt kind, drops to the group form; if op is also
      // present and valid, the node becomes a group. With a valid leaf, op and children are not
      // read.
      try {
        FilterNode n;
        n.leaf = required<ViewFilter>(v, "leaf");
        return n;
      } catch (const json::Error&) {
      }
      try {
        FilterNode n;
        auto op = required<std::string>(v, "op");
        if (op == "and") n.op = FilterOp::And;
        else if (op == "or") n.op = FilterOp::Or;
        else if (op == "not") n.op = FilterOp::Not;
        else fail_at(v, "unknown variant");
        // Missing children leave an empty group, which is valid. A fault in a child is caught
        // again at each parent, so the final message points at the root of the tree.
        if (const Value* children = single(v, "children")) n.children = json::decode<std::vector<FilterNode>>(*children);
        return n;
      } catch (const json::Error&) {
      }
    }
    fail_at(v, "data did not match any variant of untagged enum FilterNode");
  }
};

template <>
struct Record<index::FiltersSpec> {
  static constexpr std::string_view name = "FiltersSpec";
  static constexpr auto fields = std::make_tuple(
      field("filters", &index::FiltersSpec::filters, kOptional), field("match", &index::FiltersSpec::match, kOptional),
      field("filterTree", &index::FiltersSpec::filter_tree), field("limit", &index::FiltersSpec::limit));
};

template <>
struct Record<index::SortSpec> {
  static constexpr std::string_view name = "SortSpec";
  static constexpr auto fields = std::make_tuple(field("key", &index::SortSpec::key, kOptional),
                                                 field("direction", &index::SortSpec::direction, kOptional));
};

}  // namespace vellumly::json

namespace vellumly::index {

FiltersSpec parse_filters_spec(std::string_view text) { return json::from_text<FiltersSpec>(text, kMaxSpecNesting); }
SortSpec parse_sort_spec(std::string_view text) { return json::from_text<SortSpec>(text, kMaxSpecNesting); }

// Checks the whole text by hand before calling strtod, which alone would also take hexadecimal and
// stop quietly at trailing text. "0x10" stops at the x and "12 kg" at the space, so both give
// none.
std::optional<double> parse_decimal(std::string_view raw) {
  std::string_view t = common::trim_unicode_whitespace(raw);
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  std::string lower;
  for (char c : t.substr(i)) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "inf" || lower == "infinity") return t[0] == '-' ? -HUGE_VAL : HUGE_VAL;
  if (lower == "nan") return std::nan("");
  std::size_t digits = 0;
  while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i, ++digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i, ++digits;
  }
  // Digits on either side of the point count together: "5." and ".5" are numbers, "." and "+" are
  // not.
  if (digits == 0) return std::nullopt;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    std::size_t exp = 0;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i, ++exp;
    if (exp == 0) return std::nullopt;
  }
  if (i != t.size()) return std::nullopt;
  return std::strtod(std::string(t).c_str(), nullptr);
}

// Both sides must be finite numbers to compare as such: "10" against "9" gives 1, where bytes
// would give -1. If one is text or inf, both are compared as bytes, so "10" sorts before "9a".
int compare_property_values(std::string_view row_value, std::string_view filter_value) {
  auto a = parse_decimal(row_value);
  auto b = parse_decimal(filter_value);
  if (a && b && std::isfinite(*a) && std::isfinite(*b)) return *a < *b ? -1 : *a > *b ? 1 : 0;
  // Bytes as unsigned, the shorter text first when one is the start of the other.
  int c = row_value.compare(filter_value);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

namespace {

PathSet collect_path_set(Statement& st) {
  PathSet out;
  try {
    while (st.step()) {
      if (st.column_type(0) == SQLITE_TEXT) out.insert(st.column_text(0));
    }
  } catch (const common::SqliteError&) {
    // An error while stepping ends the reading with what was found.
  }
  return out;
}

PathSet select_paths(common::Database& db, std::string_view sql, std::initializer_list<std::string_view> params) {
  Statement st = prepare(db, sql);
  int i = 1;
  for (auto p : params) st.bind(i++, p);
  return collect_path_set(st);
}

PathSet all_note_paths(common::Database& db) { return select_paths(db, "SELECT path FROM notes", {}); }

PathSet nonempty_property_paths(common::Database& db, const std::string& key) {
  return select_paths(db, "SELECT DISTINCT path FROM frontmatter WHERE key = ?1 AND value <> ''", {key});
}

PathSet minus(const PathSet& all, const PathSet& taken) {
  PathSet out;
  for (const auto& p : all) {
    if (!taken.count(p)) out.insert(p);
  }
  return out;
}

// Takes both sets by value so that the smaller can be the one walked; the larger is only probed.
PathSet intersect(PathSet a, PathSet b) {
  if (a.size() > b.size()) std::swap(a, b);
  PathSet out;
  for (auto& p : a) {
    if (b.count(p)) out.insert(p);
  }
  return out;
}

PathSet eval_property(common::Database& db, const PropertyFilter& f) {
  static const std::vector<std::string> known = {"eq", "neq", "contains", "isEmpty", "isNotEmpty", "gt", "lt"};
  if (std::find(known.begin(), known.end(), f.op) == known.end()) throw IndexError("unknown property filter op: " + f.op);
  const bool needs_value = f.op != "isEmpty" && f.op != "isNotEmpty";
  if (needs_value && !f.value) throw IndexError("property op " + f.op + " requires a value");
  if (f.op == "eq") return select_paths(db, "SELECT DISTINCT path FROM frontmatter WHERE key = ?1 AND value = ?2", {f.key, *f.value});
  // Tests rows, not notes: a note lacking the key does not match, and one holding both a and b for
  // it matches neq a through b.
  if (f.op == "neq") return select_paths(db, "SELECT DISTINCT path FROM frontmatter WHERE key = ?1 AND value <> ?2", {f.key, *f.value});
  if (f.op == "contains") {
    return select_paths(db, "SELECT DISTINCT path FROM frontmatter WHERE key = ?1 AND value LIKE ?2 ESCAPE '\\'",
                        {f.key, "%" + escape_like(*f.value) + "%"});
  }
  if (f.op == "isNotEmpty") return nonempty_property_paths(db, f.key);
  // Subtracting from all notes also counts a note that lacks the key altogether as empty.
  if (f.op == "isEmpty") return minus(all_note_paths(db), nonempty_property_paths(db, f.key));
  // gt, lt: compared row by row.
  Statement st = prepare(db, "SELECT path, value FROM frontmatter WHERE key = ?1");
  st.bind(1, f.key);
  PathSet out;
  const bool greater = f.op == "gt";
  try {
    // The comparison is made here because value is a TEXT column, and SQL would put "10" before
    // "9". One row that passes is enough for its note.
    while (st.step()) {
      if (st.column_type(0) != SQLITE_TEXT || st.column_type(1) != SQLITE_TEXT) continue;
      int c = compare_property_values(st.column_text(1), *f.value);
      if (greater ? c > 0 : c < 0) out.insert(st.column_text(0));
    }
  } catch (const common::SqliteError&) {
  }
  return out;
}

PathSet eval_view_filter(common::Database& db, const ViewFilter& filter) {
  return std::visit(
      [&](const auto& f) -> PathSet {
        using F = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<F, TagFilter>) {
          return select_paths(db, "SELECT DISTINCT path FROM tags WHERE tag = ?1", {f.tag});
        } else if constexpr (std::is_same_v<F, PathFilter>) {
          // The text may stand anywhere in the path, not just at its start: "work" matches
          // home/Work/a.md.
          return select_paths(db, "SELECT DISTINCT path FROM notes WHERE LOWER(path) LIKE ?1 ESCAPE '\\'",
                              {"%" + escape_like(to_lower_full(f.prefix)) + "%"});
        } else if constexpr (std::is_same_v<F, PropertyFilter>) {
          return eval_property(db, f);
        } else {
          // Listed paths are taken unchecked; one with no row in notes drops out in run_query,
          // which selects from that table.
          return PathSet(f.paths.begin(), f.paths.end());
        }
      },
      filter);
}

PathSet eval_filter_node(common::Database& db, const FilterNode& node, std::size_t depth);

PathSet intersect_children(common::Database& db, const std::vector<FilterNode>& children, std::size_t depth) {
  // No children means no restriction, so an empty And gives all notes, and an empty Not gives
  // none.
  if (children.empty()) return all_note_paths(db);
  PathSet running = eval_filter_node(db, children[0], depth + 1);
  for (std::size_t i = 1; i < children.size(); ++i) {
    // Every child is evaluated, so a fault in a later one still fails the request.
    running = intersect(std::move(running), eval_filter_node(db, children[i], depth + 1));
  }
  return running;
}

PathSet eval_filter_node(common::Database& db, const FilterNode& node, std::size_t depth) {
  // A node at depth 65 is refused before its children are visited, which bounds the recursion.
  if (depth > kMaxFilterDepth) throw IndexError("filter tree is nested too deeply");
  if (node.leaf) return eval_view_filter(db, *node.leaf);
  switch (node.op) {
    case FilterOp::Or: {
      // Starts empty, so an Or without children matches nothing, unlike And.
      PathSet out;
      for (const auto& c : node.children) {
        auto s = eval_filter_node(db, c, depth + 1);
        out.insert(s.begin(), s.end());
      }
      return out;
    }
    case FilterOp::And:
      return intersect_children(db, node.children, depth);
    case FilterOp::Not: {
      // Not negates the And of its children: with children a and b it gives the notes that fail at
      // least one of them.
      PathSet inside = intersect_children(db, node.children, depth);
      return minus(all_note_paths(db), inside);
    }
  }
  return {};
}

// Only desc, in any letter case, sorts downwards; other text, such as "descending", falls back to
// ascending without an error.
bool descending(const std::string& direction) {
  if (direction.size() != 4) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    if (std::tolower(static_cast<unsigned char>(direction[i])) != "desc"[i]) return false;
  }
  return true;
}

}  // namespace

std::vector<QueryNoteRow> run_query(common::Database& db, const FiltersSpec& spec, const SortSpec& sort) {
  // Unset means no filter was given and all notes qualify; a set that is empty means nothing
  // matched.
  std::optional<PathSet> restriction;
  if (spec.filter_tree) {
    restriction = eval_filter_node(db, *spec.filter_tree, 0);
  } else if (!spec.filters.empty()) {
    std::vector<PathSet> sets;
    for (const auto& f : spec.filters) sets.push_back(eval_view_filter(db, f));
    // Only the exact word any gives a union; other values intersect. sets[0] exists because
    // filters is not empty.
    if (spec.match == "any") {
      PathSet all;
      for (auto& s : sets) all.insert(s.begin(), s.end());
      restriction = std::move(all);
    } else {
      PathSet running = std::move(sets[0]);
      for (std::size_t i = 1; i < sets.size(); ++i) running = intersect(std::move(running), std::move(sets[i]));
      restriction = std::move(running);
    }
  }
  if (restriction && restriction->empty()) return {};

  const bool by_title = sort.key == "title";
  const bool by_mtime = sort.key == "mtime";
  const char* dir = descending(sort.direction) ? "DESC" : "ASC";
  std::string sql = "SELECT n.path, n.title, n.mtime FROM notes n";
  // A sort key other than title or mtime is read as a property key. The left join keeps notes that
  // lack it, and values at positions other than 0 do not repeat the note.
  if (!by_title && !by_mtime) sql += " LEFT JOIN frontmatter fm ON fm.path = n.path AND fm.key = ? AND fm.position = 0";
  std::vector<const std::string*> params;
  // The join's placeholder comes first in the text, so its value is bound first: sorting by status
  // over two paths binds status as 1 and the paths as 2 and 3. The pointers reach into sort and
  // restriction, which must stay unchanged until binding is done.
  if (!by_title && !by_mtime) params.push_back(&sort.key);
  if (restriction) {
    sql += " WHERE n.path IN (";
    bool first = true;
    for (const auto& p : *restriction) {
      sql += first ? "?" : ", ?";
      first = false;
      params.push_back(&p);
    }
    sql += ")";
  }
  // The path breaks ties, so equal keys come out in a fixed order. For a property, the IS NULL
  // term stays ascending, which leaves notes without the key last in both directions.
  if (by_title) sql += std::string(" ORDER BY n.title ") + dir + ", n.path ASC";
  else if (by_mtime) sql += std::string(" ORDER BY n.mtime ") + dir + ", n.path ASC";
  else sql += std::string(" ORDER BY (fm.value IS NULL) ASC, fm.value ") + dir + ", n.path ASC";
  // A limit of 0 or below means no limit.
  if (spec.limit && *spec.limit > 0) sql += " LIMIT " + std::to_string(*spec.limit);

  Statement st = db.prepare(sql);
  for (std::size_t i = 0; i < params.size(); ++i) st.bind(static_cast<int>(i + 1), std::string_view(*params[i]));
  std::vector<QueryNoteRow> rows;
  try {
    while (st.step()) {
      if (st.column_type(0) != SQLITE_TEXT || st.column_type(1) != SQLITE_TEXT || st.column_type(2) != SQLITE_INTEGER) continue;
      std::string path = st.column_text(0);
      rows.push_back({path, note_display_name(st.column_text(1), path), st.column_int(2)});
    }
  } catch (const common::SqliteError&) {
    // An error while stepping ends the list there.
  }
  return rows;
}

core::Reply index_query_notes(core::Call& call) {
  auto filters_json = call.arg<std::string>("filtersJson");
  auto sort_json = call.arg<std::string>("sortJson");
  return answer([&]() -> core::Reply {
    Database& db = open_index_db(call.app());
    FiltersSpec spec;
    SortSpec sort;
    try {
      spec = parse_filters_spec(filters_json);
      sort = parse_sort_spec(sort_json);
    } catch (const json::Error& e) {
      // Spec faults leave as IndexError, like the unknown op and depth faults found during
      // evaluation.
      throw IndexError(e.what());
    }
    core::Json out = core::Json::array();
    for (const auto& r : run_query(db, spec, sort)) out.push_back(core::Json{{"path", r.path}, {"title", r.title}, {"mtime", r.mtime}});
    return out;
  });
}

}  // namespace vellumly::index
