#include "tts/word_marks.hpp"

namespace vellumly::tts {

namespace {

// The UTF-16 length of the UTF-8 sequence that starts with `lead`: 2 for the 4-byte sequences
// (a surrogate pair), 0 for continuation bytes, 1 otherwise.
std::size_t utf16_units(unsigned char lead) {
  if ((lead & 0xC0) == 0x80) return 0;
  return (lead & 0xF8) == 0xF0 ? 2 : 1;
}

}  // namespace

std::vector<PageWord> page_words(const std::string& text, const std::vector<WordMark>& marks, std::int32_t sample_rate) {
  std::vector<PageWord> out;
  if (marks.empty() || sample_rate <= 0) return out;
  // UTF-16 position of every byte offset, built once: marks come in text order but a walk per
  // mark would still be quadratic in a long chunk.
  std::vector<std::size_t> unit_at(text.size() + 1, 0);
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unit_at[i] = units;
    units += utf16_units(static_cast<unsigned char>(text[i]));
  }
  unit_at[text.size()] = units;
  out.reserve(marks.size());
  std::int64_t last_ms = 0;
  for (const WordMark& m : marks) {
    if (m.length == 0 || m.offset > text.size() || m.length > text.size() - m.offset) continue;
    const auto ms = static_cast<std::int64_t>(m.sample * 1000 / static_cast<std::size_t>(sample_rate));
    if (ms < last_ms) continue;
    last_ms = ms;
    out.push_back({unit_at[m.offset], unit_at[m.offset + m.length], ms});
  }
  return out;
}

json::Json word_message(const std::vector<PageWord>& words) {
  json::Json list = json::Json::array();
  for (const PageWord& w : words) list.push_back(json::Json::array({w.start, w.end, w.ms}));
  return json::Json{{"words", std::move(list)}};
}

}  // namespace vellumly::tts
