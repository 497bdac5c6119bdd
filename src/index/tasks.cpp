/*
 * Stores the tasks of notes in the index and lists them again. A note's list is replaced as a
 * whole, old rows deleted and new ones inserted in one transaction, so that old and new lists
 * never need comparing. The single and the batch command share one writer. The query reads
 * strictly: one row of the wrong type fails the reply instead of silently dropping a task.
 */
#include "index/tasks.hpp"

#include "index/rows.hpp"

namespace vellumly::index {

using core::Json;

namespace {

// The column order is a contract with note_task_row, which reads by index 0 to 6.
constexpr std::string_view kTaskSelection = "SELECT path, line, text, done, due, priority, recurrence FROM note_tasks";
// "due IS NULL" is 0 for a task with a due value and 1 without, so tasks without one come last;
// SQLite would otherwise sort NULL first. Path and line settle ties.
constexpr std::string_view kTaskOrder = "ORDER BY due IS NULL, due ASC, path ASC, line ASC";

Json opt_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// A reset in SQLite keeps earlier bindings, so an absent value is bound as NULL; skipping it could
// store the previous task's value again.
void bind_opt(Statement& st, int index, const std::optional<std::string>& value) {
  if (value) st.bind(index, *value);
  else st.bind_null(index);
}

}  // namespace

NoteTaskRow note_task_row(const Statement& st) {
  // done is stored as an integer, and any value but 0 reads as true.
  return {column_text(st, 0),      column_int(st, 1),      column_text(st, 2),     column_int(st, 3) != 0,
          column_opt_text(st, 4), column_opt_text(st, 5), column_opt_text(st, 6)};
}

std::vector<NoteTaskRow> collect_task_rows(Statement& st) { return read_rows(st, note_task_row, RowPolicy::Strict); }

namespace {

// Replaces notes' task lists inside the caller's transaction, with the statements prepared once.
class TaskWriter {
 public:
  explicit TaskWriter(Database& db)
      : del_(prepare(db, "DELETE FROM note_tasks WHERE path = ?1")),
        ins_(prepare(db,
                     "INSERT INTO note_tasks(path, line, text, done, due, priority, recurrence) "
                     "VALUES(?1,?2,?3,?4,?5,?6,?7)")) {}

  void replace(const std::string& path, const std::vector<TaskRow>& tasks) {
    // SQLite refuses to bind to a statement that has been stepped and not reset, so the reset
    // comes first. This lets one writer serve note after note.
    del_.reset();
    del_.bind(1, path);
    del_.run();
    // With an empty list only the delete takes effect, and the note is left without tasks.
    for (const auto& t : tasks) {
      ins_.reset();
      ins_.bind(1, path).bind(2, t.line).bind(3, t.text).bind(4, std::int64_t{t.done ? 1 : 0});
      bind_opt(ins_, 5, t.due);
      bind_opt(ins_, 6, t.priority);
      bind_opt(ins_, 7, t.recurrence);
      ins_.run();
    }
  }

 private:
  Statement del_;
  Statement ins_;
};

}  // namespace

core::Reply index_set_tasks(core::Call& call) {
  auto path = call.arg<std::string>("path");
  auto tasks = call.arg<std::vector<TaskRow>>("tasks");
  return answer([&]() -> core::Reply {
    Database& db = open_index_db(call.app());
    // All or nothing: readers see either the old or the new list of the note.
    common::Transaction tx(db, "BEGIN DEFERRED");
    // The temporary writer and both its statements are destroyed before the commit.
    TaskWriter(db).replace(path, tasks);
    tx.commit();
    return Json(nullptr);
  });
}

core::Reply index_set_tasks_batch(core::Call& call) {
  auto notes = call.arg<std::vector<NoteTasks>>("notes");
  return answer([&]() -> core::Reply {
    // An empty batch returns before the index is opened or a write lock is taken.
    if (notes.empty()) return Json(nullptr);
    Database& db = open_index_db(call.app());
    // One transaction for the whole batch: a first index sends thousands of notes, and a commit
    // per note would cost more than the rows themselves. A failure stores none of them.
    common::Transaction tx(db, "BEGIN IMMEDIATE");
    TaskWriter writer(db);
    // A path given twice ends with its last list, because each replace deletes the rows before it.
    for (const auto& note : notes) writer.replace(note.path, note.tasks);
    tx.commit();
    release_kept_index_memory();
    return Json(nullptr);
  });
}

core::Reply index_query_tasks(core::Call& call) {
  auto done = call.opt_arg<bool>("done");
  return answer([&]() -> core::Reply {
    Database& db = open_index_db(call.app());
    // Without the argument the statement has no ?1 and returns open and done tasks alike, so the
    // bind below must depend on the same condition.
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
