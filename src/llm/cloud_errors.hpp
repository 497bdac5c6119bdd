// The failures of a request to a cloud chat provider and the one sentence the user sees for each.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vellumly::llm {

struct CloudError {
  enum class Kind { Auth, RateLimited, ModelNotFound, EmptyReply, Unreachable, Unexpected };
  Kind kind = Kind::Unexpected;
  std::string text;   // the provider name, or the detail of Unexpected
  std::string model;  // ModelNotFound only

  static CloudError auth(std::string name) { return {Kind::Auth, std::move(name), {}}; }
  static CloudError rate_limited(std::string name) { return {Kind::RateLimited, std::move(name), {}}; }
  static CloudError model_not_found(std::string model, std::string name) {
    return {Kind::ModelNotFound, std::move(name), std::move(model)};
  }
  static CloudError empty_reply(std::string name) { return {Kind::EmptyReply, std::move(name), {}}; }
  static CloudError unreachable(std::string name) { return {Kind::Unreachable, std::move(name), {}}; }
  static CloudError unexpected(std::string detail) { return {Kind::Unexpected, std::move(detail), {}}; }
};

std::string cloud_error_text(const CloudError& error);
// Only for a status outside 200–299.
CloudError cloud_error_from_status(std::uint16_t status, std::string_view name, std::string_view model,
                                   std::string_view body);
std::optional<std::string> provider_error_message(std::string_view body);

// The first `count` Unicode scalar values of a UTF-8 text (never splits a character).
std::string utf8_prefix(std::string_view text, std::size_t count);

}  // namespace vellumly::llm
