/*
 * Stores a few short vectors through the commands and checks what `rag_query` answers: the order,
 * fields and distances of the hits, and which requests get an empty list and which an error. A
 * well-formed request that cannot match anything is answered empty, while arguments of the wrong
 * type or missing ones are refused.
 */
#include "rag_fixture.hpp"

namespace vellumly::rag::testing {
namespace {

using Query = RagFixture;

Json query(const std::vector<float>& v, const Json& k) {
  Json e = Json::array();
  for (float f : v) e.push_back(f);
  return {{"embedding", e}, {"k", k}};
}

TEST_F(Query, WithoutAVectorTableEveryQueryAnswersEmpty) {
  EXPECT_EQ(ok("rag_query", query({1, 0}, 6)), Json::array());  // a fresh store
  identity("m", 2);
  upsert("a.md", Json::array({item(0, "one", {1, 0})}));
  ok("rag_clear");
  EXPECT_EQ(ok("rag_query", query({1, 0}, 6)), Json::array());
  upsert("a.md", Json::array({item(0, "one", {1, 0})}));
  identity("other", 2);
  // Three elements against a dimension of 2, and a negative `k`, still give an empty list and not
  // an error.
  EXPECT_EQ(ok("rag_query", query({1, 2, 3}, -1)), Json::array());
}

TEST_F(Query, HitsComeNearestFirstWithTheDistanceOfAPlainLoop) {
  identity("m", 3);
  // From {1, 0, 0} the distances are about 0.15, 1.01 and 2.29. They are stored as far, near, mid,
  // so insertion order cannot pass for sorting.
  const std::vector<float> near = {0.9f, 0.1f, 0.05f}, mid = {0.3f, 0.7f, 0.2f}, far = {-1, -1, 0.5f};
  Json with_offsets = item(2, "near", near);
  with_offsets["startOffset"] = 5;
  with_offsets["endOffset"] = 40;
  upsert("a.md", Json::array({item(0, "far", far), with_offsets}));
  upsert("b.md", Json::array({item(0, "mid", mid)}));
  const std::vector<float> q = {1, 0, 0};
  const Json hits = ok("rag_query", query(q, 10));
  ASSERT_EQ(hits.size(), 3u);
  // The distance is copied from the answer itself, so this line checks only the other fields; the
  // loop below checks the distances.
  EXPECT_EQ(hits[0], (Json{{"path", "a.md"}, {"ord", 2}, {"text", "near"}, {"distance", hits[0]["distance"]},
                           {"startOffset", 5}, {"endOffset", 40}}));
  // Position 1 is right after the opening brace, which pins the order of the keys in the text.
  EXPECT_EQ(hits[0].dump().find("\"path\":\"a.md\",\"ord\":2,\"text\":\"near\",\"distance\":"), 1u);
  EXPECT_EQ(hits[1]["text"], "mid");
  EXPECT_EQ(hits[1]["startOffset"], nullptr);
  EXPECT_EQ(hits[1]["endOffset"], nullptr);
  EXPECT_EQ(hits[2]["text"], "far");
  const std::vector<float>* vectors[] = {&near, &mid, &far};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(bits(as_float(hits[i]["distance"])), bits(plain_l2(q, *vectors[i]))) << i;
  EXPECT_EQ(ok("rag_query", query(q, 2)).size(), 2u);
}

TEST_F(Query, QueriesAnsweredEmptyAndArgumentsRefused) {
  identity("m", 3);
  upsert("a.md", Json::array({item(0, "one", {1, 0, 0})}));
  struct Case {
    std::string name;
    Json args;
  };
  // 4097 is just past the largest `k` answered; 4096 still finds the chunk below.
  const Case empty[] = {
      {"k 0", query({1, 0, 0}, 0)},
      {"k -1", query({1, 0, 0}, -1)},
      {"k above 4096", query({1, 0, 0}, 4097)},
      {"a vector one element short", query({1, 0}, 5)},
      {"a vector one element long", query({1, 0, 0, 0}, 5)},
      {"an empty vector", query({}, 5)},
  };
  for (const auto& c : empty) EXPECT_EQ(ok("rag_query", c.args), Json::array()) << c.name;
  // Whole numbers are floats like any other.
  EXPECT_EQ(ok("rag_query", {{"embedding", Json::array({1, 0, 0})}, {"k", 4096}}).size(), 1u);
  // A whole number written as a float is refused for `k`, though `embedding` takes integers.
  EXPECT_EQ(fails("rag_query", {{"embedding", Json::array({1, 0, 0})}, {"k", 5.0}}),
            "invalid args `k` for command `rag_query`: invalid type: floating point `5.0`, expected i64");
  EXPECT_EQ(fails("rag_query", {{"embedding", Json::array({1, "0", 0})}, {"k", 5}}),
            "invalid args `embedding` for command `rag_query`: invalid type: string \"0\", expected f32");
  EXPECT_EQ(fails("rag_query", {{"embedding", Json::array({1, 0, 0})}}),
            "invalid args `k` for command `rag_query`: command rag_query missing required key k");
}

TEST_F(Query, AVectorWithoutItsChunkIsDropped) {
  identity("m", 2);
  upsert("a.md", Json::array({item(0, "one", {1, 0}), item(1, "two", {0, 1})}));
  // Deleting behind the commands' back leaves the vector row, which at distance 0 would be the
  // first hit.
  db().exec("DELETE FROM chunks WHERE text = 'one'");
  const Json hits = ok("rag_query", query({1, 0}, 5));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["text"], "two");
}

}  // namespace
}  // namespace vellumly::rag::testing
