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
}  // namespace vellumly::common
