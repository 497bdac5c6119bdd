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
