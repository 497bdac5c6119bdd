/*
 * Checks a strict JSON reader at two levels: parse, which yields an untyped value, and from_text,
 * which decodes into a struct. Both report bad input by throwing Error, and most expectations pin
 * its whole text, line and column included, so a change in wording or position counting fails
 * here. Typed decoding is driven by the Record specialisation for Note, which maps JSON keys to
 * members.
 */
#include "common/json.hpp"

#include <gtest/gtest.h>

namespace vellumly::json {
namespace {

struct ParseCase {
  std::string text;
  std::string error;  // empty: parses
};

TEST(StrictJsonReader, ReportsFaultsWithLineAndColumn) {
  const std::vector<ParseCase> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{\"a\":1}x", "trailing characters at line 1 column 8"},
      {"{\"a\":1} \n  x", "trailing characters at line 2 column 3"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"?", "expected value at line 1 column 1"},
      {"01", "invalid number at line 1 column 2"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e999", "number out of range at line 1 column 5"},
      {"\"\\q\"", "invalid escape at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\ud800x\"", "lone leading surrogate in hex escape at line 1 column 8"},
      {"\"\\udc00\"", "invalid unicode code point at line 1 column 7"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"{\"a\":[1,{\"b\":null}], \"c\": -5e-1}", ""},
      {"\"\\ud83d\\ude00\"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.error.empty()) {
      EXPECT_NO_THROW(parse(c.text));
    } else {
      try {
        parse(c.text);
        ADD_FAILURE() << "parsed";
      } catch (const Error& e) {
        EXPECT_EQ(e.what(), c.error);
      }
    }
  }
}

TEST(StrictJsonReader, BoundsNesting) {
  // 127 levels are accepted and 128 refused, so the two inputs pin both sides of the limit.
  std::string deep_ok(127, '[');
  deep_ok += std::string(127, ']');
  EXPECT_NO_THROW(parse(deep_ok));
  std::string too_deep(128, '[');
  too_deep += std::string(128, ']');
  try {
    parse(too_deep);
    ADD_FAILURE() << "parsed";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "recursion limit exceeded");
  }
}

TEST(StrictJsonReader, TellsIntegersFromFractions) {
  // Spelling decides first, range second: 5.0 and 5e0 are floats although their value is whole.
  // 2^64 - 1 still fits an unsigned integer, and one more becomes a float instead of an error.
  EXPECT_TRUE(parse("5").is_uint());
  EXPECT_TRUE(parse("-5").is_neg_int());
  EXPECT_TRUE(parse("5.0").is_float());
  EXPECT_TRUE(parse("5e0").is_float());
  EXPECT_TRUE(parse("18446744073709551615").is_uint());
  EXPECT_TRUE(parse("18446744073709551616").is_float());  // beyond 64 bits
  EXPECT_TRUE(parse("-9223372036854775808").is_neg_int());
  // The surrogate pair joins into one code point, 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which
  // takes four bytes in UTF-8.
  EXPECT_EQ(parse("\"\\ud83d\\ude00\"").as_string(), "\xF0\x9F\x98\x80");
}

struct Note {
  std::string path;
  std::string title;
  std::int64_t mtime = 0;
  std::uint32_t word_count = 0;
  std::optional<std::string> resolved;
};

}  // namespace

// The anonymous namespace is closed around this because a specialisation must be declared in a
// namespace that encloses the primary template.
template <>
struct Record<Note> {
  static constexpr std::string_view name = "Note";
  // This order is also the element order of the array form, so moving an entry changes what an
  // array decodes to. wordCount may be missing because of kOptional; resolved may be missing
  // without it, being a std::optional.
  static constexpr auto fields =
      std::make_tuple(field("path", &Note::path), field("title", &Note::title), field("mtime", &Note::mtime),
                      field("wordCount", &Note::word_count, kOptional), field("resolved", &Note::resolved));
};

namespace {

TEST(TypedDecoding, RecordsFromObjectsAndArrays) {
  auto a = from_text<Note>(R"({"title":"T","path":"a.md","mtime":-3,"extra":[1]})");
  EXPECT_EQ(a.path, "a.md");
  EXPECT_EQ(a.mtime, -3);
  EXPECT_EQ(a.word_count, 0u);
  EXPECT_FALSE(a.resolved);
  auto b = from_text<Note>(R"(["a.md","T",7,12,"x"])");
  EXPECT_EQ(b.word_count, 12u);
  EXPECT_EQ(b.resolved, "x");
}

TEST(TypedDecoding, NamesTheFaultAndWhereItIs) {
  // A wrong JSON kind gives "invalid type", an integer outside the member's range "invalid value":
  // 4294967296 is 2^32, one past the u32 maximum. A bad value is reported at its last character,
  // so null starting at column 9 gives 12. A missing field is noticed only at the closing brace,
  // column 24.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"path":"a","title":"t"})", "missing field `mtime` at line 1 column 24"},
      {R"({"path":"a","path":"b","title":"t","mtime":1})", "duplicate field `path` at line 1 column 18"},
      {R"({"path":5,"title":"t","mtime":1})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"path":"a","title":"t","mtime":1.5})", "invalid type: floating point `1.5`, expected i64 at line 1 column 35"},
      {R"({"path":"a","title":"t","mtime":1,"wordCount":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 48"},
      {R"({"path":"a","title":"t","mtime":1,"wordCount":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 56"},
      {R"({"path":null,"title":"t","mtime":1})", "invalid type: null, expected a string at line 1 column 12"},
      {R"(["a","t"])", "invalid length 2, expected struct Note with 5 elements at line 1 column 9"},
      {R"(["a","t",1,2,null,6])", "trailing characters at line 1 column 20"},
      {R"("note")", "invalid type: string \"note\", expected struct Note at line 1 column 6"},
      {R"({"path":"a","title":true,"mtime":1})", "invalid type: boolean `true`, expected a string at line 1 column 24"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    try {
      from_text<Note>(text);
      ADD_FAILURE() << "decoded";
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), expected);
    }
  }
}

// Widened to double, 0.1f would print as 0.10000000149011612; the shortest text that reads back as
// the same float is 0.1.
TEST(TypedDecoding, FloatTextIsShortestRoundTrip) {
  EXPECT_EQ(float_text(0.1f), "0.1");
  EXPECT_EQ(float_text(1.0f), "1");
  EXPECT_EQ(float_text(-0.25f), "-0.25");
}

}  // namespace
}  // namespace vellumly::json
