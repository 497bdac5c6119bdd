/*
 * Checks how chat messages are read and written, how a stream event is encoded, and how a streamed
 * completion becomes events on a channel. The lower layer cuts blocks out of a StreamBuffer and
 * leaves the unread rest in it. The reader above it takes raw pieces and sends the resulting
 * events through a sink to a recording page. Cutter tests look at the buffer directly, while
 * reader tests judge by what the page received and what the sink counted. Buffer, reader and sink
 * keep state between calls, so the pieces in a test depend on their order.
 */
#include "llm/backend.hpp"

#include <gtest/gtest.h>

#include "support/recording_page.hpp"

namespace vellumly::llm {
namespace {

using Kind = StreamEventKind;

// Objects may carry extra keys, but a pair must have exactly two elements, and a repeated key is
// an error. One bad entry costs the whole list: the 5 after a good message makes the call throw
// instead of returning that message.
TEST(ChatMessages, BothFormsAreReadInOrderAndAnythingElseRejectsTheWholeList) {
  struct Case {
    const char* json;
    std::vector<ChatMsg> expected;  // empty with ok=false: rejected
    // Needed beside the list because [] is accepted and also gives an empty result.
    bool ok;
  };
  const Case cases[] = {
      {R"([{"role":"user","content":"hi"},["assistant","yo"]])", {{"user", "hi"}, {"assistant", "yo"}}, true},
      {R"([{"content":"c","role":"r","extra":[1,2]}])", {{"r", "c"}}, true},
      {R"([["odd role","any text"]])", {{"odd role", "any text"}}, true},
      {R"([])", {}, true},
      {R"([["user"]])", {}, false},
      {R"([["user","a","b"]])", {}, false},
      {R"([{"role":"user"}])", {}, false},
      {R"([{"role":1,"content":"c"}])", {}, false},
      {R"([{"role":"a","role":"b","content":"c"}])", {}, false},
      {R"([{"role":"user","content":"ok"},5])", {}, false},
      {R"([{"role":"user","content":null}])", {}, false},
      {R"(null)", {}, false},
      {R"({"role":"user","content":"c"})", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    if (c.ok) {
      EXPECT_EQ(deserialize_chat_msg_list(json::parse(c.json)), c.expected);
    } else {
      EXPECT_THROW(deserialize_chat_msg_list(json::parse(c.json)), json::Error);
    }
  }
}

// Both sides are parsed values, so spacing in the literal does not matter, but an additional key
// would.
TEST(ChatMessages, TheWrittenFormHasExactlyRoleAndContentInListOrder) {
  auto out = chat_messages_to_json({{"system", "s"}, {"user", "u \"q\""}});
  EXPECT_EQ(out, core::Json::parse(R"([{"role":"system","content":"s"},{"role":"user","content":"u \"q\""}])"));
}

// These are text comparisons, so key order and missing spaces count. Quotes and line feeds are
// escaped, while é stays as raw UTF-8.
TEST(StreamEvents, TheJsonFormIsCompactWithKFirst) {
  EXPECT_EQ(stream_event_to_json({Kind::Finish, "length"}), R"({"k":"f","t":"length"})");
  EXPECT_EQ(stream_event_to_json({Kind::Reasoning, "a\"b\nc"}), R"({"k":"r","t":"a\"b\nc"})");
  EXPECT_EQ(stream_event_to_json({Kind::Content, "é"}), "{\"k\":\"c\",\"t\":\"é\"}");
}

// Gives one data line without a line feed, so each test chooses its own block ending. The finish
// argument is pasted in as JSON: a string has to bring its own quotes, as in R"("stop")".
std::string data(const std::string& delta_json, const std::string& finish = "null") {
  return "data: {\"choices\":[{\"delta\":" + delta_json + ",\"finish_reason\":" + finish + "}]}";
}

TEST(StreamCutter, BlocksAreCutAtTwoLineFeedsOnly) {
  struct Case {
    std::string name;
    std::string buffer;
    std::vector<StreamEvent> events;
    bool done;
    std::string rest;
  };
  const std::string a = data(R"({"content":"a"})");
  const std::string b = data(R"({"content":"b"})");
  const Case cases[] = {
      {"a whole block and the start of the next", a + "\n\n" + b.substr(0, 10), {{Kind::Content, "a"}}, false, b.substr(0, 10)},
      {"CR LF CR LF never cuts", a + "\r\n\r\n", {}, false, a + "\r\n\r\n"},
      {"CR before the first of two line feeds cuts", a + "\r\n\n", {{Kind::Content, "a"}}, false, ""},
      {"reasoning, content, finish from one line",
       data(R"({"reasoning_content":"think","content":"say"})", R"("stop")") + "\n\n",
       {{Kind::Reasoning, "think"}, {Kind::Content, "say"}, {Kind::Finish, "stop"}}, false, ""},
      {"empty texts give nothing, an empty finish gives an event",
       data(R"({"reasoning_content":"","content":""})", R"("")") + "\n\n", {{Kind::Finish, ""}}, false, ""},
      {"a null finish gives nothing", data(R"({"content":"x"})", "null") + "\n\n", {{Kind::Content, "x"}}, false, ""},
      {"the end marker ends the reading; the rest stays unread",
       a + "\ndata: [DONE]\n\n" + b + "\n\n", {{Kind::Content, "a"}}, true, b + "\n\n"},
      {"the end marker with blanks around it", "data:  [DONE] \n\n", {}, true, ""},
      {"\"data:\" without a blank is no data line", "data:{\"choices\":[{\"delta\":{\"content\":\"no\"}}]}\n\n", {}, false, ""},
      {"comments, names, ids and bad JSON are skipped",
       ": ping\nevent: delta\nid: 7\ndata: {not json\n" + a + "\n\n", {{Kind::Content, "a"}}, false, ""},
      {"events keep the order of their lines across blocks", a + "\n" + b + "\n\n" + b + "\n\n",
       {{Kind::Content, "a"}, {Kind::Content, "b"}, {Kind::Content, "b"}}, false, ""},
      {"no choices, empty choices, a non-object delta", "data: {}\ndata: {\"choices\":[]}\ndata: {\"choices\":[{\"delta\":5}]}\n\n",
       {}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamBuffer buffer;
    buffer.append(c.buffer);
    // Parsing takes finished blocks out of the buffer in place, so what is left in text shows
    // exactly what still waits for more input.
    auto parsed = parse_chat_completion_stream(buffer);
    EXPECT_EQ(parsed.events, c.events);
    EXPECT_EQ(parsed.done, c.done);
    EXPECT_EQ(buffer.text, c.rest);
  }
}

// The first piece ends in one line feed and gives nothing. The second is only a line feed, so the
// cut has to be found across the join of the two appends.
TEST(StreamCutter, ABlankLineSplitBetweenTwoPiecesStillCuts) {
  StreamBuffer buffer;
  buffer.append(data(R"({"content":"a"})") + "\n");
  EXPECT_TRUE(parse_chat_completion_stream(buffer).events.empty());
  buffer.append("\n");
  EXPECT_EQ(parse_chat_completion_stream(buffer).events, (std::vector<StreamEvent>{{Kind::Content, "a"}}));
}

// The sink holds a plain pointer to the channel in the same object, so a copied fixture would
// still send through the original's channel.
struct ReaderFixture {
  std::shared_ptr<testing::RecordingPage> owner = std::make_shared<testing::RecordingPage>();
  testing::RecordingPage* page = owner.get();
  core::Channel channel{owner, 1};
  StreamEventSink sink = [this] {
    StreamEventSink s;
    s.channel = &channel;
    return s;
  }();
  // The events delivered, decoded back from their channel form.
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    // Each message is decoded twice, first as a JSON string and then as the object inside it. Only
    // the text is kept, so these lists do not show an event's kind.
    for (const auto& m : page->messages()) out.push_back(core::Json::parse(m.get<std::string>())["t"].get<std::string>());
    return out;
  }
};

TEST(StreamReader, ACharacterSplitBetweenPiecesIsReassembledAndABadByteBecomesAReplacement) {
  ReaderFixture f;
  CompletionStreamReader reader(f.sink);
  const std::string line = data(R"({"content":"é"})") + "\n\n";
  // The cut falls between the two bytes of é, so the first piece ends in half a character.
  const std::size_t split = line.find("\xC3") + 1;
  EXPECT_EQ(reader.feed(line.substr(0, split)), CompletionStreamReader::State::Reading);
  EXPECT_EQ(reader.feed(line.substr(split)), CompletionStreamReader::State::Reading);
  reader.feed(data("{\"content\":\"x\xFFy\"}") + "\n\n");
  reader.feed("data: [DONE]\n\n");
  EXPECT_EQ(reader.state(), CompletionStreamReader::State::Done);
  EXPECT_EQ(f.texts(), (std::vector<std::string>{"é", "x\uFFFDy"}));
  // The channel carries each event as a JSON string holding the object.
  EXPECT_TRUE(f.page->messages().front().is_string());
}

// The first piece completes two blocks with four events: reasoning, content, an empty finish and
// content. They arrive as one group of 4, and the later single event adds no group.
TEST(StreamReader, TheEventsOfOnePieceGoTogetherInOrderAndALoneEventGoesAtOnce) {
  ReaderFixture f;
  CompletionStreamReader reader(f.sink);
  reader.feed(data(R"({"reasoning_content":"r","content":"a"})", R"("")") + "\n\n" + data(R"({"content":"b"})") +
              "\n\n" + data(R"({"content":"c"})"));
  EXPECT_EQ(f.page->groups(), (std::vector<std::size_t>{4}));
  EXPECT_EQ(f.texts(), (std::vector<std::string>{"r", "a", "", "b"}));
  // The block cut off at the end of the piece is sent the moment it is complete, alone.
  reader.feed("\n\n");
  EXPECT_EQ(f.page->groups(), (std::vector<std::size_t>{4}));
  EXPECT_EQ(f.texts(), (std::vector<std::string>{"r", "a", "", "b", "c"}));
  // Only a, b and c count; the reasoning and finish events do not.
  EXPECT_EQ(f.sink.content_events, 3u);
}

TEST(StreamReader, UnterminatedTextIsAllowedUpToTheBoundAndNotOneByteMore) {
  for (std::size_t extra : {0u, 1u}) {
    ReaderFixture f;
    CompletionStreamReader reader(f.sink);
    const std::string piece(16 * 1024, 'x');
    CompletionStreamReader::State state{};
    // The pieces hold no line feed, so nothing can be cut. The loop lands exactly on the bound
    // only while the bound is a multiple of 16 KiB.
    for (std::size_t sent = 0; sent < kMaxUnterminatedStream; sent += piece.size()) state = reader.feed(piece);
    EXPECT_EQ(state, CompletionStreamReader::State::Reading);
    if (extra) {
      EXPECT_EQ(reader.feed("y"), CompletionStreamReader::State::Malformed);
    }
  }
}

// All four blocks come in one piece and the page takes two messages, so the failure happens in the
// middle of a batch.
TEST(StreamReader, AfterAFailedSendNothingMoreIsSentAndOnlyDeliveredContentCounts) {
  ReaderFixture f;
  f.page->go_away_after(2);
  CompletionStreamReader reader(f.sink);
  std::string body;
  for (const char* t : {"a", "b", "c", "d"}) body += data(std::string("{\"content\":\"") + t + "\"}") + "\n\n";
  EXPECT_EQ(reader.feed(body), CompletionStreamReader::State::SendFailed);
  EXPECT_EQ(f.sink.content_events, 2u);
  EXPECT_EQ(f.sink.failure, std::string(core::kChannelGone));
  // The failure stays in the sink, so a direct send after it must not reach the page either.
  send_stream_event(f.sink, {Kind::Content, "late"});
  EXPECT_EQ(f.page->count(), 2u);
}

}  // namespace
}  // namespace vellumly::llm
