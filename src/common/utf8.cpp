#include "common/utf8.hpp"

#include <cstdint>
#include <cstring>

#include <unicode/utf8.h>

#include <cstdint>

namespace vellumly::common {

bool is_valid_utf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  const int64_t len = static_cast<int64_t>(bytes.size());
  int64_t i = 0;
  while (i < len) {
    // Eight ASCII bytes at a time: most text is mostly ASCII.
    if (i + 8 <= len) {
      std::uint64_t word;
      std::memcpy(&word, s + i, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    UChar32 c;
    U8_NEXT(s, i, len, c);
    if (c < 0) return false;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  const int64_t len = static_cast<int64_t>(bytes.size());
  std::string out;
  out.reserve(bytes.size() + 8);
  int64_t i = 0;
  while (i < len) {
    const int64_t start = i;
    UChar32 c;
    U8_NEXT(s, i, len, c);
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    }
  }
  return out;
}

namespace {

// The length of the unfinished character at the end of `bytes`: a lead byte followed by fewer
// continuation bytes than it announces, each of them still allowed there. 0 when there is none.
std::size_t unfinished_tail(std::string_view bytes) {
  const std::size_t n = bytes.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto lead = static_cast<unsigned char>(bytes[n - back]);
    if ((lead & 0xC0) == 0x80) continue;
    std::size_t want = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 && lead <= 0xEF ? 3 : lead >= 0xC2 && lead <= 0xDF ? 2 : 0;
    if (want <= back) return 0;
    if (back >= 2) {
      // The second byte of some leads has a narrower range (no overlongs, no surrogates).
      const auto second = static_cast<unsigned char>(bytes[n - back + 1]);
      unsigned char lo = 0x80, hi = 0xBF;
      if (lead == 0xE0) lo = 0xA0;
      if (lead == 0xED) hi = 0x9F;
      if (lead == 0xF0) lo = 0x90;
      if (lead == 0xF4) hi = 0x8F;
      if (second < lo || second > hi) return 0;
    }
    return back;
  }
  return 0;
}

}  // namespace

std::string Utf8StreamDecoder::feed(std::string_view bytes) {
  std::string joined;
  std::string_view all = bytes;
  if (!pending_.empty()) {
    joined = std::move(pending_);
    joined.append(bytes);
    all = joined;
  }
  const std::size_t keep = unfinished_tail(all);
  std::string out = utf8_lossy(all.substr(0, all.size() - keep));
  pending_.assign(all.substr(all.size() - keep));
  return out;
}

std::string Utf8StreamDecoder::finish() {
  std::string out = pending_.empty() ? std::string() : utf8_lossy(pending_);
  pending_.clear();
  return out;
}

std::string cap_echo(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  std::size_t cut = max;
  // Back to the start of a character, so the cut never splits one.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "\u2026";
}

}  // namespace vellumly::common
