/*
 * Runs the local HTTP and WebSocket door and checks who is admitted, how calls, files and byte
 * ranges are answered, and how messages are ordered and batched. The Door fixture serves on its
 * own thread while the tests send raw requests or open page sockets. Two secrets take part: the
 * launch token opens calls and sockets, and the asset key is part of file addresses. The range
 * parser and the handover between pages are also tested without a server.
 */
#include "shell/browser_door.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/chat_history.hpp"
#include "app/commands.hpp"
#include "app/settings.hpp"
#include "app/shared_states.hpp"
#include "core/app.hpp"
#include "support/page_client.hpp"
#include "support/raw_http.hpp"
#include "support/temp_home.hpp"

namespace vellumly::shell {
namespace {

using testing::PageClient;
using testing::raw_exchange;
using testing::request_text;

// Escapes everything outside the unreserved characters, including slashes, so a whole file path
// fits in one address segment: "/a b" becomes "%2Fa%20b". The loop uses unsigned char because
// isalnum is undefined for negative values and a byte such as 0xC3 has to print as two digits.
std::string encode_component(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// Small, so that a test's burst of messages needs many batches.
constexpr std::size_t kTestBatchBytes = 4096;

// Members are built from top to bottom. The temporary home comes before app, which reads its
// settings from the environment, and door comes after the core it refers to, so it is destroyed
// first.
class Door : public ::testing::Test {
 protected:
  testing::TempHome home;
  core::App app{{"vellumly"}, app::settings_from_env()};
  std::unique_ptr<ShellCore> core;
  std::unique_ptr<BrowserDoor> door;
  std::thread server;
  std::string token = new_launch_token();

  void SetUp() override {
    app::register_shared_states(app.states());
    // The true switches on the test hooks, which the hello message reports. These tests rely on
    // them for commands that hold, emit and send on demand.
    core = std::make_unique<ShellCore>(app, app::commands(), generated_context(embedded_assets(), {}),
                                       app::chat_history_database(), CoreOptions{true});
    DoorLimits limits;
    // A short wait keeps the test of a silent socket quick.
    limits.socket_hello_timeout = std::chrono::milliseconds(300);
    limits.max_batch_bytes = kTestBatchBytes;
    door = std::make_unique<BrowserDoor>(*core, token, limits);
    std::string error;
    // Port 0 lets the system choose a free port, so parallel runs do not collide. Binding happens
    // before the thread starts, so port() is known when the first test line runs.
    ASSERT_TRUE(door->bind(0, error)) << error;
    server = std::thread([this] { door->run(); });
    testing::write_file(home.home() / "Notes" / "pic.png", "png");
  }

  void TearDown() override {
    core->shutdown();
    // stop has to come before join, which would otherwise wait for run() without end. The join
    // itself is needed because destroying a std::thread that is still joinable ends the process.
    door->stop();
    server.join();
  }

  int port() const { return door->port(); }
  std::string host() const { return "127.0.0.1:" + std::to_string(port()); }
  std::string bearer() const { return "Authorization: Bearer " + token + "\r\n"; }
  std::string asset_path(const std::filesystem::path& file) const {
    return "/asset/" + door->asset_key() + "/" + encode_component(file.string());
  }
  testing::RawResponse get(const std::string& target, const std::string& headers = "") {
    // A GET carries no token unless the caller adds one, while post() below sends it with each
    // request. Tests of refused calls therefore build their requests by hand.
    return raw_exchange(port(), request_text("GET", target, port(), headers));
  }
  testing::RawResponse post(const std::string& target, const std::string& body = "{}", const std::string& headers = "") {
    return raw_exchange(port(), request_text("POST", target, port(), bearer() + headers, body));
  }
  std::unique_ptr<PageClient> page(const std::string& id) {
    auto client = std::make_unique<PageClient>(port());
    // A failed connection or hello gives null, so callers check the pointer before using it.
    if (!client->connect() || !client->hello(token, id)) return nullptr;
    return client;
  }
};

TEST_F(Door, EachRouteChecksHostOriginAndItsOwnSecret) {
  const std::string own = "Origin: http://" + host() + "\r\n";
  const std::string p = std::to_string(port());
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  // The Host must be the numeric address with the real port; even localhost is refused, because a
  // name can be made to resolve to this machine. Origin and Sec-Fetch-Site may be absent, but a
  // foreign value gives 403. The token counts only in the Authorization header, not in a cookie,
  // and it does not stand in for the asset key.
  const std::vector<Case> cases = {
      {"the page needs no token", request_text("GET", "/", port()), 200},
      {"nor do its files", request_text("GET", "/favicon.svg", port(), own + "Sec-Fetch-Site: same-origin\r\n"), 200},
      {"rebinding host", "GET / HTTP/1.1\r\nHost: evil.test:" + p + "\r\nConnection: close\r\n\r\n", 403},
      {"localhost host", "GET / HTTP/1.1\r\nHost: localhost:" + p + "\r\nConnection: close\r\n\r\n", 403},
      {"other port", "GET / HTTP/1.1\r\nHost: 127.0.0.1:1\r\nConnection: close\r\n\r\n", 403},
      {"no host", "GET / HTTP/1.1\r\nConnection: close\r\n\r\n", 403},
      {"foreign origin", request_text("GET", "/", port(), "Origin: http://evil.test\r\n"), 403},
      {"null origin", request_text("GET", "/", port(), "Origin: null\r\n"), 403},
      {"cross-site fetch", request_text("GET", "/", port(), "Sec-Fetch-Site: cross-site\r\n"), 403},
      {"call without token", request_text("POST", "/ipc/is_debug_build", port(), "", "{}"), 403},
      {"call with a wrong token",
       request_text("POST", "/ipc/is_debug_build", port(), "Authorization: Bearer " + std::string(64, '0') + "\r\n", "{}"), 403},
      {"call with the token in a cookie",
       request_text("POST", "/ipc/is_debug_build", port(), "Cookie: vellumly_token=" + token + "\r\n", "{}"), 403},
      {"call with the token", request_text("POST", "/ipc/is_debug_build", port(), bearer(), "{}"), 200},
      {"call from a foreign origin", request_text("POST", "/ipc/is_debug_build", port(), bearer() + "Origin: http://evil.test\r\n", "{}"), 403},
      {"asset without the key", request_text("GET", "/asset/" + encode_component((home.home() / "Notes" / "pic.png").string()), port()), 403},
      {"asset with the token for a key", request_text("GET", "/asset/" + token + "/" + encode_component((home.home() / "Notes" / "pic.png").string()), port()), 403},
      {"asset with the key", request_text("GET", asset_path(home.home() / "Notes" / "pic.png"), port()), 200},
      {"the old token address sets nothing", request_text("GET", "/?token=" + token, port()), 200},
      {"a method the door does not serve", request_text("PUT", "/", port(), "", "{}"), 405},
  };
  for (const auto& c : cases) {
    auto res = raw_exchange(port(), c.request);
    EXPECT_EQ(res.status, c.status) << c.name << "\n" << res.head;
    // These checks run on refusals as well as on successes, so an error answer may not set a
    // cookie or repeat the token either.
    EXPECT_EQ(res.header("Referrer-Policy"), "no-referrer") << c.name;
    EXPECT_EQ(res.head.find("Set-Cookie"), std::string::npos) << c.name;
    EXPECT_EQ(res.body.find(token), std::string::npos) << c.name;
  }
}

TEST_F(Door, ServesThePageCallsAndLocalFiles) {
  auto page = get("/");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Content-Security-Policy"), core->context().page_policy("/index.html"));
  // The policy names the socket address with its port, which is not known until the door has been
  // bound.
  EXPECT_NE(page.header("Content-Security-Policy").find("ws://" + host()), std::string::npos);

  // A command that fails answers 400 with its message as a JSON string. A malformed escape is
  // caught earlier, before there is a command name, and answers in plain text.
  const std::vector<std::pair<std::string, std::pair<int, std::string>>> calls = {
      {"/ipc/is_debug_build", {200, core::kDebugBuild ? "true" : "false"}},
      {"/ipc/plugin:app%7Cversion", {200, "\"1.0.9\""}},
      {"/ipc/plugin:sql%7Cclose", {400, "\"Command plugin:sql|close not allowed by ACL\""}},
      {"/ipc/read_di", {400, "\"Command read_di not found\""}},
      // One decoding: "%257C" is the text "%7C", not a "|".
      {"/ipc/plugin:app%257Cversion", {400, "\"Command plugin:app%7Cversion not allowed by ACL\""}},
      {"/ipc/bad%zzname", {400, "Bad request: a malformed escape in the command name\n"}},
  };
  for (const auto& [target, expected] : calls) {
    auto res = post(target);
    EXPECT_EQ(res.status, expected.first) << target;
    EXPECT_EQ(res.body, expected.second) << target;
  }
  // This command returns raw bytes, so the body is the three letters themselves and not a JSON
  // value.
  auto bytes = post("/ipc/plugin:vellumly-test%7Cblob", R"({"size":3})");
  EXPECT_EQ(bytes.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(bytes.body, "ZZZ");

  auto asset = get(asset_path(home.home() / "Notes" / "pic.png"));
  EXPECT_EQ(asset.status, 200);
  EXPECT_EQ(asset.body, "png");
  EXPECT_EQ(asset.header("Content-Type"), "image/png");
}

TEST_F(Door, LocalFilePathsAreDecodedOnce) {
  // The two names differ by exactly one decoding. The file "a%41.png" is requested as
  // "a%2541.png"; decoding once gives its name, while decoding twice would give "aA.png" and serve
  // the wrong file.
  testing::write_file(home.home() / "Notes" / "aA.png", "the A file");
  testing::write_file(home.home() / "Notes" / "a%41.png", "the percent file");
  auto res = get(asset_path(home.home() / "Notes" / "a%41.png"));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "the percent file");
  // The three statuses keep the reasons apart: 400 for an escape that cannot be read, 404 for an
  // absent file in a permitted place, and 403 for a path that leads out of home.
  EXPECT_EQ(get("/asset/" + door->asset_key() + "/%zz").status, 400);
  EXPECT_EQ(get(asset_path(home.home() / "Notes" / "missing.png")).status, 404);
  EXPECT_EQ(get(asset_path(home.home() / "Notes" / ".." / ".." / "outside.png")).status, 403);
}

TEST(ByteRange, OneRangeOrTheWholeFile) {
  using Kind = ByteRange::Kind;
  struct Case {
    std::string header;
    std::uint64_t size;
    Kind kind;
    std::uint64_t first, last;
  };
  // Both ends are inclusive, so "0-9" is ten bytes and the last byte of 100 is number 99. An end
  // beyond the file is clipped, and a suffix longer than the file covers the whole of it but is
  // still a part. A start at or past the end cannot be met, and a number too large for 64 bits is
  // treated the same way, not as malformed.
  const std::vector<Case> cases = {
      {"bytes=0-9", 100, Kind::Part, 0, 9},
      {"bytes=90-", 100, Kind::Part, 90, 99},
      {"bytes=90-1000", 100, Kind::Part, 90, 99},
      {"bytes=-10", 100, Kind::Part, 90, 99},
      {"bytes=-1000", 100, Kind::Part, 0, 99},
      {"bytes=99-99", 100, Kind::Part, 99, 99},
      {"bytes=100-", 100, Kind::Unsatisfiable, 0, 0},
      {"bytes=99999999-", 100, Kind::Unsatisfiable, 0, 0},
      {"bytes=99999999999999999999999-", 100, Kind::Unsatisfiable, 0, 0},
      {"bytes=-0", 100, Kind::Unsatisfiable, 0, 0},
      {"bytes=0-", 0, Kind::Unsatisfiable, 0, 0},
      {"bytes=-5", 0, Kind::Unsatisfiable, 0, 0},
      // Several ranges would multiply the answer: the whole file instead.
      {"bytes=0-1,0-1,0-1", 100, Kind::Whole, 0, 0},
      {"bytes=0-0, -1", 100, Kind::Whole, 0, 0},
      // Malformed forms are ignored.
      {"bytes=5-1", 100, Kind::Whole, 0, 0},
      {"bytes=a-b", 100, Kind::Whole, 0, 0},
      {"items=0-1", 100, Kind::Whole, 0, 0},
      {"bytes=+1-2", 100, Kind::Whole, 0, 0},
      {"bytes=", 100, Kind::Whole, 0, 0},
  };
  for (const auto& c : cases) {
    auto r = parse_byte_range(c.header, c.size);
    EXPECT_EQ(r.kind, c.kind) << c.header;
    // The zeros in the other rows are fillers; first and last are compared only for a part.
    if (c.kind == Kind::Part) {
      EXPECT_EQ(r.first, c.first) << c.header;
      EXPECT_EQ(r.last, c.last) << c.header;
    }
  }
}

TEST_F(Door, RangesAreAnsweredWithTheirOwnStatusAndLength) {
  testing::write_file(home.home() / "Notes" / "ten.bin", "0123456789");
  const std::string target = asset_path(home.home() / "Notes" / "ten.bin");
  struct Case {
    std::string range;
    int status;
    std::string body, content_range;
  };
  // A suffix of 3 in ten bytes starts at 7. The 416 answer has no body but states the size, so a
  // client can ask again, and the full answer carries no Content-Range.
  const std::vector<Case> cases = {
      {"bytes=2-4", 206, "234", "bytes 2-4/10"},
      {"bytes=-3", 206, "789", "bytes 7-9/10"},
      {"bytes=99999999-", 416, "", "bytes */10"},
      {"bytes=0-1,3-4", 200, "0123456789", ""},
  };
  for (const auto& c : cases) {
    auto res = get(target, "Range: " + c.range + "\r\n");
    EXPECT_EQ(res.status, c.status) << c.range;
    EXPECT_EQ(res.body, c.body) << c.range;
    EXPECT_EQ(res.header("Content-Range"), c.content_range) << c.range;
    // The length announced is that of the bytes sent, not of the file: 3 for "bytes=2-4".
    EXPECT_EQ(res.header("Content-Length"), std::to_string(c.body.size())) << c.range;
  }
}

TEST_F(Door, ASocketNeedsThePagesOriginAndTheToken) {
  // A foreign origin is turned away during the HTTP upgrade, so there is a status to read and no
  // socket.
  PageClient foreign(port(), "http://evil.test");
  EXPECT_FALSE(foreign.connect());
  EXPECT_EQ(foreign.refused_status(), 403);

  // A wrong token is found only after the socket is open, because it arrives in the hello. The
  // refusal is therefore a close message.
  PageClient wrong(port());
  ASSERT_TRUE(wrong.connect());
  EXPECT_FALSE(wrong.hello(std::string(64, '0'), "p1"));
  EXPECT_EQ(wrong.closed().value_or("?"), "Open the address that Vellumly printed when it started.");

  PageClient silent(port());
  ASSERT_TRUE(silent.connect());
  // The wait is far longer than the 300 ms limit set in the fixture, so a slow machine does not
  // fail the test.
  EXPECT_TRUE(silent.closed(std::chrono::seconds(5))) << "a socket that never says hello is dropped";

  PageClient early(port());
  ASSERT_TRUE(early.connect());
  early.send_call("is_debug_build");
  EXPECT_TRUE(early.closed()) << "a call before the hello is refused";

  auto good = page("p1");
  ASSERT_TRUE(good);
  auto hello = good->log().front();
  // The page learns the asset key from this answer, which comes after its token has been accepted.
  EXPECT_EQ(hello, (PageClient::Json{{"kind", "hello"}, {"page", "p1"}, {"testHooks", true}, {"door", "browser"},
                                     {"assetKey", door->asset_key()}}));
  EXPECT_NE(door->asset_key(), token);
}

TEST_F(Door, ASocketCarriesCallsAnswersEventsAndChannels) {
  auto p = page("p1");
  ASSERT_TRUE(p);
  // An answer holds either "ok" or "error". When the expected one is absent, value() returns an
  // empty string and the comparison fails.
  EXPECT_EQ(p->call("plugin:app|version")->value("ok", ""), "1.0.9");
  EXPECT_EQ(p->call("read_di")->value("error", ""), "Command read_di not found");
  auto bytes = p->call("plugin:vellumly-test|blob", {{"size", 5}});
  EXPECT_EQ(bytes->value("kind", ""), "bytes");
  EXPECT_EQ(bytes->value("size", 0), 5);

  // The handler number is chosen by the caller and comes back with the event, which lets a page
  // route it to the right listener.
  auto listened = p->call("plugin:event|listen", {{"event", "workspace-changed"}, {"target", {{"kind", "Any"}}}, {"handler", 7}});
  ASSERT_TRUE(listened && listened->contains("ok"));
  p->call("plugin:vellumly-test|emit", {{"event", "workspace-changed"}, {"payload", {{"n", 1}}}});
  auto event = p->wait_for([](const auto& m) { return m.value("kind", "") == "event"; });
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["payload"], (PageClient::Json{{"n", 1}}));
  EXPECT_EQ((*event)["handler"], 7);

  // The order asks for message 1 before message 0. The messages arrive in that order, and each
  // index still names the position in the list, so the first arrival has index 1.
  p->call("plugin:vellumly-test|channel", {{"channel", "__CHANNEL__:9"}, {"messages", {"a", "b"}}, {"order", {1, 0}}});
  std::vector<PageClient::Json> channel;
  for (auto m : p->log()) {
    if (m.value("kind", "") == "channel") channel.push_back(m);
  }
  // Two messages and the end marker make three. The log is read straight after the call returns,
  // so a late message would be missing here.
  ASSERT_EQ(channel.size(), 3u) << "the channel's messages come before the call's answer";
  EXPECT_EQ(channel[0]["index"], 1);
  EXPECT_EQ(channel[2]["end"], true);
}

// The page sends arguments its workers encoded as UTF-8 in binary frames: the same JSON as a text
// frame, read by the same strict reader, so malformed UTF-8 closes the socket as malformed JSON does.
TEST_F(Door, ACallMayComeAsUtf8JsonInABinaryFrame) {
  auto p = page("p1");
  ASSERT_TRUE(p);
  auto listened = p->call("plugin:event|listen", {{"event", "workspace-changed"}, {"target", {{"kind", "Any"}}}, {"handler", 3}});
  ASSERT_TRUE(listened && listened->contains("ok"));
  // The text mixes a JSON escape with raw UTF-8 bytes, and both spellings of é must arrive as the
  // same two bytes. The literal is split because a raw string would keep the hex escapes as plain
  // characters. The id is written by hand, as the frame is built whole.
  p->send_binary(R"({"kind":"call","id":41,"cmd":"plugin:vellumly-test|emit","args":{"event":"workspace-changed","payload":{"text":"caf\u00e9 )"
                 "\xc3\xa9 \xe2\x9c\x93\"}}}");
  auto answer = p->answer(41);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->contains("ok")) << answer->dump();
  auto event = p->wait_for([](const auto& m) { return m.value("kind", "") == "event"; });
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["payload"]["text"], "caf\xc3\xa9 \xc3\xa9 \xe2\x9c\x93");
  p->send_binary(R"({"kind":"call","id":42,"cmd":"plugin:app|version","args":{}})");
  EXPECT_EQ(p->answer(42)->value("ok", ""), "1.0.9");

  // 0x80 continues a character that never began, and C0 AF spells a slash in two bytes where UTF-8
  // permits one. The last text is given its length of 11 because it begins with zero bytes.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"a lone continuation byte in a string", "{\"kind\":\"call\",\"id\":1,\"cmd\":\"plugin:app|version\",\"args\":{\"a\":\"\x80\"}}"},
      {"an over-long encoding of a slash", "{\"kind\":\"call\",\"id\":1,\"cmd\":\"plugin:app|version\",\"args\":{\"a\":\"\xc0\xaf\"}}"},
      {"bytes that are not JSON", std::string("\x00\x00\x00\x00\x00\x00\x00\x01png", 11)},
  };
  for (const auto& [name, frame] : refused) {
    // A refused frame closes its socket, so each case opens a page of its own.
    auto q = page("p-" + name);
    ASSERT_TRUE(q) << name;
    q->send_binary(frame);
    EXPECT_EQ(q->closed().value_or("?"), "a frame is not JSON") << name;
  }
}

TEST_F(Door, MessagesThatPileUpShareFramesButKeepTheirOrderAndWholeness) {
  auto p = page("p1");
  ASSERT_TRUE(p);
  // Small messages that queue up together; one larger than a batch, one with the characters a
  // join could get wrong, both in the middle of the run.
  constexpr std::size_t kCount = 2000;
  PageClient::Json messages = PageClient::Json::array();
  for (std::size_t i = 0; i < kCount; ++i) messages.push_back("m" + std::to_string(i));
  // Three times the batch limit, 12288 characters, cannot fit in a batch and has to travel in a
  // larger frame.
  messages[700] = std::string(3 * kTestBatchBytes, 'x');
  messages[701] = "[\"],\n{";
  std::vector<std::size_t> order(kCount);
  for (std::size_t i = 0; i < kCount; ++i) order[i] = i;
  const auto channel_call = p->send_call("plugin:vellumly-test|channel",
                                         {{"channel", "__CHANNEL__:4"}, {"messages", messages}, {"order", order}});
  // The second call is sent without waiting for the first, so both sets of output can be queued at
  // once and their order means something.
  const auto bytes_call = p->send_call("plugin:vellumly-test|blob", {{"size", 3}});
  ASSERT_TRUE(p->answer(channel_call));
  ASSERT_TRUE(p->answer(bytes_call));

  std::vector<std::string> kinds;
  PageClient::Json got = PageClient::Json::array();
  for (const auto& m : p->log()) {
    const std::string kind = m.value("kind", "");
    if (kind == "hello") continue;
    // Runs of one kind are folded into a single entry. An answer slipping in among the channel
    // messages would split the run and add entries.
    if (kinds.empty() || kinds.back() != kind) kinds.push_back(kind);
    if (kind == "channel" && m.contains("message")) {
      // The index must equal the number received so far, which catches a gap, a duplicate or a
      // swap at the message where it happens.
      ASSERT_EQ(m["index"], got.size());
      got.push_back(m["message"]);
    }
    if (kind == "channel" && m.contains("end")) {
      // The end marker takes the next index, 2000, one past the last message.
      EXPECT_EQ(m["index"], kCount);
    }
  }
  EXPECT_EQ(got, messages);
  EXPECT_EQ(kinds, (std::vector<std::string>{"channel", "answer", "bytes"}));

  const auto sizes = p->frame_sizes();
  // Two thousand messages have to fit in fewer than 200 frames; one frame for each would fail by
  // far.
  EXPECT_LT(sizes.size(), kCount / 10) << "messages that waited went together";
  std::size_t oversized = 0;
  // Adding the comparison counts the frames above the limit, as true adds 1.
  for (auto size : sizes) oversized += size > kTestBatchBytes;
  EXPECT_EQ(oversized, 1u) << "only the one message larger than a batch makes a larger frame";

  // Messages a command sent together join a batch as themselves, never as a nested list.
  const auto together = p->send_call("plugin:vellumly-test|channel", {{"channel", "__CHANNEL__:5"},
                                                                      {"messages", {"x", "y", "z"}},
                                                                      {"order", PageClient::Json::array()},
                                                                      {"together", true}});
  ASSERT_TRUE(p->answer(together));
  std::vector<std::pair<std::uint64_t, std::string>> five;
  for (const auto& m : p->log()) {
    ASSERT_TRUE(m.is_object()) << m.dump();
    // The log still holds the messages of channel 4, so the id picks out those of this call.
    if (m.value("kind", "") == "channel" && m.value("id", 0) == 5 && m.contains("message")) five.emplace_back(m["index"], m["message"]);
  }
  EXPECT_EQ(five, (std::vector<std::pair<std::uint64_t, std::string>>{{0, "x"}, {1, "y"}, {2, "z"}}));
}

TEST_F(Door, SlowAsyncCallsHoldUpNothingAndSyncCallsKeepTheirOrder) {
  auto p = page("p1");
  ASSERT_TRUE(p);
  std::vector<std::uint64_t> held;
  // These calls stay unanswered until the key is released, so they occupy whatever runs
  // asynchronous calls during the next hundred.
  for (int i = 0; i < 50; ++i) held.push_back(p->send_call("plugin:vellumly-test|hold", {{"key", "slow"}}));
  std::vector<std::uint64_t> sync;
  // Two different commands alternate, so the order has to hold across commands and not just among
  // calls to one.
  for (int i = 0; i < 100; ++i) sync.push_back(p->send_call(i % 2 ? "is_debug_build" : "get_opened_file"));
  for (auto id : sync) ASSERT_TRUE(p->answer(id, std::chrono::seconds(5))) << "a synchronous call waited for the slow ones";
  std::vector<std::uint64_t> order;
  for (const auto& m : p->log()) {
    // Taken before the release, so an answer from a held call would show up here as an extra id.
    if (m.value("kind", "") == "answer") order.push_back(m["id"]);
  }
  EXPECT_EQ(order, sync) << "synchronous answers come in call order, and no slow call has answered";
  p->call("plugin:vellumly-test|release", {{"key", "slow"}});
  for (auto id : held) EXPECT_TRUE(p->answer(id));
}

TEST_F(Door, AReplacedPagesSocketIsToldAndClosedAndItsCallsAreDropped) {
  auto first = page("A");
  ASSERT_TRUE(first);
  auto pending = first->send_call("plugin:vellumly-test|hold", {{"key", "a"}});
  // Frames on one socket are read in order, so this answer shows that the held call before it has
  // been received by the time page B arrives.
  ASSERT_TRUE(first->call("is_debug_build"));
  auto second = page("B");
  ASSERT_TRUE(second);
  EXPECT_TRUE(first->wait_for([](const auto& m) { return m.value("kind", "") == "replaced"; }));
  EXPECT_TRUE(first->closed());
  // The first page's call is finished only now, after the takeover, so its answer has no page left
  // to go to.
  second->call("plugin:vellumly-test|release", {{"key", "a"}});
  // Absence can only be shown by waiting. The short time keeps the test quick, as a pass uses up
  // the whole of it.
  EXPECT_FALSE(first->answer(pending, std::chrono::milliseconds(200)));
  EXPECT_EQ(second->call("plugin:app|version")->value("ok", ""), "1.0.9");
}

TEST_F(Door, ATakenPortIsAClearFailure) {
  BrowserDoor second(*core, token);
  std::string error;
  // The fixture's door already listens on this port. The text must name the address and the option
  // that changes it, since both are what a user needs to go on.
  EXPECT_FALSE(second.bind(door->port(), error));
  EXPECT_NE(error.find("127.0.0.1:" + std::to_string(door->port())), std::string::npos) << error;
  EXPECT_NE(error.find("--port"), std::string::npos) << error;
}

TEST(LivePage, ANewerPageTakesOverAndTheOlderIsTold) {
  testing::TempHome home;
  core::App app{{"vellumly"}, app::settings_from_env()};
  // No options are passed, so the test hooks stay off and the hello below says false.
  ShellCore core(app, app::commands(), generated_context(embedded_assets(), {}), app::chat_history_database());
  // The key is set before a page attaches because the hello queued at that moment includes it.
  core.set_asset_key("k");
  auto first = core.attach_page("A");
  // A wait of zero succeeds only if the message is already queued when attach_page returns.
  EXPECT_EQ(first->pop(std::chrono::milliseconds(0)).value_or(""),
            R"({"kind":"hello","page":"A","testHooks":false,"door":"browser","assetKey":"k"})");
  EXPECT_TRUE(core.page_may_call("A"));
  auto second = core.attach_page("B");
  EXPECT_EQ(first->pop(std::chrono::milliseconds(0)).value_or(""), R"({"kind":"replaced"})");
  EXPECT_TRUE(first->closed());
  EXPECT_FALSE(core.page_may_call("A"));
  EXPECT_TRUE(core.page_may_call("B"));
  EXPECT_TRUE(core.page_may_call(""));  // a client that is not a page
  // Events reach only the live page's listeners.
  std::promise<core::Outcome> listened;
  // The listener is registered in the name of page B, the live one. The outcome comes through a
  // callback, so a promise carries it back and get() waits for it.
  core.invoke("plugin:event|listen", R"({"event":"open-file","target":{"kind":"Any"},"handler":7})", "B", "main",
              [&](core::Outcome o) { listened.set_value(o); });
  auto id = listened.get_future().get().value;
  // The hello is taken off the queue first; otherwise the next pop would return it instead of the
  // event.
  second->pop(std::chrono::milliseconds(0));  // hello
  core.emit("open-file", "/home/a/x.md");
  EXPECT_EQ(second->pop(std::chrono::milliseconds(0)).value_or(""),
            R"({"kind":"event","handler":7,"event":"open-file","id":)" + id.dump() + R"(,"payload":"/home/a/x.md"})");
  // The page has no listener for this event, so nothing is queued for it.
  core.emit("workspace-changed", nullptr);
  EXPECT_FALSE(second->pop(std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace vellumly::shell
