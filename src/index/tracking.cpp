/*
 * Runs one SQL statement per command against the index database, recording what was opened or
 * dismissed and reading it back. Each command takes its arguments from the call first, then opens
 * the database and prepares, binds and runs inside the callback given to `answer`. The commands
 * share no state except the tables: opening times written to `notes` by one command are what the
 * candidate query later filters on.
 */
#include "index/tracking.hpp"

#include "index/index_db.hpp"
#include "index/rows.hpp"

namespace vellumly::index {

using core::Json;

core::Reply index_touch_opened(core::Call& call) {
  auto path = call.arg<std::string>("path");
  auto ts = call.arg<std::int64_t>("ts");
  return answer([&]() -> core::Reply {
    Database& db = open_index_db(call.app());
    // An UPDATE alone: a path with no row in `notes` changes nothing, and the reply is still null.
    Statement st = prepare(db, "UPDATE notes SET opened_at=?2 WHERE path=?1");
    st.bind(1, path).bind(2, ts);
    st.run();
    return Json(nullptr);
  });
}

core::Reply index_resurface_candidates(core::Call& call) {
  auto paths = call.arg<std::vector<std::string>>("paths");
  auto before = call.arg<std::int64_t>("beforeTs");
  return answer([&]() -> core::Reply {
    Database& db = open_index_db(call.app());
    if (paths.empty()) return Json::array();
    std::string sql = "SELECT path, title, opened_at FROM notes WHERE path IN (";
    // One placeholder per path, so three paths give `IN (?,?,?)`; the paths are bound, never
    // spliced into the SQL.
    for (std::size_t i = 0; i < paths.size(); ++i) sql += i ? ",?" : "?";
    sql += ") AND opened_at IS NOT NULL AND opened_at < ? ORDER BY opened_at ASC";
    // A list longer than the statement's variable limit is refused here by SQLite.
    Statement st = prepare(db, sql);
    // Plain `?` placeholders are numbered from 1 in order of appearance, so after three paths the
    // cutoff is bound at 4.
    int index = 1;
    for (const auto& p : paths) st.bind(index++, p);
    st.bind(index, before);
    auto rows = read_rows(st, review_candidate_row, RowPolicy::Lenient);
    return to_json_array(rows, [](const ReviewCandidate& r) {
      return Json{{"path", r.path}, {"name", r.name}, {"openedAt", r.value}};
    });
  });
}

core::Reply index_review_dismiss(core::Call& call) {
  auto path = call.arg<std::string>("path");
  return answer([&]() -> core::Reply {
    Database& db = open_index_db(call.app());
    // OR IGNORE skips a row that would break a uniqueness constraint, so the reply is null whether
    // or not a row was added.
    Statement st = prepare(db, "INSERT OR IGNORE INTO dismissed_reviews(path) VALUES (?1)");
    st.bind(1, path);
    st.run();
    return Json(nullptr);
  });
}

core::Reply dismissed_clusters_list(core::Call& call) {
  return answer([&]() -> core::Reply {
    Database& db = open_index_db(call.app());
    Statement st = prepare(db, "SELECT hash FROM dismissed_clusters ORDER BY hash ASC");
    auto rows = read_rows(st, [](const Statement& s) { return column_text(s, 0); }, RowPolicy::Lenient);
    return Json(std::move(rows));
  });
}

core::Reply dismissed_clusters_add(core::Call& call) {
  auto hash = call.arg<std::string>("hash");
  return answer([&]() -> core::Reply {
    Database& db = open_index_db(call.app());
    Statement st = prepare(db, "INSERT OR IGNORE INTO dismissed_clusters(hash) VALUES (?1)");
    st.bind(1, hash);
    st.run();
    return Json(nullptr);
  });
}

}  // namespace vellumly::index
