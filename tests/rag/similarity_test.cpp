/*
 * Checks how note vectors are built from chunk vectors and how notes and chunks are scored against
 * one another. The fixture tests work through commands: chunks go in with upsert,
 * note_vectors_rebuild turns them into note rows, and the similarity commands or plain SQL read
 * the result, while some tests write note rows directly. The remaining tests call the arithmetic
 * without a database. Many float results are compared by bit pattern, so the order of additions
 * and the 32-bit width of the steps belong to what is asserted.
 */
#include <random>

#include "rag/similarity.hpp"
#include "rag_fixture.hpp"

namespace vellumly::rag::testing {
namespace {

using Similarity = RagFixture;

// Note vectors written straight into the table, as a rebuild would leave them.
void put_note_vector(Database& db, const std::string& path, const std::string& text) {
  // dim is stored as 0 whatever the text holds, so scores expected from these rows cannot depend
  // on a stored length that agrees with the embedding.
  db.prepare("INSERT INTO note_vectors(path, dim, embedding) VALUES (?1, 0, ?2)")
      .bind(1, std::string_view(path))
      .bind(2, std::string_view(text))
      .run();
}

TEST_F(Similarity, NoteVectorsAreTheUnitMeanOfTheirChunks) {
  identity("m", 2);
  struct Case {
    std::string name;
    std::vector<std::vector<float>> chunks;
    std::string stored;  // dim|embedding
  };
  // The first case has mean (0.5, 0.5) and length 0.7071, giving 0.70710677 twice. The opposite
  // chunks have mean (0, 0) and length 0; dividing by that would give NaN, so zeros are expected.
  // For {3, 4} the length is 5, giving 0.6 and 0.8.
  const Case cases[] = {
      {"two orthogonal chunks", {{1, 0}, {0, 1}}, "2|[0.70710677,0.70710677]"},
      {"opposite chunks cancel and stay unscaled", {{1, 0}, {-1, 0}}, "2|[0,0]"},
      {"one chunk is scaled to unit length", {{3, 4}}, "2|[0.6,0.8]"},
  };
  for (const auto& c : cases) {
    Json items = Json::array();
    for (std::size_t i = 0; i < c.chunks.size(); ++i) items.push_back(item(static_cast<std::int64_t>(i), "t", c.chunks[i]));
    upsert(c.name + ".md", items);
  }
  // The answer is the number of notes written, one for each case. The rows read below exist only
  // after this call.
  EXPECT_EQ(ok("note_vectors_rebuild"), Json(3));
  for (const auto& c : cases) {
    EXPECT_EQ(rows("SELECT dim || '|' || embedding FROM note_vectors WHERE path = '" + c.name + ".md'"),
              std::vector<std::string>{c.stored})
        << c.name;
  }
}

// Random chunk vectors through the commands, against the arithmetic written out plainly here.
TEST_F(Similarity, StoredNoteVectorsAndScoresEqualAPlainLoopToTheBit) {
  constexpr std::size_t kNotes = 6, kChunks = 3, kDim = 24;
  std::mt19937 rng(21);
  std::normal_distribution<float> value(0.0f, 1.0f);
  identity("m", kDim);
  std::vector<std::vector<float>> expected(kNotes);
  for (std::size_t n = 0; n < kNotes; ++n) {
    std::vector<float> sum(kDim, 0.0f);
    Json items = Json::array();
    for (std::size_t c = 0; c < kChunks; ++c) {
      std::vector<float> v(kDim);
      for (auto& x : v) x = value(rng);
      // Float addition is not associative, so components are added in chunk order, starting from
      // zero. Another order could change the last bit and fail the comparison below.
      for (std::size_t i = 0; i < kDim; ++i) sum[i] = sum[i] + v[i];
      items.push_back(item(static_cast<std::int64_t>(c), "t", v));
    }
    upsert("n" + std::to_string(n) + ".md", items);
    float s = 0.0f;
    for (auto& x : sum) {
      // The mean is taken before the length. Scaling the raw sum would point the same way but
      // could round differently.
      x = x / static_cast<float>(kChunks);
      s = s + x * x;
    }
    for (auto& x : sum) x = x / std::sqrt(s);
    expected[n] = sum;
  }
  EXPECT_EQ(ok("note_vectors_rebuild"), Json(kNotes));
  for (std::size_t n = 0; n < kNotes; ++n) {
    const auto stored = rows("SELECT embedding FROM note_vectors WHERE path = 'n" + std::to_string(n) + ".md'");
    ASSERT_EQ(stored.size(), 1u);
    // The stored text is parsed back before comparing, so a digit lost in writing or reading would
    // show up too.
    const Vector v = parse_vector_text(stored[0]);
    ASSERT_EQ(v.size(), kDim);
    for (std::size_t i = 0; i < kDim; ++i) ASSERT_EQ(bits(v[i]), bits(expected[n][i])) << n << " " << i;
  }
  // Unit vectors score between about -1 and 1, so a floor of -2 drops none, and a limit of 10
  // leaves room for the five other notes. The note asked about is not in its own list.
  const Json similar = ok("vectors_similar", {{"path", "n0.md"}, {"floor", -2}, {"limit", 10}});
  ASSERT_EQ(similar.size(), kNotes - 1);
  for (const auto& s : similar) {
    // Results come by score, so the index is recovered from the path: "n3.md" loses its first
    // letter and stoul stops at the dot, giving 3.
    const std::size_t n = std::stoul(s["path"].get<std::string>().substr(1));
    float plain = 0.0f;
    for (std::size_t i = 0; i < kDim; ++i) plain = plain + expected[0][i] * expected[n][i];
    EXPECT_EQ(bits(as_float(s["score"])), bits(plain)) << n;
  }
}

TEST_F(Similarity, TheFirstChunkFixesTheLengthAndEveryChunkCountsInTheMean) {
  // Chunk vectors of different lengths cannot come through one vector table; the mean's rule
  // is checked on its own.
  NoteMean mean;
  // The first vector sets the length to 3, so the 100 in the second is dropped. The one-element
  // third adds only to the first sum, yet still raises the divisor to 3.
  mean.add(std::vector<float>{1, 1, 1});
  mean.add(std::vector<float>{1, 1, 1, 100});
  mean.add(std::vector<float>{2});
  const Vector v = mean.finish();
  ASSERT_EQ(v.size(), 3u);
  // sums 4, 2, 2 over 3 chunks, then unit length, each step in 32 bits
  float m[3] = {4.0f / 3.0f, 2.0f / 3.0f, 2.0f / 3.0f};
  float s = 0.0f;
  for (float x : m) s += x * x;
  const float n = std::sqrt(s);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(bits(v[i]), bits(m[i] / n)) << i;
}

TEST_F(Similarity, ARebuildWithoutAVectorTableEmptiesTheTable) {
  {
    // No identity or upsert has run, so there is no vector table. The rebuild still has to remove
    // this row and answer 0 rather than fail or leave it behind.
    Database d = db();
    put_note_vector(d, "stale.md", "[1]");
  }
  EXPECT_EQ(ok("note_vectors_rebuild"), Json(0));
  EXPECT_EQ(count("SELECT COUNT(*) FROM note_vectors"), 0);
}

TEST_F(Similarity, SimilarNotesByFloorLimitAndTies) {
  {
    Database d = db();
    // With [1,0] as the note asked about, a score is simply the other note's first component: x.md
    // gives 1 * 0.6 + 0 * 0.8 = 0.6.
    put_note_vector(d, "t.md", "[1,0]");
    put_note_vector(d, "x.md", "[0.6,0.8]");
    put_note_vector(d, "y.md", "  [0.8,0.6] ");
    put_note_vector(d, "z.md", "[0.6,0.8]");  // ties x.md: stays after it, in load order
    put_note_vector(d, "bad.md", "[1,\"x\"]");  // does not parse: an empty vector, score 0
    put_note_vector(d, "long.md", "[1,0,5]");   // compared over the common part
  }
  auto similar = [&](float floor, std::uint64_t limit) {
    std::vector<std::string> out;
    for (const auto& s : ok("vectors_similar", {{"path", "t.md"}, {"floor", floor}, {"limit", limit}})) {
      // The score is compared as its JSON text. A 0.8 float widened to double would print as
      // 0.800000011920929, so this also checks that the short form is written.
      out.push_back(s["path"].get<std::string>() + "=" + s["score"].dump());
    }
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(similar(0.0f, 10), (V{"long.md=1.0", "y.md=0.8", "x.md=0.6", "z.md=0.6", "bad.md=0.0"}));
  EXPECT_EQ(similar(0.6f, 10), (V{"long.md=1.0", "y.md=0.8", "x.md=0.6", "z.md=0.6"}));  // the floor is reached
  EXPECT_EQ(similar(0.7f, 2), (V{"long.md=1.0", "y.md=0.8"}));
  EXPECT_EQ(similar(0.7f, 0), V{});
  EXPECT_EQ(similar(1.5f, 10), V{});
  // An unknown path gives an empty list, not an error. A negative limit, in contrast, is refused
  // while the arguments are decoded.
  EXPECT_EQ(ok("vectors_similar", {{"path", "none.md"}, {"floor", 0}, {"limit", 5}}), Json::array());
  EXPECT_EQ(fails("vectors_similar", {{"path", "t.md"}, {"floor", 0}, {"limit", -1}}),
            "invalid args `limit` for command `vectors_similar`: invalid value: integer `-1`, expected u64");
}

TEST_F(Similarity, AllPairsAreOrderedByScoreThenByPaths) {
  EXPECT_EQ(ok("vectors_all_pairs", {{"floor", 0.5}}), Json::array());
  {
    Database d = db();
    put_note_vector(d, "b.md", "[1,0]");
    EXPECT_EQ(ok("vectors_all_pairs", {{"floor", 0.5}}), Json::array());  // one note
    put_note_vector(d, "a.md", "[1,0]");
    put_note_vector(d, "c.md", "[1,0]");
    put_note_vector(d, "a.md/x", "[0.6,0.8]");  // a prefix sorts first
  }
  std::vector<std::string> got;
  // Four notes make 4 * 3 / 2 = 6 pairs, three at 1.0 and three at 0.6. b.md was inserted first,
  // so load order cannot produce the expected order by accident.
  for (const auto& p : ok("vectors_all_pairs", {{"floor", 0.6}})) {
    got.push_back(p["pathA"].get<std::string>() + " " + p["pathB"].get<std::string>() + " " + p["score"].dump());
  }
  EXPECT_EQ(got, (std::vector<std::string>{"a.md b.md 1.0", "a.md c.md 1.0", "b.md c.md 1.0", "a.md a.md/x 0.6",
                                           "a.md/x b.md 0.6", "a.md/x c.md 0.6"}));
}

TEST(AllPairs, ScoresSideBySideEqualAPlainLoopToTheBit) {
  std::mt19937 rng(5);
  std::normal_distribution<float> value(0.0f, 1.0f);
  // Enough notes for several blocks and a partial one, and a few of other lengths among them.
  for (std::size_t n : {0u, 1u, 2u, 17u, 53u}) {
    std::vector<Vector> vectors(n);
    for (std::size_t i = 0; i < n; ++i) {
      // With 53 notes, indexes 5, 16, 27, 38 and 49 get 7 components and indexes 4, 17, 30 and 43
      // are empty, so mismatched lengths fall at varying places.
      const std::size_t len = (i % 11 == 5) ? 7 : (i % 13 == 4 ? 0 : 24);
      // Dividing by 5 brings the average squared length of a 24-component vector to 24 * 0.04 =
      // 0.96, so the three floors keep different shares of the pairs.
      for (std::size_t k = 0; k < len; ++k) vectors[i].push_back(value(rng) / 5.0f);
    }
    for (float floor : {-1.0f, 0.0f, 0.2f}) {
      // Both functions must return the same pairs in the same order, since the results are
      // compared position by position.
      const auto fast = all_pairs(vectors, floor);
      const auto plain = all_pairs_sequential(vectors, floor);
      ASSERT_EQ(fast.size(), plain.size()) << n;
      for (std::size_t p = 0; p < fast.size(); ++p) {
        ASSERT_EQ(fast[p].a, plain[p].a);
        ASSERT_EQ(fast[p].b, plain[p].b);
        ASSERT_EQ(bits(fast[p].score), bits(plain[p].score));
      }
    }
  }
}

TEST(AllPairs, DotPrefixComparesTheCommonPart) {
  struct Case {
    std::vector<float> a, b;
    float expected;
  };
  // An empty side gives positive zero, and 1 * 4 + 2 * 5 = 14 ignores the unmatched 3. The last
  // expectation is bracketed to add from left to right, as rounding depends on it.
  const Case cases[] = {
      {{}, {1, 2}, 0.0f},
      {{1, 2, 3}, {4, 5}, 14.0f},
      {{0.1f, 0.2f, 0.3f}, {0.3f, 0.2f, 0.1f}, ((0.0f + 0.1f * 0.3f) + 0.2f * 0.2f) + 0.3f * 0.1f},
  };
  for (const auto& c : cases) EXPECT_EQ(bits(dot_prefix(c.a, c.b)), bits(c.expected));
}

TEST_F(Similarity, TheTopChunkPair) {
  EXPECT_EQ(ok("vectors_top_chunk_pair", {{"pathA", "a.md"}, {"pathB", "b.md"}}), Json(nullptr));  // no table
  identity("m", 2);
  upsert("a.md", Json::array({item(1, "a1", {1, 0}), item(0, "a0", {0, 1}), item(2, "a2", {1, 0})}));
  upsert("b.md", Json::array({item(0, "b0", {0.6f, -0.8f}), item(1, "b1", {3, 0})}));
  // Zero vectors have no length to divide by. Their score is expected as 0, not NaN, and the first
  // chunks are the pair returned.
  upsert("zero.md", Json::array({item(0, "z0", {0, 0}), item(1, "z1", {0, 0})}));
  upsert("zero2.md", Json::array({item(0, "y0", {0, 0})}));
  // a1 and a2 both match b1 exactly; the earlier chunk of a.md (by ord) wins.
  const Json best = ok("vectors_top_chunk_pair", {{"pathA", "a.md"}, {"pathB", "b.md"}});
  // The score is copied from the answer, so this line checks just the keys and texts. The next one
  // checks the value: 3 / (1 * 3) = 1.
  EXPECT_EQ(best, (Json{{"textA", "a1"}, {"textB", "b1"}, {"score", best["score"]}}));
  EXPECT_EQ(bits(as_float(best["score"])), bits(3.0f / (std::sqrt(1.0f) * std::sqrt(9.0f))));
  EXPECT_EQ(ok("vectors_top_chunk_pair", {{"pathA", "zero.md"}, {"pathB", "zero2.md"}}),
            (Json{{"textA", "z0"}, {"textB", "y0"}, {"score", 0.0}}));
  EXPECT_EQ(ok("vectors_top_chunk_pair", {{"pathA", "a.md"}, {"pathB", "none.md"}}), Json(nullptr));
}

TEST(Scores, AreWrittenSoTheyReadBackAsTheSameFloat) {
  std::mt19937 rng(3);
  // Drawing whole 32-bit patterns reaches subnormals and extreme exponents, which a range of
  // ordinary values would hardly touch. Infinities and NaNs are skipped because JSON has no number
  // for them.
  std::uniform_int_distribution<std::uint32_t> any;
  EXPECT_EQ(float_json(0.70710677f).dump(), "0.70710677");
  EXPECT_EQ(float_json(std::numeric_limits<float>::quiet_NaN()).dump(), "null");
  for (int i = 0; i < 20000; ++i) {
    const float f = std::bit_cast<float>(any(rng));
    if (!std::isfinite(f)) continue;
    const Json j = Json::parse(float_json(f).dump());
    ASSERT_EQ(bits(static_cast<float>(j.get<double>())), bits(f)) << f;
  }
}

}  // namespace
}  // namespace vellumly::rag::testing
