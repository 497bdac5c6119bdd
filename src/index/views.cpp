/*
 * Lists, creates, updates and deletes rows of the `views` table, one statement per command.
 * Arguments are read from the call before the callback given to `answer` opens the database. The
 * definition passes through as text and is not parsed here. Updating goes through
 * `update_saved_view`, which takes an app rather than a call and so can be used outside a command.
 */
#include "index/views.hpp"

#include "index/rows.hpp"

namespace vellumly::index {

using core::Json;

// Columns are read by position, so a SELECT listing them in another order would fill the wrong
// fields.
SavedViewRow saved_view_row(const Statement& st) {
  return {column_int(st, 0), column_text(st, 1), column_text(st, 2), column_text(st, 3)};
}

void update_saved_view(core::App& app, std::int64_t id, const std::string& name, const std::string& view_type,
                       const std::string& definition) {
  Database& db = open_index_db(app);
  std::int64_t now = now_seconds();
  // `created_at` is left out, so it keeps the value set on insertion.
  Statement st = prepare(db, "UPDATE views SET name = ?1, type = ?2, definition_json = ?3, updated_at = ?4 WHERE id = ?5");
  st.bind(1, name).bind(2, view_type).bind(3, definition).bind(4, now).bind(5, id);
  st.run();
}

core::Reply views_list(core::Call& call) {
  return answer([&]() -> core::Reply {
    Database& db = open_index_db(call.app());
    Statement st = prepare(db, "SELECT id, name, type, definition_json FROM views ORDER BY name ASC");
    auto rows = read_rows(st, saved_view_row, RowPolicy::Lenient);
    return to_json_array(rows, [](const SavedViewRow& v) {
      return Json{{"id", v.id}, {"name", v.name}, {"type", v.type}, {"definitionJson", v.definition_json}};
    });
  });
}

core::Reply views_create(core::Call& call) {
  auto name = call.arg<std::string>("name");
  auto type = call.arg<std::string>("type");
  auto definition = call.arg<std::string>("definitionJson");
  return answer([&]() -> core::Reply {
    Database& db = open_index_db(call.app());
    std::int64_t now = now_seconds();
    // `?4` stands twice, so one bound time fills both stamps and a new view starts with them
    // equal.
    Statement st = prepare(
        db, "INSERT INTO views(name, type, definition_json, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?4)");
    st.bind(1, name).bind(2, type).bind(3, definition).bind(4, now);
    st.run();
    // The rowid belongs to this connection's latest insert, so it is read right after the
    // statement runs, before another insert can replace it.
    return Json(db.last_insert_rowid());
  });
}

core::Reply views_update(core::Call& call) {
  auto id = call.arg<std::int64_t>("id");
  auto name = call.arg<std::string>("name");
  auto view_type = call.arg<std::string>("viewType");
  auto definition = call.arg<std::string>("definitionJson");
  return answer([&]() -> core::Reply {
    update_saved_view(call.app(), id, name, view_type, definition);
    return Json(nullptr);
  });
}

core::Reply views_delete(core::Call& call) {
  auto id = call.arg<std::int64_t>("id");
  return answer([&]() -> core::Reply {
    Database& db = open_index_db(call.app());
    // An id without a row deletes nothing and still gets the null reply.
    Statement st = prepare(db, "DELETE FROM views WHERE id = ?1");
    st.bind(1, id);
    st.run();
    return Json(nullptr);
  });
}

}  // namespace vellumly::index
