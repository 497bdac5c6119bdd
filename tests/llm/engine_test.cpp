// The engine commands against the stand-in server, run as a real child process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/exit.hpp"
#include "app/settings.hpp"
#include "app/shared_states.hpp"
#include "llm/server.hpp"
#include "platform/process_group.hpp"
#include "support/commands.hpp"
#include "support/recording_page.hpp"
#include "support/temp_home.hpp"

namespace vellumly::llm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// This goes into FAKE_LLAMA_DEVICES. Its 7000 MiB free lies above the 3072 MiB floor, so the
// device is chosen and the ladder starts at gpu:999. Tests that leave the variable unset run on
// the processor rung.
constexpr const char* kGpuLine = "Vulkan0: Fake GPU (8192 MiB, 7000 MiB free)";
// This follows the failure phrase in the crash messages. Where a log tail comes after it, the
// tests match just the start of the text.
constexpr const char* kTail = ". It restarts automatically \u2014 try sending your message again.";

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = home_.app_data() / "engine";
    fs::create_directories(engine_);
    // A link, so a test can remove the program and put it back without touching the built binary.
    fs::create_symlink(VELLUMLY_FAKE_LLAMA, engine_ / "llama-server");
    model_ = home_.root() / "models" / "small.gguf";
    testing::write_file(model_, "GGUF fake weights");
    behaviour_ = home_.root() / "behaviour.json";
    log_ = home_.root() / "llama.jsonl";
    // The environment belongs to the whole test process, so the overwrite flag is needed to
    // replace paths left by an earlier test.
    setenv("FAKE_LLAMA_BEHAVIOUR", behaviour_.c_str(), 1);
    setenv("FAKE_LLAMA_LOG", log_.c_str(), 1);
    // An earlier test may have set a GPU; without this it would carry over and change the rung
    // that later tests start on.
    unsetenv("FAKE_LLAMA_DEVICES");
    behave(json::object());
  }

  // The app is absent if a test never asked for it. The exit step runs before the shutdown and
  // ends the servers. It may already have run in the test itself, so it has to bear a second call.
  void TearDown() override {
    if (app_) {
      app::on_exit(*app_);
      app_->shutdown();
    }
  }

  // Creates the app on first use, so a test can arrange files, variables and settings beforehand.
  // The tweak takes effect on that first call alone; once the app exists it is ignored.
  core::App& app(const std::function<void(EngineSettings&)>& tweak = nullptr) {
    if (!app_) {
      core::Settings settings = app::settings_from_env();
      EngineSettings engine = settings.get<EngineSettings>();
      // A short interval between health checks keeps the many server starts in these tests quick.
      engine.health_interval = 50ms;
      if (tweak) tweak(engine);
      settings.set(engine);
      app_ = std::make_unique<core::App>(std::vector<std::string>{"vellumly"}, std::move(settings));
      app::register_shared_states(app_->states());
    }
    return *app_;
  }

  // Stops the chat server, so the next chat starts one that reads the behaviour anew.
  void cancel_for_next_case() {
    if (app_) testing::expect_ok(*app_, "cancel_chat");
  }

  // Replaces the whole file instead of merging, so rules from an earlier call are gone. Call it
  // before the command that starts the server.
  void behave(const json& behaviour) { testing::write_file(behaviour_, behaviour.dump()); }

  // The log holds one JSON document per line, and a line that does not parse throws. A log that
  // does not exist yet gives an empty list, so this can be called before any server has started.
  std::vector<json> log_entries() const {
    std::vector<json> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  // Picks the entries written when a server starts, for chat and embeddings alike. Listing the
  // devices does not add one: the GPU test below counts two starts for two servers.
  std::vector<json> starts() const {
    std::vector<json> out;
    for (auto& e : log_entries()) {
      if (e.contains("argv")) out.push_back(e);
    }
    return out;
  }
  // The logged body is a string holding JSON, so it is parsed a second time. Chats from the page
  // ask for a stream, while the probe after a start does not, so the flag separates the two. A
  // body without the key counts as not streamed.
  std::vector<json> chat_bodies(bool streamed) const {
    std::vector<json> out;
    for (auto& e : log_entries()) {
      // Start entries have no path, so the default lets them be passed over instead of throwing.
      if (e.value("path", "") != "/v1/chat/completions") continue;
      json body = json::parse(e["body"].get<std::string>());
      if (body.value("stream", false) == streamed) out.push_back(body);
    }
    return out;
  }

  core::Json args(std::uint32_t ctx = 4096) const { return core::Json{{"modelPath", model_.string()}, {"ctxSize", ctx}}; }
  // No token limit is set here, so chats built from this show the default of 1024.
  core::Json chat_args(const std::string& text, std::uint32_t ctx = 4096) const {
    core::Json a = args(ctx);
    a["messages"] = core::Json::array({core::Json{{"role", "user"}, {"content", text}}});
    a["thinking"] = false;
    a["onToken"] = "__CHANNEL__:1";
    return a;
  }

  // A default argument cannot name a member of the object, so null stands for the fixture's
  // current page.
  core::Outcome chat(const core::Json& a, std::shared_ptr<testing::RecordingPage> page = nullptr) {
    if (!page) page = page_;
    return testing::call_command_on_page(app(), "chat_stream", a, page);
  }
  // Joins the answer pieces in the order they arrived. Page messages are strings holding JSON, and
  // those with another "k", such as the reasoning and the finish, are left out.
  std::string answer_text() const {
    std::string text;
    for (const auto& m : page_->messages()) {
      auto e = core::Json::parse(m.get<std::string>());
      if (e["k"] == "c") text += e["t"].get<std::string>();
    }
    return text;
  }

  testing::TempHome home_;
  fs::path engine_, model_, behaviour_, log_;
  // Declared after the home, so it is destroyed first and the folder still exists while the app
  // goes down.
  std::unique_ptr<core::App> app_;
  std::shared_ptr<testing::RecordingPage> page_ = std::make_shared<testing::RecordingPage>();
};

// Signal 0 delivers nothing and just checks the pid. A child that has exited but has not been
// waited for still counts as existing, so a false result here also means the app has reaped it.
bool process_exists(int pid) { return kill(pid, 0) == 0; }

TEST_F(EngineTest, AStreamedReplyReachesThePageAndASecondCallReusesTheServerWithoutAProbe) {
  // The reasoning comes ahead of the answer, which is cut into three chunks. The finish reason
  // "length" should come back in the last message.
  behave({{"replies", {{{"match", "poem"}, {"content", "Roses are red"}, {"reasoning", "hmm"}, {"chunks", 3}, {"finish", "length"}}}}});
  auto out = chat(chat_args("write a poem"));
  ASSERT_EQ(out.kind, core::Outcome::Kind::Ok) << out.value.dump();
  EXPECT_TRUE(out.value.is_null());
  EXPECT_EQ(answer_text(), "Roses are red");
  auto messages = page_->messages();
  // One reasoning piece, at least one answer piece and the finish make three.
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages.front().get<std::string>().substr(0, 9), R"({"k":"r",)");
  EXPECT_EQ(messages.back().get<std::string>(), R"({"k":"f","t":"length"})");

  // Answering "cpu" without a second start or a second probe shows that the running server was
  // reused for the same model and context size.
  EXPECT_EQ(testing::expect_ok(app(), "verify_engine", args()), "cpu");
  EXPECT_EQ(starts().size(), 1u);
  EXPECT_EQ(chat_bodies(false).size(), 1u) << "one probe, for the one start";
  // The processor server has two slots: foreground names 0, background 1.
  auto background = chat_args("again");
  background["background"] = true;
  ASSERT_EQ(chat(background).kind, core::Outcome::Kind::Ok);
  auto bodies = chat_bodies(true);
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0]["id_slot"], 0);
  EXPECT_EQ(bodies[1]["id_slot"], 1);
  EXPECT_EQ(bodies[0]["max_tokens"], 1024);
}

// A context size of 0 leads to a single slot here, and then the request must not name one.
TEST_F(EngineTest, OneSlotNamesNoSlotAndTheKeyNeverReachesTheCommandLine) {
  ASSERT_EQ(chat(chat_args("hi", 0)).kind, core::Outcome::Kind::Ok);
  auto bodies = chat_bodies(true);
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_FALSE(bodies[0].contains("id_slot"));
  auto start = starts().at(0);
  const int pid = start["pid"].get<int>();
  std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
  // The arguments in this file are separated by NUL bytes, so it is read whole by iterators and
  // not as lines or words.
  std::string text((std::istreambuf_iterator<char>(cmdline)), {});
  // The check for the key below would pass on empty text, so this first makes sure that the
  // process was still there to be read.
  ASSERT_FALSE(text.empty());
  std::string key;
  for (auto& e : log_entries()) {
    // Cuts off "Bearer ", which is 7 characters, and leaves the key itself.
    if (e.value("path", "") == "/health") key = e["auth"].get<std::string>().substr(7);
  }
  ASSERT_EQ(key.size(), 32u);
  EXPECT_EQ(text.find(key), std::string::npos);
  EXPECT_EQ(text.find("--api-key"), std::string::npos);
  // A request without the key is refused by the server: the key did reach it.
  for (auto& e : log_entries()) {
    if (e.value("path", "") == "/v1/chat/completions") {
      EXPECT_EQ(e["auth"], "Bearer " + key);
    }
  }
}

TEST_F(EngineTest, AServerInheritsNoDescriptorOfOurs) {
  // A descriptor of ours without close-on-exec, as a library might leave one.
  const fs::path marker = home_.root() / "ours.txt";
  testing::write_file(marker, "x");
  // Opened without O_CLOEXEC on purpose: a plain fork and exec would hand this descriptor on to
  // the server.
  const int fd = ::open(marker.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // The server has to start while the descriptor is still open, otherwise there would be nothing
  // to inherit.
  EXPECT_EQ(testing::expect_ok(app(), "verify_engine", args()), "cpu");
  ::close(fd);
  const int pid = starts().at(0)["pid"].get<int>();
  std::vector<std::string> targets;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code ec;
    // A descriptor may close between the listing and this read. The error code turns that into an
    // empty name instead of an exception.
    targets.push_back(fs::read_symlink(entry.path(), ec).string());
  }
  // Finding the two expected targets shows that the listing was really read; without them, the
  // absence of the marker would prove nothing.
  EXPECT_THAT(targets, ::testing::Contains("/dev/null"));
  EXPECT_THAT(targets, ::testing::Contains((engine_ / "chat-server.log").string()));
  EXPECT_THAT(targets, ::testing::Not(::testing::Contains(marker.string())));
}

// Follows one model through a whole demotion: it serves on rung 0, its server dies between two
// chats, and the next chat notices, records the death and starts on rung 1 without the user seeing
// an error.
TEST_F(EngineTest, ADeathInUseDemotesTheModelRecordsTheStrikeAndStartsOneRungLower) {
  setenv("FAKE_LLAMA_DEVICES", kGpuLine, 1);
  behave({{"rungs", {{"gpu:999", {{"dieAfterChats", 1}}}}}});
  ASSERT_EQ(chat(chat_args("one")).kind, core::Outcome::Kind::Ok);
  const int first = starts().at(0)["pid"].get<int>();
  EXPECT_EQ(testing::expect_ok(app(), "verify_engine", args()), "gpu (Fake GPU)");
  // The stand-in exits after its chat; wait for that (its pidfd turns readable), then chat again.
  platform::PidFd dying(first);
  ASSERT_TRUE(dying.valid());
  // A pidfd becomes readable when the process ends, even before it is reaped, so this needs no
  // sleep. The limit of a minute just keeps a server that never exits from hanging the test.
  pollfd watch{dying.fd(), POLLIN, 0};
  ASSERT_EQ(poll(&watch, 1, 60'000), 1);
  ::testing::internal::CaptureStderr();
  auto out = chat(chat_args("two"));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(out.kind, core::Outcome::Kind::Ok) << out.value.dump();
  EXPECT_THAT(err, HasSubstr("llm: engine died mid-use on ladder rung 0; demoting for this session (strike recorded)\n"));
  auto all = starts();
  ASSERT_EQ(all.size(), 2u);
  auto argv = all[1]["argv"].get<std::vector<std::string>>();
  // The argument after -ngl is the number of layers put on the GPU; 24 is rung 1, one below the
  // gpu:999 that died.
  EXPECT_EQ(*(std::find(argv.begin(), argv.end(), "-ngl") + 1), "24");
  auto verdict = json::parse(testing::read_file(engine_ / "accel-verdict.json"));
  // The remembered rung was the one that died, so the verdict moves down and the count is 0, as in
  // the first row of the demotion table in the rules test.
  EXPECT_EQ(verdict[model_.string()]["accel"], "gpu:24");
  EXPECT_EQ(verdict[model_.string()]["deaths"], 0);
  EXPECT_EQ(verdict[model_.string()]["device"], "Fake GPU");
}

TEST_F(EngineTest, ASlowGpuRungWithoutTimingsIsRejectedAndTheNextRungServes) {
  setenv("FAKE_LLAMA_DEVICES", kGpuLine, 1);
  // The null rate leaves the reply without timings, so the elapsed time is what remains to judge
  // by, and 9 seconds is too slow. Just the first rung is slowed; gpu:24 behaves normally and
  // serves.
  behave({{"rungs", {{"gpu:999", {{"probeDelayMs", 9000}, {"probeRate", nullptr}}}}}});
  ::testing::internal::CaptureStderr();
  auto out = testing::call_command(app(), "verify_engine", args());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.value, "gpu (Fake GPU)");
  // The text stops after the first digit because the measured time is 9000 ms plus a varying
  // remainder.
  EXPECT_THAT(err, HasSubstr("llm: GPU rung answered but prefill rate None (elapsed 9"));
  EXPECT_THAT(err, HasSubstr("ms) is below 30 tok/s; rejecting as slower than CPU\n"));
  EXPECT_THAT(err, HasSubstr("llm: rung 0 loaded but failed the inference probe; falling to next rung\n"));
  auto verdict = json::parse(testing::read_file(engine_ / "accel-verdict.json"));
  // The rung that passed is remembered, so a later start need not repeat the slow probe on
  // gpu:999.
  EXPECT_EQ(verdict[model_.string()]["accel"], "gpu:24");
}

// The probe would take 3000 ms against a deadline of 300 ms. A GPU rung can be given up for the
// next one, but below the processor there is nothing, so a slow answer there still counts as a
// working engine.
TEST_F(EngineTest, TheLastRungIsAcceptedWhenItsProbeRunsOutOfTime) {
  behave({{"rungs", {{"cpu", {{"probeDelayMs", 3000}}}}}});
  auto& a = app([](EngineSettings& s) { s.probe_deadline_cpu = 300ms; });
  EXPECT_EQ(testing::expect_ok(a, "verify_engine", args()), "cpu");
}

// The probe would run for 20 seconds, so finishing within one second after the cancel shows that
// the wait was interrupted and did not run out.
TEST_F(EngineTest, ACancelDuringTheProbeStopsTheStartPromptly) {
  behave({{"rungs", {{"cpu", {{"probeDelayMs", 20000}}}}}});
  auto& a = app();
  ::testing::internal::CaptureStderr();
  // The command blocks until the engine is up, so it runs on another thread. The app was created
  // just before, on this thread, which keeps its lazy creation out of the race.
  auto pending = std::async(std::launch::async, [&] { return testing::call_command(a, "verify_engine", args()); });
  // Waits up to 500 times 10 ms for the probe to appear in the log, so that the cancel arrives
  // during the probe and not before the server is up.
  for (int i = 0; i < 500 && chat_bodies(false).empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(chat_bodies(false).size(), 1u);
  const auto cancelled_at = std::chrono::steady_clock::now();
  EXPECT_TRUE(testing::expect_ok(a, "cancel_chat").is_null());
  auto out = pending.get();
  const auto took = std::chrono::steady_clock::now() - cancelled_at;
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.value, "The request was stopped.");
  EXPECT_LT(took, 1000ms);
  // The log reports a cancelled probe like a failed one, but the command answers that it was
  // stopped. The last rung is not accepted here as it is when the time runs out.
  EXPECT_THAT(err, HasSubstr("llm: rung 0 loaded but failed the inference probe; falling to next rung\n"));
  EXPECT_FALSE(process_exists(starts().at(0)["pid"].get<int>()));
}

// The two blocks share one app, so a failed start must not prevent the next attempt.
TEST_F(EngineTest, StartFailuresSayWhatWentWrong) {
  {  // the program is missing
    fs::remove(engine_ / "llama-server");
    EXPECT_EQ(testing::expect_error(app(), "verify_engine", args()),
              "The assistant engine could not be started: No such file or directory (os error 2)");
    // The link has to come back, or the second block would fail for the first block's reason.
    fs::create_symlink(VELLUMLY_FAKE_LLAMA, engine_ / "llama-server");
  }
  {  // the model does not load: the log's own words follow
    // The contents no longer begin with "GGUF", the mark of that format. The program itself starts
    // this time, so the failure comes with a log to quote.
    testing::write_file(model_, "not a model");
    const std::string err = testing::expect_error(app(), "verify_engine", args());
    EXPECT_THAT(err, StartsWith("llama-server did not become healthy on GPU or CPU.\n\nEngine output:\n"));
    EXPECT_THAT(err, HasSubstr("failed to load model"));
    // The log of an earlier start is kept under this name instead of being overwritten.
    EXPECT_TRUE(fs::exists(engine_ / "chat-server.prev.log"));
  }
}

// A refusal comes with an HTTP status before any answer, while the cases below fail or end after
// the stream has begun. The two kinds have different texts.
TEST_F(EngineTest, ChatFailuresAndStreamEndings) {
  behave({{"replies", {{{"match", "reject"}, {"status", 503}}}}});
  const std::string rejected = testing::call_command_on_page(app(), "chat_stream", chat_args("reject me"), page_).value;
  EXPECT_THAT(rejected, StartsWith(std::string("The local AI engine rejected the request (HTTP 503 Service Unavailable)") + kTail +
                                   "\n\nEngine output:\n"));

  struct Case {
    const char* name;
    json script;
    core::Outcome::Kind kind;
    std::string value;  // the answer text, or the start of the failure text
  };
  // One complete server-sent event: the blank line at its end is what marks it as finished.
  const std::string block = "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n";
  // The first and third rows both lose the stream without an end marker, and what differs is
  // whether the server lives: a closed connection ends the reply normally, an exited process is an
  // error. In the second row the two bytes of one character arrive 100 ms apart and must not be
  // decoded separately. The last row sends 8388618 bytes, 10 over the limit, with no event end.
  const Case cases[] = {
      {"no end marker: null, the unfinished rest dropped", json::array({{{"write", block}}, {{"write", "data: {\"cho"}}, {{"close", true}}}),
       core::Outcome::Kind::Ok, "a"},
      {"a character over two writes", json::array({{{"write", "data: {\"choices\":[{\"delta\":{\"content\":\""}},
                                                    {{"writeHex", "c3"}},
                                                    {{"sleepMs", 100}},
                                                    {{"writeHex", "a9"}},
                                                    {{"write", "\"}}]}\n\ndata: [DONE]\n\n"}}}),
       core::Outcome::Kind::Ok, "\xC3\xA9"},
      {"the server dies mid-stream", json::array({{{"write", block}}, {{"sleepMs", 50}}, {{"exit", true}}}),
       core::Outcome::Kind::Error, std::string("The local AI engine stopped while replying") + kTail},
      {"more than 8 MiB without a blank line", json::array({{{"repeat", "x"}, {"bytes", 8 * 1024 * 1024 + 10}}}),
       core::Outcome::Kind::Error, "The provider stream was malformed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The order matters: the old server is stopped first, then the behaviour is replaced, and the
    // chat below starts a server that reads it. A new page keeps earlier answers out of
    // answer_text.
    cancel_for_next_case();
    behave({{"rungs", {{"cpu", {{"script", c.script}}}}}});
    page_ = std::make_shared<testing::RecordingPage>();
    auto out = chat(chat_args("x"));
    ASSERT_EQ(out.kind, c.kind) << out.value.dump();
    if (c.kind == core::Outcome::Kind::Ok) {
      EXPECT_TRUE(out.value.is_null());
      EXPECT_EQ(answer_text(), c.value);
    } else {
      EXPECT_THAT(out.value.get<std::string>(), StartsWith(c.value));
    }
  }
}

// The reply has 200 chunks 5 ms apart, about a second in all, so it is still running when the page
// leaves after its third message.
TEST_F(EngineTest, APageThatGoesAwayStopsTheReply) {
  behave({{"replies", {{{"match", "long"}, {"content", std::string(200, 'w')}, {"chunks", 200}, {"delayMs", 5}}}}});
  page_->go_away_after(3);
  auto out = chat(chat_args("a long answer"));
  EXPECT_EQ(out.value, std::string(core::kChannelGone));
  // An exact count shows that nothing more was delivered after the page had gone.
  EXPECT_EQ(page_->count(), 3u);
}

TEST_F(EngineTest, EmbeddingsAreUnitVectorsFromOneReusedServer) {
  behave({{"rungs", {{"embed", {{"vectors", {{3, 4}, {0, 0}}}}}}}});
  auto& a = app();
  EXPECT_EQ(testing::expect_ok(a, "embed_texts", {{"modelPath", model_.string()}, {"texts", core::Json::array()}}), core::Json::array());
  // An empty list is answered without starting a server.
  EXPECT_TRUE(starts().empty());
  const core::Json texts = {{"modelPath", model_.string()}, {"texts", {"a", "b"}}};
  EXPECT_EQ(testing::expect_ok(a, "embed_texts", texts).dump(), "[[0.6,0.8],[0.0,0.0]]");
  EXPECT_EQ(testing::expect_ok(a, "embed_texts", texts).dump(), "[[0.6,0.8],[0.0,0.0]]");
  ASSERT_EQ(starts().size(), 1u);
  auto argv = starts()[0]["argv"].get<std::vector<std::string>>();
  // The port at index 5 and the thread count at index 13 vary by run and machine, so they are
  // compared with themselves; the rest must match in content and order.
  EXPECT_EQ(argv, (std::vector<std::string>{"-m", model_.string(), "--host", "127.0.0.1", "--port", argv[5], "--ctx-size", "2048",
                                            "--batch-size", "2048", "--ubatch-size", "2048", "--threads", argv[13], "--parallel",
                                            "1", "--embedding", "--pooling", "mean", "--device", "none", "-ngl", "0"}));
}

// The first three rows are successful replies with unusable contents, and the last is an HTTP
// failure, whose text also carries the body and the size of the input.
TEST_F(EngineTest, EmbeddingFailureTexts) {
  struct Case {
    const char* name;
    json rung;
    std::string expected;
  };
  const Case cases[] = {
      {"a string value", {{"vectors", {{1, "2"}}}}, "embedding response contained a non-numeric value"},
      {"no data", {{"embedBody", R"({"object":"list"})"}}, "embeddings response missing data"},
      {"an item without a vector", {{"embedBody", R"({"data":[{"index":0}]})"}}, "embedding item missing vector"},
      {"a status 500", {{"embedStatus", 500}, {"embedBody", "boom"}},
       "embedding server 500 Internal Server Error (inputs: 2, longest 2 chars): boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    behave({{"rungs", {{"embed", c.rung}}}});
    // Another model path each time, so each case starts its own server with its behaviour.
    const fs::path model = home_.root() / "models" / (std::string(c.name) + ".gguf");
    testing::write_file(model, "GGUF");
    // The second text is one character but two bytes, and the failure text says "longest 2 chars",
    // so the length is counted in bytes.
    EXPECT_EQ(testing::expect_error(app(), "embed_texts", {{"modelPath", model.string()}, {"texts", {"a", "\xC3\xA9"}}}), c.expected);
  }
  // The new model path below keeps the server still running from the last case from being reused,
  // so a start is attempted and fails. Unlike the chat command, this one does not quote the
  // system's error.
  fs::remove(engine_ / "llama-server");
  EXPECT_EQ(testing::expect_error(app(), "embed_texts", {{"modelPath", "/elsewhere.gguf"}, {"texts", {"a"}}}),
            "embedding server did not become healthy on GPU or CPU (check engine install)");
}

// A GPU is configured, but the listing would take 30 seconds against a limit of 300 ms. Giving up
// means carrying on with the processor, not failing the command.
TEST_F(EngineTest, AHungDeviceListingIsGivenUpAndNoServerOutlivesExit) {
  setenv("FAKE_LLAMA_DEVICES", kGpuLine, 1);
  behave({{"listDevicesDelayMs", 30000}});
  auto& a = app([](EngineSettings& s) { s.list_devices_limit = 300ms; });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(testing::expect_ok(a, "verify_engine", args()), "cpu");
  // Well under the 30 second delay, yet loose enough for a slow machine to start a server.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(testing::expect_ok(a, "embed_texts", {{"modelPath", model_.string()}, {"texts", {"x"}}}).size(), 1u);
  auto all = starts();
  // One server for chat and one for embeddings; both run side by side until the exit step.
  ASSERT_EQ(all.size(), 2u);
  app::on_exit(a);
  // The exit step must have waited for both processes by the time it returns, as nothing here
  // gives them more time.
  for (auto& s : all) EXPECT_FALSE(process_exists(s["pid"].get<int>())) << s.dump();
}

TEST(EngineSmoke, ARealServerAnswersWhenOneIsNamed) {
  // The engine built at setup unless another is named.
  const char* named = std::getenv("VELLUMLY_REAL_LLAMA_SERVER");
  // An empty variable counts as unset, so the engine from setup is used then too.
  const char* server = named && *named ? named : VELLUMLY_SETUP_ENGINE;
  const char* model = std::getenv("VELLUMLY_REAL_MODEL");
  // The setup engine may be an empty name, so the server is checked as well as the model before
  // anything is started.
  if (!model || !*model || !*server) {
    GTEST_SKIP() << "set VELLUMLY_REAL_MODEL to a GGUF chat model to run this test on a real model "
                    "(the engine built at setup, or VELLUMLY_REAL_LLAMA_SERVER)";
  }
  testing::TempHome home;
  // Must be set before settings_from_env below, which reads the environment when the app is built.
  setenv("VELLUMLY_LLAMA_SERVER", server, 1);
  core::App app({"vellumly"}, app::settings_from_env());
  app::register_shared_states(app.states());
  auto page = std::make_shared<testing::RecordingPage>();
  // A small context and 16 tokens keep the run short on a real model; the wording of the reply is
  // not checked, just that something arrived.
  core::Json a = {{"modelPath", model}, {"ctxSize", 2048}, {"thinking", false}, {"maxTokens", 16}, {"onToken", "__CHANNEL__:1"},
                  {"messages", {{{"role", "user"}, {"content", "Say hello."}}}}};
  auto out = testing::call_command_on_page(app, "chat_stream", a, page);
  EXPECT_EQ(out.kind, core::Outcome::Kind::Ok) << out.value.dump();
  EXPECT_GT(page->count(), 0u);
  auto vectors = testing::call_command(app, "embed_texts", {{"modelPath", model}, {"texts", {"hello"}}});
  EXPECT_EQ(vectors.kind, core::Outcome::Kind::Ok) << vectors.value.dump();
  // There is no fixture here, so the test has to stop the servers and shut the app down itself, in
  // the same order as the fixture's TearDown.
  app::on_exit(app);
  app.shutdown();
}

}  // namespace
}  // namespace vellumly::llm
