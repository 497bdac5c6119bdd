/*
 * Turns parsed json::Value trees into Doc trees, prints them compactly and reads integer members
 * without overflow.
 */
#include "study_layout/study_json.hpp"

#include <limits>

namespace vellumly::study_layout {

Doc to_doc(const json::Value& value) {
  return std::visit(
      [](const auto& v) -> Doc {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, json::NegInt>) {
          return v.v;
        } else if constexpr (std::is_same_v<T, json::Array>) {
          Doc out = Doc::array();
          for (const auto& item : v) out.push_back(to_doc(item));
          return out;
        } else if constexpr (std::is_same_v<T, json::Object>) {
          Doc out = Doc::object();
          // Assignment through the key means the last value wins if a key occurs twice.
          for (const auto& m : v) out[m.key] = to_doc(m.value);
          return out;
        } else {
          return v;
        }
      },
      value.storage());
}

std::optional<Doc> parse_doc(std::string_view text) {
  // Text that is just "null" parses and gives an engaged optional holding a null Doc; nullopt
  // stands for a json::Error.
  try {
    return to_doc(json::parse(text));
  } catch (const json::Error&) {
    return std::nullopt;
  }
}

// Prints on one line with non-ASCII text left as it is; invalid UTF-8 becomes U+FFFD instead of
// throwing.
std::string compact(const Doc& doc) { return doc.dump(-1, ' ', false, Doc::error_handler_t::replace); }

std::optional<std::int64_t> int_member(const Doc& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  // Asked first because is_number_integer() is true for unsigned values too. 9223372036854775807
  // is returned, one more does not fit and gives nullopt, and so does a float such as 3.0.
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

}  // namespace vellumly::study_layout
