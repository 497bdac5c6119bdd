/*
 * Turns the text of a streamed completion into events and passes them to the page's channel. The
 * reader decodes incoming bytes, appends them to a buffer, has complete blocks cut off its front,
 * and sends the resulting events before deciding its own state. The buffer carries unfinished text
 * from one piece to the next, and the sink carries the first delivery failure, after which sending
 * stops. The functions above the reader convert chat messages to and from JSON.
 */
#include "llm/backend.hpp"

#include <cstring>

namespace vellumly::llm {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

constexpr std::string_view kDataPrefix = "data: ";
constexpr std::string_view kDoneMarker = "[DONE]";

const char* kind_code(StreamEventKind kind) {
  switch (kind) {
    case StreamEventKind::Content: return "c";
    case StreamEventKind::Reasoning: return "r";
    case StreamEventKind::Finish: return "f";
  }
  return "c";
}

// The events of one data line's payload, in the order reasoning, content, finish.
void events_of_payload(std::string_view payload, std::vector<StreamEvent>& out) {
  json::Value value;
  try {
    value = json::parse(payload);
  } catch (const json::Error&) {
    // A payload that is not JSON is passed over without ending the stream.
    return;
  }
  if (!value.is_object()) return;
  const json::Value* choices = value.find("choices");
  if (!choices || !choices->is_array() || choices->as_array().empty()) return;
  // Later choices are ignored: one request is read as one answer.
  const json::Value& choice = choices->as_array().front();
  if (!choice.is_object()) return;
  if (const json::Value* delta = choice.find("delta"); delta && delta->is_object()) {
    const json::Value* reasoning = delta->find("reasoning_content");
    // Empty strings make no event, so a delta that merely announces a role costs the page nothing.
    if (reasoning && reasoning->is_string() && !reasoning->as_string().empty()) {
      out.push_back({StreamEventKind::Reasoning, reasoning->as_string()});
    }
    const json::Value* content = delta->find("content");
    if (content && content->is_string() && !content->as_string().empty()) {
      out.push_back({StreamEventKind::Content, content->as_string()});
    }
  }
  const json::Value* finish = choice.find("finish_reason");
  // Unfinished pieces carry null here, which is not a string and so adds no event.
  if (finish && finish->is_string()) out.push_back({StreamEventKind::Finish, finish->as_string()});
}

// The events of one block; true when it holds the end marker.
bool cut_block(std::string_view block, std::vector<StreamEvent>& out) {
  // Payloads are gathered first and parsed after the loop, so data lines that share a block with
  // the end marker still give their events, whichever side of it they stand on. Each line is
  // parsed as its own JSON value; they are not joined.
  std::vector<std::string_view> payloads;
  bool final = false;
  while (true) {
    const std::size_t nl = block.find('\n');
    std::string_view line = block.substr(0, nl);
    // A carriage return goes with the line feed after it; one at the very end of the block stays.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() >= kDataPrefix.size() && line.substr(0, kDataPrefix.size()) == kDataPrefix) {
      std::string_view payload = line.substr(kDataPrefix.size());
      if (trim(payload) == kDoneMarker) {
        final = true;
      } else {
        payloads.push_back(payload);
      }
    }
    if (nl == std::string_view::npos) break;
    block.remove_prefix(nl + 1);
  }
  for (auto payload : payloads) events_of_payload(payload, out);
  return final;
}

}  // namespace

std::vector<ChatMsg> deserialize_chat_msg_list(const json::Value& value) {
  if (!value.is_array()) json::invalid_type(value, "a sequence");
  return json::decode<std::vector<ChatMsg>>(value);
}

core::Json serialize_chat_msg(const ChatMsg& msg) {
  core::Json out = core::Json::object();
  out["role"] = msg.role;
  out["content"] = msg.content;
  return out;
}

core::Json chat_messages_to_json(const std::vector<ChatMsg>& messages) {
  core::Json out = core::Json::array();
  for (const auto& m : messages) out.push_back(serialize_chat_msg(m));
  return out;
}

std::string stream_event_to_json(const StreamEvent& event) {
  // Written by hand: it runs once per token, and an object built only to be printed costs
  // more than the rest of the token's way to the page.
  std::string out = R"({"k":")";
  out += kind_code(event.kind);
  out += R"(","t":)";
  // The JSON library does the quoting and escaping, and replaces invalid UTF-8 instead of
  // throwing. A finish event with the text stop becomes {"k":"f","t":"stop"}.
  out += core::Json(event.text).dump(-1, ' ', false, core::Json::error_handler_t::replace);
  out += '}';
  return out;
}

ParsedStream parse_chat_completion_stream(StreamBuffer& buffer) {
  ParsedStream result;
  std::string_view text = buffer.text;
  std::size_t consumed = 0;
  // A blank line may straddle the last search's end: look one byte back.
  std::size_t from = buffer.searched > 0 ? buffer.searched - 1 : 0;
  while (true) {
    // Suppose "data: a\n" came first, leaving `searched` at 8, and a lone "\n" comes next. The
    // search starts at 7 and finds the pair that spans both pieces. `consumed` keeps it from going
    // back into a block already cut.
    const std::size_t at = text.find("\n\n", std::max(from, consumed));
    if (at == std::string_view::npos) break;
    const bool final = cut_block(text.substr(consumed, at - consumed), result.events);
    consumed = at + 2;
    from = consumed;
    if (final) {
      result.done = true;
      break;
    }
  }
  // `text` is a view into this string, so the erase has to come after its last use. One erase for
  // all blocks also avoids moving the remainder once per block.
  buffer.text.erase(0, consumed);
  // After the end marker the remainder was not searched, so its mark goes back to the front.
  buffer.searched = result.done ? 0 : buffer.text.size();
  return result;
}

// The first failure sticks, and a missing channel counts as one. The event travels as a JSON
// string that itself holds JSON text, and content is counted only once it was sent.
void send_stream_event(StreamEventSink& sink, StreamEvent event) {
  if (sink.failure) return;
  const bool content = event.kind == StreamEventKind::Content;
  const bool sent = sink.channel && sink.channel->send(core::Json(stream_event_to_json(event)));
  if (!sent) {
    sink.failure = std::string(core::kChannelGone);
    return;
  }
  if (content) ++sink.content_events;
}

void send_stream_events(StreamEventSink& sink, std::vector<StreamEvent> events) {
  if (sink.failure || events.empty()) return;
  if (events.size() == 1) return send_stream_event(sink, std::move(events.front()));
  std::vector<core::Json> messages;
  messages.reserve(events.size());
  for (const auto& event : events) messages.emplace_back(stream_event_to_json(event));
  const std::size_t sent = sink.channel ? sink.channel->send_all(messages) : 0;
  // `send_all` may stop partway. With five events and three sent, only content among the first
  // three is counted, and the shortfall sets the failure.
  for (std::size_t i = 0; i < sent; ++i) sink.content_events += events[i].kind == StreamEventKind::Content;
  if (sent < events.size()) sink.failure = std::string(core::kChannelGone);
}

// Events go out before the state is judged, so those that arrive together with the end marker
// still reach the page. A failed send outranks the marker. The size bound looks at what is left
// after cutting: a large piece made of complete blocks passes, and exactly `max_unterminated_`
// bytes are still allowed. Once the state has left Reading, further bytes are ignored.
CompletionStreamReader::State CompletionStreamReader::feed(std::string_view bytes) {
  if (state_ != State::Reading) return state_;
  buffer_.append(decoder_.feed(bytes));
  ParsedStream parsed = parse_chat_completion_stream(buffer_);
  send_stream_events(sink_, std::move(parsed.events));
  if (sink_.failure) return state_ = State::SendFailed;
  if (parsed.done) return state_ = State::Done;
  if (buffer_.text.size() > max_unterminated_) return state_ = State::Malformed;
  return state_;
}

}  // namespace vellumly::llm
