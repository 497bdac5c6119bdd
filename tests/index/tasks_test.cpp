/*
 * Runs the task commands against the fixture's index and checks both their JSON replies and the
 * rows left in note_tasks. Task objects go in per note or as a batch and come back through the
 * query command or raw SQL. Statements run through db() set up states the commands would not
 * produce themselves, such as an insert that fails midway or a row with a wrongly typed column.
 * Storing replaces a note's whole list, so several tests first plant rows that must vanish or
 * survive.
 */
#include "index/tasks.hpp"

#include <gtest/gtest.h>

#include "index_fixture.hpp"

namespace vellumly::index::testing {
namespace {

using Tasks = IndexFixture;

// A null due leaves the key out altogether, while an empty string is not null and is sent as "".
// The ordering test relies on that difference.
Json task(std::int64_t line, const std::string& text, bool done, const Json& due = nullptr) {
  Json t = {{"line", line}, {"text", text}, {"done", done}};
  if (!due.is_null()) t["due"] = due;
  return t;
}

// "path:line:text" per task, in order.
std::vector<std::string> listed(const Json& list) {
  std::vector<std::string> out;
  for (const auto& t : list) {
    out.push_back(t["path"].get<std::string>() + ":" + std::to_string(t["line"].get<std::int64_t>()) + ":" +
                  t["text"].get<std::string>());
  }
  return out;
}

TEST_F(Tasks, QueryOrdersByDueThenPathThenLineWithUndatedLast) {
  ok("index_set_tasks", {{"path", "/n/b.md"},
                         {"tasks", {task(3, "may", false, "2025-05-01"), task(9, "undated", true), task(1, "undated-first", false)}}});
  ok("index_set_tasks", {{"path", "/n/a.md"},
                         {"tasks", {task(7, "april", true, "2025-04-30"), task(2, "empty-due", false, ""),
                                    task(5, "undated", false), task(4, "may-too", false, "2025-05-01")}}});
  EXPECT_EQ(listed(ok("index_query_tasks")),
            (std::vector<std::string>{"/n/a.md:2:empty-due", "/n/a.md:7:april", "/n/a.md:4:may-too", "/n/b.md:3:may",
                                      "/n/a.md:5:undated", "/n/b.md:1:undated-first", "/n/b.md:9:undated"}));
  EXPECT_EQ(listed(ok("index_query_tasks", {{"done", true}})),
            (std::vector<std::string>{"/n/a.md:7:april", "/n/b.md:9:undated"}));
  EXPECT_EQ(listed(ok("index_query_tasks", {{"done", false}})).size(), 5u);
  // A null filter acts like an absent one: all seven tasks come back, against two done and five
  // open.
  EXPECT_EQ(listed(ok("index_query_tasks", {{"done", nullptr}})).size(), 7u);
  // Comparing the dumped text also pins the key order and shows that unset optional fields are
  // returned as null, not omitted.
  EXPECT_EQ(ok("index_query_tasks", {{"done", true}})[1].dump(),
            R"({"path":"/n/b.md","line":9,"text":"undated","done":true,"due":null,"priority":null,"recurrence":null})");
}

TEST_F(Tasks, SetReplacesTheNotesTasksAllOrNothing) {
  Json full = task(1, "t", false, "2025-01-01");
  full["priority"] = "high";
  full["recurrence"] = "1:week";
  // An unknown key must be accepted and dropped; the stored row below has no trace of it.
  full["ignored"] = 5;
  ok("index_set_tasks", {{"path", "/n/a.md"}, {"tasks", {full, task(1, "same line", true)}}});
  ok("index_set_tasks", {{"path", "/n/a.md"}, {"tasks", {full, task(1, "same line", true)}}});
  ok("index_set_tasks", {{"path", "/n/other.md"}, {"tasks", {task(1, "x", false)}}});
  EXPECT_EQ(rows("SELECT * FROM note_tasks WHERE path = '/n/a.md' ORDER BY rowid"),
            (std::vector<std::string>{"/n/a.md|1|t|0|2025-01-01|high|1:week", "/n/a.md|1|same line|1|∅|∅|∅"}));

  const std::vector<std::pair<Json, std::string>> refused = {
      {{{"line", 1.5}, {"text", "t"}, {"done", false}}, "invalid type: floating point `1.5`, expected i64"},
      {{{"line", 1}, {"text", "t"}, {"done", "yes"}}, "invalid type: string \"yes\", expected a boolean"},
      {{{"line", 1}, {"done", false}}, "missing field `text`"},
  };
  // A valid task precedes the bad one in each request, so writing while still parsing would
  // disturb the two stored rows.
  for (const auto& [bad, message] : refused) {
    EXPECT_EQ(fails("index_set_tasks", {{"path", "/n/a.md"}, {"tasks", {task(2, "new", false), bad}}}),
              "invalid args `tasks` for command `index_set_tasks`: " + message);
  }
  EXPECT_EQ(rows("SELECT COUNT(*) FROM note_tasks WHERE path = '/n/a.md'"), std::vector<std::string>{"2"});

  {
    Database d = db();
    // The trigger belongs to the database schema, so it also fires for inserts the command makes
    // later. The argument checks cannot catch this failure.
    d.exec("CREATE TRIGGER refuse BEFORE INSERT ON note_tasks WHEN NEW.text = 'boom' BEGIN SELECT RAISE(ABORT, 'task refused'); END");
  }
  EXPECT_EQ(fails("index_set_tasks", {{"path", "/n/a.md"}, {"tasks", {task(2, "new", false), task(3, "boom", false)}}}),
            "task refused");
  // The first insert succeeds before the second aborts. Keeping the removal and that insert would
  // leave one row; keeping only the insert would leave three.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM note_tasks WHERE path = '/n/a.md'"), std::vector<std::string>{"2"});

  // An empty list clears the note, and the other note's task shows that replacement is limited to
  // the given path.
  ok("index_set_tasks", {{"path", "/n/a.md"}, {"tasks", Json::array()}});
  EXPECT_EQ(rows("SELECT path FROM note_tasks"), std::vector<std::string>{"/n/other.md"});
}

TEST_F(Tasks, TheBatchFormStoresTheSameRowsAsOneCallPerNote) {
  Json full = task(4, "weekly", false, "2025-02-03");
  full["priority"] = "lowest";
  full["recurrence"] = "2:week";
  // Replacing an earlier list, clearing one, a path given twice (the later list wins) and
  // paths the index has never seen.
  const std::vector<std::pair<std::string, Json>> notes = {
      {"/n/a.md", Json::array({task(1, "one", false), full})},
      {"/n/b.md", Json::array()},
      {"/n/c.md", Json::array({task(0, "ç ✓ 📅", true)})},
      {"/n/a.md", Json::array({task(9, "again", true), task(9, "same line", false)})},
      {"C:\\w\\d.md", Json::array({task(2, "windows", false, "")})},
  };
  // Ordering by rowid compares the order of tasks within a note, while the rowid values themselves
  // are not selected and may differ between the two runs.
  const std::string all = "SELECT * FROM note_tasks ORDER BY path, rowid";
  // Both runs start from the same earlier rows: one list to be replaced and one to be cleared.
  const auto reset = [&] {
    ok("index_set_tasks", {{"path", "/n/a.md"}, {"tasks", Json::array({task(7, "old", false)})}});
    ok("index_set_tasks", {{"path", "/n/b.md"}, {"tasks", Json::array({task(3, "gone", true)})}});
  };
  reset();
  for (const auto& [path, tasks] : notes) ok("index_set_tasks", {{"path", path}, {"tasks", tasks}});
  const auto expected = rows(all);
  // The later /n/a.md list gives two rows, /n/b.md none, and /n/c.md and the Windows path one
  // each.
  ASSERT_EQ(expected.size(), 4u);

  { Database d = db(); d.exec("DELETE FROM note_tasks"); }
  reset();
  Json batch = Json::array();
  for (const auto& [path, tasks] : notes) batch.push_back({{"path", path}, {"tasks", tasks}});
  EXPECT_EQ(ok("index_set_tasks_batch", {{"notes", batch}}), nullptr);
  EXPECT_EQ(rows(all), expected);
  // An empty batch succeeds and leaves the stored rows alone.
  EXPECT_EQ(ok("index_set_tasks_batch", {{"notes", Json::array()}}), nullptr);
  EXPECT_EQ(rows(all), expected);
}

TEST_F(Tasks, ABatchThatFailsAnywhereStoresNothing) {
  ok("index_set_tasks", {{"path", "/n/a.md"}, {"tasks", Json::array({task(1, "kept", false)})}});
  // This entry comes first in both failing batches and would replace the kept row if it were
  // stored on its own.
  const Json good = {{"path", "/n/a.md"}, {"tasks", Json::array({task(2, "new", false)})}};
  EXPECT_EQ(fails("index_set_tasks_batch", {{"notes", Json::array({good, {{"path", "/n/b.md"}}})}}),
            "invalid args `notes` for command `index_set_tasks_batch`: missing field `tasks`");
  {
    Database d = db();
    d.exec("CREATE TRIGGER refuse BEFORE INSERT ON note_tasks WHEN NEW.text = 'boom' BEGIN SELECT RAISE(ABORT, 'task refused'); END");
  }
  const Json bad = {{"path", "/n/z.md"}, {"tasks", Json::array({task(3, "boom", false)})}};
  EXPECT_EQ(fails("index_set_tasks_batch", {{"notes", Json::array({good, bad})}}), "task refused");
  EXPECT_EQ(rows("SELECT path, text FROM note_tasks"), std::vector<std::string>{"/n/a.md|kept"});
}

TEST_F(Tasks, AnUnreadableRowFailsTheWholeQuery) {
  ok("index_set_tasks", {{"path", "/n/a.md"}, {"tasks", {task(1, "t", false)}}});
  {
    Database d = db();
    // Direct SQL gets past the command's type check, and SQLite keeps the text as it is even in an
    // integer column. The readable row of /n/a.md is not returned either: the query reports the
    // error instead of skipping the bad row.
    d.exec("INSERT INTO note_tasks VALUES ('/n/b.md', 'two', 'x', 0, NULL, NULL, NULL)");
  }
  EXPECT_EQ(fails("index_query_tasks"), "Invalid column type Text at index: 1, name: line");
}

}  // namespace
}  // namespace vellumly::index::testing
