#include "vault/study_layout/study_json.hpp"

#include <limits>

namespace vellumly::study_layout {

namespace {

// Whether no array or object in the text nests deeper than `max` (strings skipped).
bool nesting_within(std::string_view text, int max) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

}  // namespace

std::optional<Doc> parse_doc(std::string_view text) {
  // nlohmann's reader straight into the sorted tree: the rebuild reads every study file of a
  // root on each run, and a second tree per file doubled its cost. It refuses what the strict
  // reader refuses (bad UTF-8, trailing characters); nesting is held to the same bound, since
  // writing a tree back is recursive.
  if (!nesting_within(text, json::kMaxDepth)) return std::nullopt;
  Doc doc = Doc::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  return doc;
}

std::string compact(const Doc& doc) { return doc.dump(-1, ' ', false, Doc::error_handler_t::replace); }

std::optional<std::int64_t> int_member(const Doc& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

}  // namespace vellumly::study_layout
