// Requests to the cloud chat providers: streamed chat, image description and the connection test.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/utf8.hpp"
#include "core/command.hpp"
#include "llm/backend.hpp"
#include "llm/cloud_errors.hpp"
#include "llm/cloud_providers.hpp"

namespace vellumly::llm {

// The provider's base address with every "/" at its end removed, then `path`.
std::string provider_endpoint(std::string_view base_url, std::string_view path);

// The Anthropic form of a conversation: system messages joined into one text, leading
// assistant turns dropped, neighbours of one role merged, an empty closing assistant turn removed.
struct AnthropicConversation {
  std::vector<ChatMsg> messages;
  std::string system;
};
AnthropicConversation to_anthropic_messages(const std::vector<ChatMsg>& messages);

// Compact JSON with sorted keys: the request bodies.
std::string anthropic_chat_body(const CloudProvider& p, const AnthropicConversation& c, std::uint32_t max_tokens);
std::string openai_chat_body(const CloudProvider& p, const std::vector<ChatMsg>& messages, std::uint32_t max_tokens,
                             bool thinking);
std::string image_body(ProviderKind kind, std::string_view model, std::string_view image_base64,
                       std::string_view media_type, std::string_view prompt);

// Reads an Anthropic event stream piece by piece.
class AnthropicStreamReader {
 public:
  enum class State { Reading, Stopped, Failed };
  explicit AnthropicStreamReader(StreamEventSink& sink, std::size_t max_unterminated = kMaxUnterminatedStream)
      : sink_(sink), max_unterminated_(max_unterminated) {}
  State feed(std::string_view bytes);
  // When state() is Failed.
  const CloudError& failure() const { return failure_; }
  State state() const { return state_; }

 private:
  // Adds the block's events to `out`; false at "message_stop".
  bool handle_block(std::string_view block, std::vector<StreamEvent>& out);
  StreamEventSink& sink_;
  std::size_t max_unterminated_;
  common::Utf8StreamDecoder decoder_;
  std::string buffer_;
  std::size_t searched_ = 0;
  std::optional<std::string> provider_error_;
  CloudError failure_;
  State state_ = State::Reading;
};

// The answer text of an image description's JSON answer, before trimming; none when absent.
std::optional<std::string> image_answer_text(ProviderKind kind, const json::Value& answer);

// Runs the whole streamed exchange; none on success, else the failure sentence.
std::optional<std::string> cloud_chat_stream(const CloudProvider& provider, std::string_view key,
                                             const std::vector<ChatMsg>& messages, std::uint32_t max_tokens,
                                             bool thinking, core::Channel& channel, const std::string& ca_file = {});

core::Reply chat_stream_cloud(core::Call& call);
core::Reply describe_image_cloud(core::Call& call);
core::Reply cloud_test(core::Call& call);

}  // namespace vellumly::llm
