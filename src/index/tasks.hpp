// Note tasks: each note's task list, replaced as a whole, and every task of the index.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/command.hpp"
#include "common/json.hpp"
#include "index/index_db.hpp"

namespace vellumly::index {

struct TaskRow {
  std::int64_t line = 0;
  std::string text;
  bool done = false;
  std::optional<std::string> due;
  std::optional<std::string> priority;
  std::optional<std::string> recurrence;
};

// One note's whole task list, an element of the batch form.
struct NoteTasks {
  std::string path;
  std::vector<TaskRow> tasks;
};

struct NoteTaskRow {
  std::string path;
  std::int64_t line;
  std::string text;
  bool done;
  std::optional<std::string> due, priority, recurrence;
};
// (path, line, text, done, due, priority, recurrence)
NoteTaskRow note_task_row(const Statement& st);

// Reads every row of the bound task statement; the first row that does not convert, or a
// failed step, fails the whole read.
std::vector<NoteTaskRow> collect_task_rows(Statement& st);

core::Reply index_set_tasks(core::Call& call);
// The batch form of index_set_tasks: {notes: [{path, tasks}]}, the same rows as one call per
// note, in one transaction.
core::Reply index_set_tasks_batch(core::Call& call);
core::Reply index_query_tasks(core::Call& call);

}  // namespace vellumly::index

template <>
struct vellumly::json::Record<vellumly::index::TaskRow> {
  using T = vellumly::index::TaskRow;
  static constexpr std::string_view name = "TaskRow";
  static constexpr auto fields = std::make_tuple(field("line", &T::line), field("text", &T::text), field("done", &T::done),
                                                 field("due", &T::due), field("priority", &T::priority),
                                                 field("recurrence", &T::recurrence));
};

template <>
struct vellumly::json::Record<vellumly::index::NoteTasks> {
  using T = vellumly::index::NoteTasks;
  static constexpr std::string_view name = "NoteTasks";
  static constexpr auto fields = std::make_tuple(field("path", &T::path), field("tasks", &T::tasks));
};
