/*
 * Covers what is remembered about a user's dealings with notes: when each was last opened, which
 * reviews were dismissed and which cluster hashes were dismissed. Opening times are written by the
 * touch command and then read by the resurfacing query, which filters them by requested paths and
 * a cut-off.
 */
#include "index/tracking.hpp"

#include <gtest/gtest.h>

#include "index_fixture.hpp"

namespace vellumly::index::testing {
namespace {

using Tracking = IndexFixture;

TEST_F(Tracking, TouchStoresTheLatestValueAsSent) {
  note("/n/a.md", "A", 1);
  ok("index_touch_opened", {{"path", "/n/a.md"}, {"ts", 500}});
  // The smaller timestamp must win because it arrives last; the command does not keep the maximum.
  ok("index_touch_opened", {{"path", "/n/a.md"}, {"ts", 200}});
  // Touching an unknown path succeeds but creates no note.
  EXPECT_EQ(ok("index_touch_opened", {{"path", "/n/none.md"}, {"ts", 1}}), Json(nullptr));
  EXPECT_EQ(rows("SELECT path, opened_at FROM notes"), std::vector<std::string>{"/n/a.md|200"});
}

TEST_F(Tracking, ResurfaceKeepsRequestedNotesOpenedStrictlyBeforeTheCutOffOldestFirst) {
  note("/n/a.md", "A", 1);
  note("/n/b.md", "", 1);
  note("/n/c.md", "C", 1);
  note("/n/never.md", "Never", 1);
  note("/n/edge.md", "Edge", 1);
  note("/n/unasked.md", "Unasked", 1);
  for (const auto& [path, ts] : std::vector<std::pair<std::string, int>>{
           {"/n/a.md", 300}, {"/n/b.md", 100}, {"/n/c.md", 200}, {"/n/edge.md", 250}, {"/n/unasked.md", 50}}) {
    ok("index_touch_opened", {{"path", path}, {"ts", ts}});
  }
  // With a cut-off of 250, the note opened at exactly 250 is left out, as is the one at 300. The
  // repeated path yields one result, and the note with an empty title is named after its file.
  EXPECT_EQ(ok("index_resurface_candidates",
               {{"paths", {"/n/a.md", "/n/b.md", "/n/c.md", "/n/c.md", "/n/never.md", "/n/edge.md", "/n/missing.md"}},
                {"beforeTs", 250}})
                .dump(),
            R"([{"path":"/n/b.md","name":"b","openedAt":100},{"path":"/n/c.md","name":"C","openedAt":200}])");
  EXPECT_EQ(ok("index_resurface_candidates", {{"paths", Json::array()}, {"beforeTs", 250}}), Json::array());
  EXPECT_EQ(fails("index_resurface_candidates", {{"paths", {1}}}),
            "invalid args `paths` for command `index_resurface_candidates`: invalid type: integer `1`, expected a string");
}

TEST_F(Tracking, ResurfaceBeyondTheVariableLimitFailsWithSQLitesTextAndNeverTheStatement) {
  note("/n/a.md", "A", 1);
  ok("index_touch_opened", {{"path", "/n/a.md"}, {"ts", 1}});
  auto request = [](std::size_t count) {
    Json paths = Json::array();
    for (std::size_t i = 0; i < count; ++i) paths.push_back(i == 0 ? "/n/a.md" : "/n/" + std::to_string(i));
    return Json{{"paths", paths}, {"beforeTs", 10}};
  };
  // One path fewer than the limit still fits, with the cut-off taking the last variable; one more
  // path goes over. Only the first path exists, hence a single result.
  EXPECT_EQ(ok("index_resurface_candidates", request(common::kMaxSqlVariables - 1)).size(), 1u);
  std::string text = fails("index_resurface_candidates", request(common::kMaxSqlVariables));
  // The statement, 65 KB of placeholders, is not echoed.
  EXPECT_EQ(text, "too many SQL variables at offset 65631");
}

TEST_F(Tracking, DismissalsAreKeptOnceAndOutliveTheNote) {
  note("/n/a.md", "A", 1);
  ok("index_review_dismiss", {{"path", "/n/a.md"}});
  ok("index_review_dismiss", {{"path", "/n/a.md"}});
  // Removing the note must not take its dismissal along, and the two dismissals above must have
  // made one row.
  ok("index_remove", {{"path", "/n/a.md"}});
  EXPECT_EQ(rows("SELECT path FROM dismissed_reviews"), std::vector<std::string>{"/n/a.md"});

  for (const char* hash : {"b", "a", "b", "B"}) ok("dismissed_clusters_add", {{"hash", hash}});
  EXPECT_EQ(ok("dismissed_clusters_list").dump(), R"(["B","a","b"])");
}

}  // namespace
}  // namespace vellumly::index::testing
