// The local chat commands and the embedding command.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/command.hpp"
#include "llm/backend.hpp"

namespace vellumly::llm {

core::Reply chat_stream(core::Call& call);
core::Reply cancel_chat(core::Call& call);
core::Reply verify_engine(core::Call& call);
core::Reply warm_model(core::Call& call);
core::Reply embed_texts(core::Call& call);

struct ChatRequest {
  std::vector<ChatMsg> messages;
  std::optional<std::uint32_t> max_tokens;
  bool thinking = false;
  bool background = false;
};
// The body chat_stream posts to a server with `parallel` slots.
core::Json chat_request_body(const ChatRequest& request, std::uint32_t parallel);
// The body warm_model posts.
core::Json warm_request_body(const std::string& system, bool thinking, std::uint32_t parallel);

// Scales a vector to unit length in 32-bit arithmetic, summing in element order; an all-zero
// (or empty) vector is left as it is.
void normalize_embedding(std::vector<float>& v);
// The shortest decimal that reads back as the same 32-bit value, as a JSON number (null when
// not finite).
core::Json float_json(float v);

}  // namespace vellumly::llm
