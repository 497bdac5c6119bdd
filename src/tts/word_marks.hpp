// The spoken words of one synthesis as the page needs them to follow the voice word by word.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "tts/synthesizer.hpp"

namespace vellumly::tts {

// One spoken word: where it sits in the text, in UTF-16 code units as the page counts them, and
// when its sound starts, in milliseconds from the start of the audio.
struct PageWord {
  std::size_t start = 0;
  std::size_t end = 0;
  std::int64_t ms = 0;
};

// `marks` (byte offsets into UTF-8 `text`, samples at `sample_rate`) in page terms. Marks out of
// the text or out of order in time are dropped rather than sent: the page walks them forward.
std::vector<PageWord> page_words(const std::string& text, const std::vector<WordMark>& marks, std::int32_t sample_rate);

// The message the page receives: {"words": [[start, end, ms], ...]}.
json::Json word_message(const std::vector<PageWord>& words);

}  // namespace vellumly::tts
