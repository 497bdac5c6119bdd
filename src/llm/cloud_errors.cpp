/*
 * Turns a failed HTTP answer from a chat provider into a CloudError, and a CloudError into the
 * sentence shown to the user. The status decides first; for the statuses it does not settle, the
 * error text in the JSON body is used, cut to a fixed length. Nothing here keeps state, so the two
 * steps may run at different times.
 */
#include "llm/cloud_errors.hpp"

#include "common/json.hpp"

namespace vellumly::llm {

namespace {
// Counted in characters, not bytes, because utf8_prefix does the cutting.
constexpr std::size_t kMessageChars = 300;
}

std::string cloud_error_text(const CloudError& e) {
  switch (e.kind) {
    case CloudError::Kind::Auth:
      return "API key rejected by " + e.text + ". Check the key in Settings.";
    case CloudError::Kind::RateLimited:
      return "Rate limited by " + e.text + ". Try again shortly.";
    case CloudError::Kind::ModelNotFound:
      return "Model \"" + e.model + "\" was not found at " + e.text + ". Check the model name in Settings.";
    case CloudError::Kind::EmptyReply:
      return e.text +
             " returned an empty reply. A reasoning model can spend its whole response budget on internal thinking; "
             "increase the response length or choose a non-reasoning model.";
    case CloudError::Kind::Unreachable:
      return "Could not reach " + e.text + ". Check your connection.";
    case CloudError::Kind::Unexpected:
      return "The provider sent an unexpected response: " + e.text;
  }
  return {};
}

std::string utf8_prefix(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t chars = 0; i < text.size() && chars < count; ++chars) {
    // A byte of the form 10xxxxxx continues a character, so the inner loop takes it along with its
    // lead byte: with count 1, "éa" gives the two bytes C3 A9.
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return std::string(text.substr(0, i));
}

std::optional<std::string> provider_error_message(std::string_view body) {
  json::Value v;
  try {
    v = json::parse(body);
  } catch (const json::Error&) {
    return std::nullopt;
  }
  if (!v.is_object()) return std::nullopt;
  if (const json::Value* err = v.find("error")) {
    if (err->is_object()) {
      if (const json::Value* m = err->find("message"); m && m->is_string()) return m->as_string();
    } else if (err->is_string()) {
      return err->as_string();
    }
  }
  // Also reached when "error" is there but holds no usable string, so {"error":{},"message":"x"}
  // gives x.
  if (const json::Value* m = v.find("message"); m && m->is_string()) return m->as_string();
  return std::nullopt;
}

CloudError cloud_error_from_status(std::uint16_t status, std::string_view name, std::string_view model,
                                   std::string_view body) {
  if (status == 401 || status == 403) return CloudError::auth(std::string(name));
  if (status == 429) return CloudError::rate_limited(std::string(name));
  auto message = provider_error_message(body);
  // A 404 that brings its own message keeps it, since the message may be about something other
  // than the model.
  if (status == 404 && !message) return CloudError::model_not_found(std::string(model), std::string(name));
  if (message) return CloudError::unexpected(std::string(name) + ": " + utf8_prefix(*message, kMessageChars));
  return CloudError::unexpected(std::string(name) + " returned HTTP " + std::to_string(status));
}

}  // namespace vellumly::llm
