// A word's characters folded into 64 buckets, one bit each, so that a pass over many words can
// pass over, with a few bit operations, those that cannot hold a piece of a query or be within a
// few typing errors of a query word. The tests never refuse a word that would pass the full one:
// two different characters may share a bucket, which only lets more words through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vellumly::index {

// The bucket of one character: the lower-case letters and the digits each have their own, the
// other characters are spread over the rest.
inline unsigned char_bucket(char32_t c) {
  if (c >= U'a' && c <= U'z') return static_cast<unsigned>(c - U'a');
  if (c >= U'0' && c <= U'9') return 26 + static_cast<unsigned>(c - U'0');
  return 36 + static_cast<unsigned>((static_cast<std::uint64_t>(c) * 0x9E3779B97F4A7C15ULL) >> 59) % 28;
}

inline constexpr std::uint64_t kEveryBucket = ~std::uint64_t{0};

inline std::uint64_t char_buckets(std::u32string_view chars) {
  std::uint64_t m = 0;
  for (char32_t c : chars) m |= std::uint64_t{1} << char_bucket(c);
  return m;
}

// Set bits of 64, without relying on an instruction the target may lack.
inline std::size_t bits_set(std::uint64_t v) {
  v = v - ((v >> 1) & 0x5555555555555555ULL);
  v = (v & 0x3333333333333333ULL) + ((v >> 2) & 0x3333333333333333ULL);
  v = (v + (v >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
  return static_cast<std::size_t>((v * 0x0101010101010101ULL) >> 56);
}

// Whether at most `k` bits are set: for the one or two edits the search allows, by clearing the
// lowest bits, without counting them all.
inline bool at_most_buckets(std::uint64_t v, std::size_t k) {
  if (k > 2) return bits_set(v) <= k;
  for (std::size_t cleared = 0; cleared < k && v != 0; ++cleared) v &= v - 1;
  return v == 0;
}

// Whether a word of `word_chars` characters in buckets `word` may be within `k` edits
// (insertions, deletions, substitutions, transpositions of neighbours) of a query word of
// `term_chars` characters in buckets `term`. An edit changes the length by at most one, and it
// removes at most one character of either word (a transposition none), so every bucket of one
// word that the other lacks needs an edit of its own.
inline bool may_be_within(std::uint64_t word, std::size_t word_chars, std::uint64_t term, std::size_t term_chars,
                          std::size_t k) {
  const std::size_t longer = word_chars > term_chars ? word_chars - term_chars : term_chars - word_chars;
  if (longer > k) return false;
  return at_most_buckets(term & ~word, k) && at_most_buckets(word & ~term, k);
}

// Whether a word in buckets `word` may hold, somewhere, a piece in buckets `piece`: every
// character of the piece is one of the word's.
inline bool may_hold_piece(std::uint64_t word, std::uint64_t piece) { return (piece & ~word) == 0; }

}  // namespace vellumly::index
