/*
 * Exercises creating, listing, updating and deleting saved views through the fixture's commands. A
 * definition is treated as opaque text, and the id returned on creation is what later updates and
 * deletes refer to.
 */
#include "index/views.hpp"

#include <gtest/gtest.h>

#include "index_fixture.hpp"

namespace vellumly::index::testing {
namespace {

using Views = IndexFixture;

// Creation takes the kind under "type", while updating expects "viewType".
Json view(const std::string& name, const std::string& definition = "{}") {
  return {{"name", name}, {"type", "table"}, {"definitionJson", definition}};
}

TEST_F(Views, ListSortsByteWiseAndReturnsDefinitionsVerbatim) {
  auto b = ok("views_create", view("b", "not json {")).get<std::int64_t>();
  auto upper = ok("views_create", view("B")).get<std::int64_t>();
  auto a = ok("views_create", view("a", "{\"x\": [1, 2]}")).get<std::int64_t>();
  // An identical view is a second entry with its own id, as names need not be unique.
  auto a2 = ok("views_create", view("a", "{\"x\": [1, 2]}")).get<std::int64_t>();
  EXPECT_NE(a, a2);
  auto listed = ok("views_list");
  std::vector<std::string> names;
  for (const auto& v : listed) names.push_back(v["name"].get<std::string>());
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "a", "b"}));
  EXPECT_EQ(listed[0].dump(), Json({{"id", upper}, {"name", "B"}, {"type", "table"}, {"definitionJson", "{}"}}).dump());
  // Text that is not valid JSON must come back unchanged, so definitions are not parsed on the way
  // through.
  EXPECT_EQ(listed[3]["definitionJson"], Json("not json {"));
  EXPECT_EQ(listed[3]["id"], Json(b));
}

TEST_F(Views, UpdateStampsOnlyUpdatedAtAndDeletedIdsAreNotReused) {
  auto id = ok("views_create", view("v")).get<std::int64_t>();
  {
    Database d = db();
    // Known old times let the update below show that created_at stays 7 while updated_at moves
    // past it.
    d.exec("UPDATE views SET created_at = 7, updated_at = 7");
  }
  ok("views_update", {{"id", id}, {"name", "w"}, {"viewType", "board"}, {"definitionJson", "[]"}});
  auto stamped = rows("SELECT name, type, definition_json, created_at, updated_at > 7 FROM views");
  EXPECT_EQ(stamped, std::vector<std::string>{"w|board|[]|7|1"});

  EXPECT_EQ(fails("views_update", {{"id", id}, {"name", "w"}, {"type", "board"}, {"definitionJson", "[]"}}),
            "invalid args `viewType` for command `views_update`: command views_update missing required key viewType");
  EXPECT_EQ(fails("views_delete", {{"id", "1"}}),
            "invalid args `id` for command `views_delete`: invalid type: string \"1\", expected i64");

  ok("views_delete", {{"id", id}});
  EXPECT_EQ(ok("views_delete", {{"id", id}}), Json(nullptr));
  // Updating a deleted id reports success but must not bring the view back, as the empty list
  // confirms.
  EXPECT_EQ(ok("views_update", {{"id", id}, {"name", "x"}, {"viewType", "t"}, {"definitionJson", "{}"}}), Json(nullptr));
  EXPECT_EQ(ok("views_list"), Json::array());
  // The table is empty here, so an ordinary SQLite rowid would start again at 1; a greater id
  // proves that deleted ones stay retired.
  EXPECT_GT(ok("views_create", view("next")).get<std::int64_t>(), id);

  auto fresh = rows("SELECT created_at = updated_at FROM views");
  EXPECT_EQ(fresh, std::vector<std::string>{"1"});
}

}  // namespace
}  // namespace vellumly::index::testing
