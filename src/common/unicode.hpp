#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vellumly::common {

// Removes leading and trailing characters with the Unicode White_Space property.
// Invalid UTF-8 is left as it is (it is never white space).
std::string_view trim_unicode_whitespace(std::string_view text);

// The byte length of the White_Space character that starts at `p`, or 0 when there is none.
// Reads no further than `end`; works on bytes, so a scan over text needs no decoding.
inline std::size_t unicode_whitespace_bytes(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = *p;
  if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || c == 0x20 ? 1 : 0;
  const std::size_t left = static_cast<std::size_t>(end - p);
  switch (c) {
    case 0xC2:  // U+0085, U+00A0
      return left >= 2 && (p[1] == 0x85 || p[1] == 0xA0) ? 2 : 0;
    case 0xE1:  // U+1680
      return left >= 3 && p[1] == 0x9A && p[2] == 0x80 ? 3 : 0;
    case 0xE2:  // U+2000..U+200A, U+2028, U+2029, U+202F, U+205F
      if (left < 3) return 0;
      if (p[1] == 0x80) return (p[2] >= 0x80 && p[2] <= 0x8A) || p[2] == 0xA8 || p[2] == 0xA9 || p[2] == 0xAF ? 3 : 0;
      return p[1] == 0x81 && p[2] == 0x9F ? 3 : 0;
    case 0xE3:  // U+3000
      return left >= 3 && p[1] == 0x80 && p[2] == 0x80 ? 3 : 0;
    default:
      return 0;
  }
}

}  // namespace vellumly::common
