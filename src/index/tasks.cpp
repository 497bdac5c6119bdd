#include "index/tasks.hpp"

#include "index/rows.hpp"

namespace vellumly::index {

using core::Json;

namespace {

constexpr std::string_view kTaskSelection = "SELECT path, line, text, done, due, priority, recurrence FROM note_tasks";
constexpr std::string_view kTaskOrder = "ORDER BY due IS NULL, due ASC, path ASC, line ASC";

Json opt_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

void bind_opt(Statement& st, int index, const std::optional<std::string>& value) {
  if (value) st.bind(index, *value);
  else st.bind_null(index);
}

}  // namespace

NoteTaskRow note_task_row(const Statement& st) {
  return {column_text(st, 0),      column_int(st, 1),      column_text(st, 2),     column_int(st, 3) != 0,
          column_opt_text(st, 4), column_opt_text(st, 5), column_opt_text(st, 6)};
}

std::vector<NoteTaskRow> collect_task_rows(Statement& st) { return read_rows(st, note_task_row, RowPolicy::Strict); }

core::Reply index_set_tasks(core::Call& call) {
  auto path = call.arg<std::string>("path");
  auto tasks = call.arg<std::vector<TaskRow>>("tasks");
  return answer([&]() -> core::Reply {
    Database db = open_index_db(call.app());
    // All or nothing: readers see either the old or the new list of the note.
    common::Transaction tx(db, "BEGIN DEFERRED");
    Statement del = prepare(db, "DELETE FROM note_tasks WHERE path = ?1");
    del.bind(1, path);
    del.run();
    Statement ins = prepare(db,
                            "INSERT INTO note_tasks(path, line, text, done, due, priority, recurrence) "
                            "VALUES(?1,?2,?3,?4,?5,?6,?7)");
    for (const auto& t : tasks) {
      ins.reset();
      ins.bind(1, path).bind(2, t.line).bind(3, t.text).bind(4, std::int64_t{t.done ? 1 : 0});
      bind_opt(ins, 5, t.due);
      bind_opt(ins, 6, t.priority);
      bind_opt(ins, 7, t.recurrence);
      ins.run();
    }
    tx.commit();
    return Json(nullptr);
  });
}

core::Reply index_query_tasks(core::Call& call) {
  auto done = call.opt_arg<bool>("done");
  return answer([&]() -> core::Reply {
    Database db = open_index_db(call.app());
    std::string sql = done ? std::string(kTaskSelection) + " WHERE done = ?1 " + std::string(kTaskOrder)
                           : std::string(kTaskSelection) + " " + std::string(kTaskOrder);
    Statement st = prepare(db, sql);
    if (done) st.bind(1, std::int64_t{*done ? 1 : 0});
    auto rows = collect_task_rows(st);
    return to_json_array(rows, [](const NoteTaskRow& t) {
      return Json{{"path", t.path},          {"line", t.line},
                  {"text", t.text},          {"done", t.done},
                  {"due", opt_json(t.due)},  {"priority", opt_json(t.priority)},
                  {"recurrence", opt_json(t.recurrence)}};
    });
  });
}

}  // namespace vellumly::index
