#include "common/utf8.hpp"

#include <gtest/gtest.h>

namespace vellumly::common {
namespace {

TEST(Utf8, InvalidSequencesBecomeOneReplacementEach) {
  const std::string r = "\xef\xbf\xbd";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"plain", "plain"},
      {"caf\xc3\xa9 \xf0\x9f\x93\x9d", "caf\xc3\xa9 \xf0\x9f\x93\x9d"},
      {"a\xff"
       "b",
       "a" + r + "b"},
      {"\xc3", r},  // cut short at the end
      {"\xe2\x82"
       "x",
       r + "x"},                            // a truncated sequence is one fault
      {"\xed\xa0\x80", r + r + r},          // an encoded surrogate
      {"\xc0\xaf", r + r},                  // an overlong form
      {"\xf4\x90\x80\x80", r + r + r + r},  // beyond U+10FFFF
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(utf8_lossy(in), out) << in;
    EXPECT_EQ(is_valid_utf8(in), in == out) << in;
  }
}

}  // namespace
TEST(Utf8, EchoesAreCutOnACharacterBoundaryWithAnEllipsis) {
  const std::vector<std::tuple<std::string, std::size_t, std::string>> cases = {
      {"short", 10, "short"},
      {"exactly10!", 10, "exactly10!"},
      {"eleven char", 10, "eleven cha\u2026"},
      {"ab\u00e9cd", 3, "ab\u2026"},        // é is two bytes: never half of it
      {"\u20ac\u20ac", 4, "\u20ac\u2026"},  // € is three bytes
      {"", 0, ""},
  };
  for (const auto& [text, max, want] : cases) EXPECT_EQ(cap_echo(text, max), want) << text;
}

}  // namespace vellumly::common

namespace vellumly::common {
namespace {

TEST(Utf8StreamDecoder, CharactersSplitAtAnyByteAreReassembledAndOnlyImpossibleBytesAreReplaced) {
  const std::string text = "a\xC3\xA9" "b\xE2\x82\xAC" "c\xF0\x9F\x98\x80" "d";  // é € 😀
  for (std::size_t cut1 = 0; cut1 <= text.size(); ++cut1) {
    for (std::size_t cut2 = cut1; cut2 <= text.size(); ++cut2) {
      Utf8StreamDecoder d;
      std::string out = d.feed(text.substr(0, cut1));
      out += d.feed(text.substr(cut1, cut2 - cut1));
      out += d.feed(text.substr(cut2));
      out += d.finish();
      ASSERT_EQ(out, text) << cut1 << " " << cut2;
    }
  }
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"x\xFF", "y"}, "x\uFFFDy"},                   // never a lead byte
      {{"x\xE0\x80", "\x80"}, "x\uFFFD\uFFFD\uFFFD"},  // an overlong start is not held back
      {{"x\xED\xA0", "\x80"}, "x\uFFFD\uFFFD\uFFFD"},  // nor a surrogate
      {{"x\xE2\x82"}, "x\uFFFD"},                      // an unfinished end is replaced at finish
      {{"\xC3", "z"}, "\uFFFDz"},                      // a lead without its continuation
  };
  for (const auto& [pieces, expected] : cases) {
    Utf8StreamDecoder d;
    std::string out;
    for (const auto& p : pieces) out += d.feed(p);
    out += d.finish();
    EXPECT_EQ(out, expected);
  }
}

}  // namespace
}  // namespace vellumly::common
