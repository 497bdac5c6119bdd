// Web search through the Brave Search API, with the user's own key from the vault.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/command.hpp"

namespace vellumly::llm {

struct WebResult {
  std::string title;
  std::string url;
  std::string snippet;
};

inline constexpr std::size_t kSearchMaxWords = 50;
inline constexpr std::size_t kSearchMaxChars = 400;
inline constexpr std::size_t kSearchMaxResults = 6;

std::string normalize_search_query(std::string_view text);
std::string clean_snippet_html(std::string_view text);
// application/x-www-form-urlencoded: a space is "+".
std::string form_encode(std::string_view text);
// The search answer's hits; the body is JSON already parsed by the caller.
std::vector<WebResult> collect_web_results(const json::Value& body);
std::string search_endpoint(std::string_view origin);

core::Reply web_search(core::Call& call);
core::Reply brave_key_test(core::Call& call);

}  // namespace vellumly::llm
