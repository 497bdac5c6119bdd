/*
 * Checks how embedding vectors are written as text and read back from text or raw bytes. Tables
 * fix exact spellings, and a run over random bit patterns confirms that a finite float survives
 * the trip unchanged.
 */
#include <charconv>
#include <limits>
#include <random>

#include "rag_fixture.hpp"

namespace vellumly::rag::testing {
namespace {

TEST(VectorText, ShortestPositionalFloats) {
  struct Case {
    std::vector<float> v;
    std::string text;
  };
  // Digits stop as soon as the float is identified, so a third is 0.33333334 and the largest float
  // is 34028235 followed by zeros, not its exact integer value. Negative zero keeps its sign.
  const Case cases[] = {
      {{}, "[]"},
      {{1.0f, 0.5f}, "[1,0.5]"},
      {{1.0f, 0.25f, -0.5f}, "[1,0.25,-0.5]"},
      {{1e-7f}, "[0.0000001]"},
      {{0.1f, 1.0f / 3.0f, 0.70710677f}, "[0.1,0.33333334,0.70710677]"},
      {{-1234567.0f, 16777216.0f, 1e10f}, "[-1234567,16777216,10000000000]"},
      {{std::numeric_limits<float>::max()}, "[340282350000000000000000000000000000000]"},
      {{std::numeric_limits<float>::denorm_min()},
       "[0.000000000000000000000000000000000000000000001]"},
      {{0.0f, -0.0f}, "[0,-0]"},
      // No number stands for these; the reader refuses the vector.
      {{std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
        std::numeric_limits<float>::quiet_NaN()},
       "[null,null,null]"},
  };
  for (const auto& c : cases) EXPECT_EQ(vector_to_json(c.v), c.text);
}

TEST(VectorText, EveryFloatReadsBackToTheSameBitsWithoutAnExponent) {
  std::mt19937 rng(9);
  std::uniform_int_distribution<std::uint32_t> any;
  for (int i = 0; i < 20000; ++i) {
    const float f = std::bit_cast<float>(any(rng));
    if (!std::isfinite(f)) continue;
    const std::string text = vector_to_json(std::vector<float>{f});
    ASSERT_EQ(text.find_first_of("eE"), std::string::npos) << text;
    float back = 0;
    // The offsets skip the two brackets. If parsing failed, back would stay 0 and the bit
    // comparison would fail unless f was zero.
    std::from_chars(text.data() + 1, text.data() + text.size() - 1, back);
    ASSERT_EQ(bits(back), bits(f)) << text;
    // The note-vector reader takes the same text back to the same floats.
    ASSERT_EQ(bits(parse_vector_text(text).at(0)), bits(f)) << text;
  }
}

TEST(VectorText, NoteVectorTextThatDoesNotParseGivesAnEmptyVector) {
  struct Case {
    std::string text;
    std::vector<float> v;
  };
  // A valid empty list and broken text give the same result, so a caller cannot tell them apart.
  const Case cases[] = {
      {" \n[1, 2.5] \t", {1.0f, 2.5f}},
      {"[]", {}},
      {"[1,\"2\"]", {}},
      {"{\"a\":1}", {}},
      {"[1] x", {}},
      {"[1,]", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_vector_text(c.text), c.v) << c.text;
}

TEST(VectorText, BlobsAreLittleEndianFloatsAndTrailingBytesAreIgnored) {
  // Read from the low byte up, the first four bytes are 0x3f800000, which is 1.0, and the next
  // four 0xbf000000, which is -0.5. The last three are too few for another float.
  const std::uint8_t bytes[] = {0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x00, 0xbf, 0xAA, 0xBB, 0xCC};
  EXPECT_EQ(blob_to_vector(bytes, sizeof bytes), (std::vector<float>{1.0f, -0.5f}));
  EXPECT_EQ(blob_to_vector(bytes, 3), std::vector<float>{});
}

}  // namespace
}  // namespace vellumly::rag::testing
