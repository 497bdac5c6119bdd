// The chat vocabulary every streaming chat shares, local or cloud: the chat message as the page
// sends it, the stream event that carries an answer back over the page's channel, the cutter that
// turns an OpenAI-style server-sent-event stream into events, and the reader procedure around it
// (incremental UTF-8, the bound on unterminated text, delivery through the channel).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/utf8.hpp"
#include "core/command.hpp"

namespace vellumly::llm {

struct ChatMsg {
  std::string role;
  std::string content;
  bool operator==(const ChatMsg&) const = default;
};

}  // namespace vellumly::llm

namespace vellumly::json {
// An object {"role", "content"} (other keys ignored, each key at most once) or an array of
// exactly two strings, role first.
template <>
struct Record<llm::ChatMsg> {
  static constexpr std::string_view name = "ChatMsg";
  static constexpr auto fields = std::make_tuple(json::field("role", &llm::ChatMsg::role),
                                                 json::field("content", &llm::ChatMsg::content));
};
}  // namespace vellumly::json

namespace vellumly::llm {

// Reads a messages argument; throws json::Error for any element that is not a chat message.
std::vector<ChatMsg> deserialize_chat_msg_list(const json::Value& value);
core::Json serialize_chat_msg(const ChatMsg& msg);
core::Json chat_messages_to_json(const std::vector<ChatMsg>& messages);

enum class StreamEventKind { Content, Reasoning, Finish };

struct StreamEvent {
  StreamEventKind kind = StreamEventKind::Content;
  std::string text;
  bool operator==(const StreamEvent&) const = default;
};

// {"k":"c","t":"..."}: compact, "k" first.
std::string stream_event_to_json(const StreamEvent& event);

// What has arrived and has not yet been cut into events. `searched` remembers how far the
// search for a blank line has got, so a long block is scanned once, not once per piece.
struct StreamBuffer {
  std::string text;
  std::size_t searched = 0;
  void append(std::string_view piece) { text.append(piece); }
};

struct ParsedStream {
  std::vector<StreamEvent> events;
  bool done = false;  // a block held "data: [DONE]"; what follows it stays unread
};

// Cuts every complete block ("\n\n"-terminated) off the front of the buffer.
ParsedStream parse_chat_completion_stream(StreamBuffer& buffer);

// Where events go, and how delivery has fared.
struct StreamEventSink {
  core::Channel* channel = nullptr;
  std::optional<std::string> failure;  // the first failed send; later events are dropped
  std::uint64_t content_events = 0;
};

void send_stream_event(StreamEventSink& sink, StreamEvent event);
// The same for several events, in order, sent together (the page still gets each by itself):
// the events of one piece of a stream cost the page one frame, not one per token.
void send_stream_events(StreamEventSink& sink, std::vector<StreamEvent> events);

// The longest unterminated text a stream may hold before it counts as malformed.
inline constexpr std::size_t kMaxUnterminatedStream = 8u << 20;
inline constexpr const char* kMalformedStream = "The provider stream was malformed.";

// Reads one completion stream body piece by piece: decodes, cuts and delivers.
class CompletionStreamReader {
 public:
  enum class State { Reading, Done, Malformed, SendFailed };

  explicit CompletionStreamReader(StreamEventSink& sink, std::size_t max_unterminated = kMaxUnterminatedStream)
      : sink_(sink), max_unterminated_(max_unterminated) {}

  // Takes the next piece of the body; anything but Reading means: stop reading.
  State feed(std::string_view bytes);
  State state() const { return state_; }

 private:
  StreamEventSink& sink_;
  std::size_t max_unterminated_;
  common::Utf8StreamDecoder decoder_;
  StreamBuffer buffer_;
  State state_ = State::Reading;
};

}  // namespace vellumly::llm
