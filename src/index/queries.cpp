/*
 * Answers read-only questions about the note index by running SELECTs and turning their rows into
 * JSON replies. A handler takes its arguments from the call first, then enters with_index, which
 * supplies this thread's kept connection and turns index failures into the command's failure text.
 * Inside that body a statement is prepared, bound, then stepped, and the rows become objects or,
 * for the note map, parallel arrays. Handlers whose answer is a list of note entries share
 * note_entries and differ only in their SQL and binding. No state is kept here between calls, and
 * statements live only inside the body that received the connection.
 */
#include "index/queries.hpp"

#include <unordered_map>

#include "index/index_db.hpp"
#include "index/rows.hpp"
#include "index/text.hpp"

namespace vellumly::index {

namespace {

using core::Json;

// The join drops tag rows whose path has no row in notes, since the title comes from there.
constexpr std::string_view kNotesWithTag =
    "SELECT n.path, n.title FROM notes n\n"
    "JOIN tags t ON t.path = n.path\n"
    "WHERE t.tag = ?1\n"
    "ORDER BY n.title ASC";

// A resolved link counts by its exact path; an unresolved one counts by name. For "Work/Plan.md",
// ?2 is "plan", so an unresolved link to "PLAN" matches, while a "Plan" link resolved to another
// note does not. DISTINCT lists a note once even when several of its links point here.
constexpr std::string_view kBacklinks =
    "SELECT DISTINCT n.path, n.title FROM links l\n"
    "JOIN notes n ON n.path = l.source_path\n"
    "WHERE l.resolved_path = ?1 OR (l.resolved_path IS NULL AND LOWER(l.target) = ?2)\n"
    "ORDER BY n.title ASC";

// A note with no resolved link out and none in. Nothing indexes `resolved_path`, so a correlated
// NOT EXISTS would scan every link once per note (seconds at 10,000 notes); the two uncorrelated
// lists are built once instead. Paths are never NULL, so NOT IN answers the same rows.
constexpr std::string_view kOrphans =
    "SELECT path, title FROM notes n\n"
    "  WHERE n.path NOT IN (SELECT l.source_path FROM links l WHERE l.resolved_path IS NOT NULL)\n"
    "  AND n.path NOT IN (SELECT l.resolved_path FROM links l WHERE l.resolved_path IS NOT NULL)\n"
    "  ORDER BY path";

// Opens the index, prepares `sql`, lets `bind` fill its parameters and reads every row as a
// NoteEntry, leaving out the rows that do not convert.
template <class Bind>
core::Reply note_entries(core::Call& call, std::string_view sql, Bind bind) {
  return with_index(call, [&](Database& db) -> core::Reply {
    Statement st = prepare(db, sql);
    // Binding has to come between prepare and the first step. `bind` runs before this call
    // returns, so callers may capture their locals by reference.
    bind(st);
    return to_json(read_rows(st, note_entry_row, RowPolicy::Lenient));
  });
}

std::int64_t count_of(Database& db, std::string_view sql) {
  Statement st = prepare(db, sql);
  if (!st.step()) return 0;
  return st.column_int(0);
}

}  // namespace

std::string backlink_stem(std::string_view path) { return to_lower_full(file_stem(path).value_or("")); }

core::Reply index_tags(core::Call& call) {
  return with_index(call, [&](Database& db) -> core::Reply {
    // DISTINCT counts notes rather than rows, so a tag stored twice for one note adds 1.
    Statement st = prepare(db, "SELECT tag, COUNT(DISTINCT path) FROM tags GROUP BY tag ORDER BY tag ASC");
    auto rows = read_rows(
        st, [](const Statement& s) { return Json{{"tag", column_text(s, 0)}, {"count", column_int(s, 1)}}; },
        RowPolicy::Lenient);
    return Json(std::move(rows));
  });
}

core::Reply index_all_tags(core::Call& call) {
  return with_index(call, [&](Database& db) -> core::Reply {
    Statement st = prepare(db, "SELECT path, tag FROM tags ORDER BY path ASC, tag ASC");
    auto rows = read_rows(
        st, [](const Statement& s) { return Json{{"path", column_text(s, 0)}, {"tag", column_text(s, 1)}}; },
        RowPolicy::Lenient);
    return Json(std::move(rows));
  });
}

core::Reply index_notes_with_tag(core::Call& call) {
  auto tag = call.arg<std::string>("tag");
  return note_entries(call, kNotesWithTag, [&](Statement& st) { st.bind(1, tag); });
}

core::Reply index_backlinks(core::Call& call) {
  auto path = call.arg<std::string>("path");
  return note_entries(call, kBacklinks, [&](Statement& st) { st.bind(1, path).bind(2, backlink_stem(path)); });
}

core::Reply index_stats(core::Call& call) {
  return with_index(call, [&](Database& db) -> core::Reply {
    // Each count stands alone: one that cannot be read shows as 0 rather than failing the rest.
    auto safe_count = [&](std::string_view sql) -> std::int64_t {
      // Covers preparing as well as stepping, so a missing table also gives 0. An index that
      // cannot be opened still fails the whole command, because that happens before this body
      // runs.
      try {
        return count_of(db, sql);
      } catch (const std::runtime_error&) {
        return 0;
      }
    };
    // These are row counts: a tag carried by two notes adds 2 to "tags", unlike the one entry per
    // tag that index_tags returns.
    return Json{{"notes", safe_count("SELECT COUNT(*) FROM notes")},
                {"tags", safe_count("SELECT COUNT(*) FROM tags")},
                {"links", safe_count("SELECT COUNT(*) FROM links")}};
  });
}

core::Reply index_note_count(core::Call& call) {
  return with_index(call, [&](Database& db) -> core::Reply {
    // Not guarded as in index_stats: a failed count fails the command instead of passing for an
    // empty index.
    return Json(count_of(db, "SELECT COUNT(*) FROM notes"));
  });
}

core::Reply index_note_mtimes(core::Call& call) {
  return with_index(call, [&](Database& db) -> core::Reply {
    Statement st = prepare(db, "SELECT path, mtime FROM notes");
    auto rows = read_rows(st, note_mtime_row, RowPolicy::Strict);
    return to_json_array(rows, [](const NoteMtime& m) { return to_json(m); });
  });
}

core::Reply index_review_candidates(core::Call& call) {
  auto since = call.arg<std::int64_t>("sinceTs");
  auto limit = call.arg<std::int64_t>("limit");
  return with_index(call, [&](Database& db) -> core::Reply {
    // `since` is inclusive, and the newest notes come first, so the limit cuts off the oldest.
    // SQLite reads a negative LIMIT as no limit, and 0 gives an empty list. NOT IN relies on
    // dismissed paths not being NULL: a single NULL there would leave no candidates.
    Statement st = prepare(db,
                           "SELECT path, title, mtime FROM notes WHERE opened_at IS NULL AND mtime >= ?1 AND path NOT IN "
                           "(SELECT path FROM dismissed_reviews) ORDER BY mtime DESC LIMIT ?2");
    st.bind(1, since).bind(2, limit);
    auto rows = read_rows(st, review_candidate_row, RowPolicy::Lenient);
    return to_json_array(rows, [](const ReviewCandidate& r) {
      return Json{{"path", r.path}, {"name", r.name}, {"mtime", r.value}};
    });
  });
}

core::Reply index_unopened(core::Call& call) {
  auto before = call.arg<std::int64_t>("beforeTs");
  // Notes never opened are left out, and the bound is exclusive: with 100, a note opened at 99 is
  // listed and one opened at 100 is not. The longest unopened come first.
  return note_entries(
      call, "SELECT path, title FROM notes WHERE opened_at IS NOT NULL AND opened_at < ?1 ORDER BY opened_at ASC",
      [&](Statement& st) { st.bind(1, before); });
}

core::Reply index_stubs(core::Call& call) {
  auto max_words = call.arg<std::int64_t>("maxWords");
  // A note with exactly `max_words` words is not listed. Records sent without a word count are
  // stored as 0, so they lead the list for any positive limit.
  return note_entries(call, "SELECT path, title FROM notes WHERE word_count < ?1 ORDER BY word_count ASC",
                      [&](Statement& st) { st.bind(1, max_words); });
}

core::Reply index_stale(core::Call& call) {
  auto before = call.arg<std::int64_t>("beforeMtime");
  return note_entries(call, "SELECT path, title FROM notes WHERE mtime < ?1 ORDER BY mtime ASC",
                      [&](Statement& st) { st.bind(1, before); });
}

core::Reply index_orphans(core::Call& call) {
  // The query has no parameters to bind. Only resolved links count, so a note whose links are all
  // broken is still an orphan, while one that links to itself is not.
  return note_entries(call, kOrphans, [](Statement&) {});
}

core::Reply index_broken_links(core::Call& call) {
  return with_index(call, [&](Database& db) -> core::Reply {
    // One entry per stored link, so a note that repeats a broken target appears once for each
    // repeat.
    Statement st = prepare(db, "SELECT source_path, target FROM links WHERE resolved_path IS NULL ORDER BY source_path, target");
    auto rows = read_rows(
        st, [](const Statement& s) { return Json{{"sourcePath", column_text(s, 0)}, {"target", column_text(s, 1)}}; },
        RowPolicy::Lenient);
    return Json(std::move(rows));
  });
}

core::Reply index_linked_notes(core::Call& call) {
  auto prefix = call.arg<std::string>("prefix");
  return with_index(call, [&](Database& db) -> core::Reply {
    // Columns, not objects: at 10,000 notes and 60,000 links the answer is a fraction of the
    // size, and the page needs no per-row object to read it.
    Json paths = Json::array();
    Json mtimes = Json::array();
    std::unordered_map<std::string, std::int64_t> position;
    // The prefix is compared as plain text with exact case, and "%" or "_" have no special
    // meaning. "Work" also takes in "Workshop/a.md", "Work/" does not, and an empty prefix matches
    // every note.
    Statement notes = prepare(db, "SELECT path, mtime FROM notes WHERE substr(path, 1, length(?1)) = ?1 ORDER BY path");
    notes.bind(1, std::string_view(prefix));
    while (notes.step()) {
      std::string path = notes.column_text(0);
      // The size before the push is the index this path is about to get, starting at 0. The map
      // takes its copy here because the next line moves the string away.
      position.emplace(path, static_cast<std::int64_t>(paths.size()));
      paths.push_back(std::move(path));
      mtimes.push_back(notes.column_int(1));
    }
    // In the order each note's links were stored, which is the order its text holds them.
    Json sources = Json::array();
    Json targets = Json::array();
    Statement links = prepare(db, "SELECT source_path, target FROM links WHERE substr(source_path, 1, length(?1)) = ?1 ORDER BY rowid");
    links.bind(1, std::string_view(prefix));
    while (links.step()) {
      auto found = position.find(links.column_text(0));
      // A link row whose source has no row in notes has no index to refer to, so it is skipped.
      if (found == position.end()) continue;
      sources.push_back(found->second);
      targets.push_back(links.column_text(1));
    }
    // `paths` and `mtimes` run in step, as do `sources` and `targets`; each source is an index
    // into `paths`. With paths a.md and b.md, one link X in the first and links Y and Z in the
    // second give sources [0, 1, 1] and targets [X, Y, Z]. A note without links appears only in
    // the first pair.
    return Json{{"paths", std::move(paths)}, {"mtimes", std::move(mtimes)}, {"sources", std::move(sources)}, {"targets", std::move(targets)}};
  });
}

}  // namespace vellumly::index
