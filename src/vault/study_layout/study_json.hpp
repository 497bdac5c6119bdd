// The JSON of the study files in sync roots: objects keep their members sorted by key at every
// level, and the written form is compact, UTF-8 as it is, "/" unescaped and control characters
// as \b, \t, \n, \f, \r or \u00xx.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json.hpp"

namespace vellumly::study_layout {

// A JSON value whose objects are maps sorted by the bytes of their keys.
using Doc = nlohmann::json;

// The parsed text, or none when it is not JSON or nests deeper than the strict reader allows.
// Of a key given twice the last one counts.
std::optional<Doc> parse_doc(std::string_view text);

// The compact form. Text that is not UTF-8 (a title stored by an older version) is written with
// U+FFFD in place of the bad bytes rather than failing the write.
std::string compact(const Doc& doc);

// A member as a signed 64-bit integer: an integer in range is taken, anything else (missing,
// fraction, out of range, not a number) is none.
std::optional<std::int64_t> int_member(const Doc& object, std::string_view key);

}  // namespace vellumly::study_layout
