// The forms vectors take on their way in and out of SQLite: JSON array text going in, BLOBs of
// little-endian 32-bit floats coming back from the vector table, and scores in answers.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/command.hpp"

namespace vellumly::rag {

using Vector = std::vector<float>;

// "[1,0.25,-0.5]": each float as the shortest positional decimal that reads back as the same
// float (never an exponent, no ".0" for whole numbers); "[]" for an empty list.
std::string vector_to_json(std::span<const float> v);
// Appends the same text to `out` (keeps its buffer across calls).
void append_vector_json(std::string& out, std::span<const float> v);

// sqlite-vec reads that text with strtod and narrows each double to a float. One positive float
// (these bits, about 7.038531e-26) and its negative come back from that as their neighbour; every
// other finite float comes back as itself (`bench/rag/run.sh 1 sweep` checks all of them).
inline constexpr std::uint32_t kTextRoundsAwayBits = 0x15ae43fd;

// A JSON array of numbers, white space around it allowed, each number taken as a 32-bit float;
// an empty vector when the text is anything else.
Vector parse_vector_text(std::string_view text);

// Consecutive little-endian 32-bit floats; 1 to 3 trailing bytes are ignored.
Vector blob_to_vector(const void* data, std::size_t bytes);

// A 32-bit score as a JSON number that reads back as the same float (null when not finite).
core::Json float_json(float f);

}  // namespace vellumly::rag
