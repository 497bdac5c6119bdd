// Unicode text helpers of the index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vellumly::index {

// Full Unicode lower-case mapping (one character may become several; a final capital sigma
// becomes the final sigma).
std::string to_lower_full(std::string_view text);
// The same into `out`, whose storage is reused.
void to_lower_full_into(std::string_view text, std::string& out);

// What a scan of text as read must know about lower-casing, so that it can decide most files
// without lower-casing them: the characters outside ASCII whose lower case is irregular.
struct CaseFacts {
  struct Irregular {
    char32_t c = 0;
    // Its lower case holds an ASCII character (the Kelvin sign, the capital I with a dot):
    // where one occurs, ASCII case-insensitive matching is not enough.
    bool to_ascii = false;
    // How many more characters its lower case has than it.
    std::size_t extra_chars = 0;
    // Its full lower case is not its simple one-to-one lower case (it depends on the
    // neighbours, like the final sigma, or gives several characters).
    bool beyond_simple = false;
  };
  std::vector<Irregular> irregular;  // by character
  // A bit per value of the low six bits of the irregular characters: most characters are ruled
  // out without a look at the list.
  std::uint64_t filter = 0;

  const Irregular* find(char32_t c) const {
    return ((filter >> (c & 63)) & 1) != 0 ? find_listed(c) : nullptr;
  }
  const Irregular* find_listed(char32_t c) const;
};
const CaseFacts& case_facts();

// The characters (UTF-8) whose full lower case, alone or at a word's end, holds `c`; `c` itself
// among them when it is its own lower case.
std::vector<std::string> lower_case_sources(char32_t c);

// Lower-cased text to look for in text as read, with what any text holding it must hold before
// it is lower-cased.
struct FoldedNeedle {
  std::string lowered;
  bool ascii = false;
  // The longest run of ASCII bytes, found ignoring ASCII case in text without `lower_to_ascii`.
  std::string ascii_run;
  // Per character outside ASCII: the forms (UTF-8) one of which the text must hold.
  std::vector<std::vector<std::string>> forms;
  // Lower-cased text that is not valid UTF-8 can only be looked for in lower-cased text.
  bool checkable = true;
};
FoldedNeedle fold_needle(std::string lowered);

// False when text as read cannot hold the needle once lower-cased; true says only "maybe".
bool may_hold(std::string_view text, bool lowers_to_ascii, const FoldedNeedle& needle);

// The first position of `needle` (ASCII, lower case) in `hay`, ignoring ASCII case; npos if none.
std::size_t find_ascii_ci(std::string_view hay, std::string_view needle);

}  // namespace vellumly::index
