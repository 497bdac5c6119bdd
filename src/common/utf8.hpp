// UTF-8 checks for text that comes from disk: file contents and file names are bytes on Linux,
// while the front end only ever receives valid UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace vellumly::common {

// The text a strict UTF-8 read fails with.
inline constexpr std::string_view kInvalidUtf8 = "stream did not contain valid UTF-8";

bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 text, each ill-formed sequence (its maximal subpart) replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Decodes UTF-8 that arrives in pieces (a network stream): a character whose bytes are split
// between two pieces is held back and completed by the next piece; only bytes that can never
// become a character are replaced by U+FFFD.
class Utf8StreamDecoder {
 public:
  // The text of `bytes` after what was held back, minus an unfinished character at its end.
  std::string feed(std::string_view bytes);
  // What is still held back (an unfinished character), as U+FFFD; empty when nothing is.
  std::string finish();

 private:
  std::string pending_;
};

// Input echoed in an error message is cut to this many bytes.
inline constexpr std::size_t kMaxEchoBytes = 200;

// The text as it is when it fits in `max` bytes; else its first whole characters within `max`
// bytes followed by "…".
std::string cap_echo(std::string_view text, std::size_t max = kMaxEchoBytes);

}  // namespace vellumly::common
