// The cloud commands as a new user meets them, against the stand-in provider (tests/standins/fake-cloud).
#include "llm/cloud.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <future>
#include <nlohmann/json.hpp>

#include "app/child.hpp"
#include "app/commands.hpp"
#include "app/settings.hpp"
#include "app/shared_states.hpp"
#include "core/app.hpp"
#include "llm/keys.hpp"
#include "llm/search.hpp"
#include "platform/keyring.hpp"
#include "support/commands.hpp"
#include "support/recording_page.hpp"
#include "support/temp_home.hpp"

namespace vellumly::llm {
namespace {

using Kind = core::Outcome::Kind;
using nlohmann::json;

// The expected sentences are written out here instead of being built by the code under test, so a
// change of wording there has to be repeated in these helpers.
std::string auth(const std::string& n) { return "API key rejected by " + n + ". Check the key in Settings."; }
std::string unreachable(const std::string& n) { return "Could not reach " + n + ". Check your connection."; }
// The detail is either the provider's name with its message or status, or a fixed phrase such as
// the one for a malformed stream.
std::string unexpected(const std::string& d) { return "The provider sent an unexpected response: " + d; }
std::string empty_reply(const std::string& n) {
  return n + " returned an empty reply. A reasoning model can spend its whole response budget on internal thinking; "
             "increase the response length or choose a non-reasoning model.";
}

// A 401, 403 or 429 is settled by the status alone. A 404 blames the model unless the body holds a
// usable message. Other statuses show the body's message, or the bare HTTP status when there is
// none.
TEST(CloudErrors, StatusAndBodyGiveOneSentence) {
  const std::string long_message(310, 'm');
  // 299 letters, a two-byte é and "zz" make 302 characters. The expected text keeps the é as
  // character 300 although it ends at byte 301, so the limit counts characters and never splits
  // one.
  const std::string accented = std::string(299, 'a') + "\xC3\xA9" + "zz";
  // The message is looked for in error.message, in error itself when that is a string, and in a
  // top-level message. A number is passed over, as in the case giving "top", but an empty string
  // is accepted and gives "P: ".
  const std::vector<std::tuple<int, std::string, std::string>> cases = {
      {401, R"({"error":{"message":"nope"}})", auth("P")},
      {403, "", auth("P")},
      {429, R"({"message":"slow down"})", "Rate limited by P. Try again shortly."},
      {404, "", "Model \"m\" was not found at P. Check the model name in Settings."},
      {404, "<html>", "Model \"m\" was not found at P. Check the model name in Settings."},
      {404, R"({"error":{"code":5}})", "Model \"m\" was not found at P. Check the model name in Settings."},
      {404, R"({"error":{"message":"no such model"}})", unexpected("P: no such model")},
      {500, "<html><body>oops</body></html>", unexpected("P returned HTTP 500")},
      {302, "", unexpected("P returned HTTP 302")},
      {400, R"({"error":"plain"})", unexpected("P: plain")},
      {400, R"({"error":{"message":3},"message":"top"})", unexpected("P: top")},
      {400, R"({"error":{"message":""}})", unexpected("P: ")},
      {400, R"(["error"])", unexpected("P returned HTTP 400")},
      {400, R"("error")", unexpected("P returned HTTP 400")},
      {400, json{{"message", long_message}}.dump(), unexpected("P: " + std::string(300, 'm'))},
      {400, json{{"message", accented}}.dump(), unexpected("P: " + std::string(299, 'a') + "\xC3\xA9")},
  };
  for (const auto& [status, body, sentence] : cases)
    EXPECT_EQ(cloud_error_text(cloud_error_from_status(static_cast<std::uint16_t>(status), "P", "m", body)), sentence)
        << status << " " << body;
}

TEST(AnthropicConversion, JoinsSystemTextMergesTurnsAndDropsEmptyClosingAssistant) {
  // The system texts leave the list and are joined by a line feed. The assistant turn before the
  // first user turn is dropped, q1 and q2 become one turn with a blank line between them, and the
  // closing assistant turn holds only white space.
  const std::vector<ChatMsg> in = {{"system", "A"}, {"system", "B"}, {"assistant", "hi"},
                                   {"user", "q1"},  {"user", "q2"},  {"assistant", " \n "}};
  auto out = to_anthropic_messages(in);
  EXPECT_EQ(out.system, "A\nB");
  EXPECT_EQ(out.messages, (std::vector<ChatMsg>{{"user", "q1\n\nq2"}}));
  // An empty system text must not take part in the join, or the result would begin with a line
  // feed. A role such as "tool" passes through unchanged.
  auto empty_first = to_anthropic_messages({{"system", ""}, {"system", "B"}, {"tool", "t"}});
  EXPECT_EQ(empty_first.system, "B");
  EXPECT_EQ(empty_first.messages, (std::vector<ChatMsg>{{"tool", "t"}}));
  CloudProvider p{"anthropic", ProviderKind::Anthropic, "Anthropic", "", "claude", true, false};
  // With no system text left, the body has no "system" key at all. The token limit is written as
  // given, even 0.
  EXPECT_EQ(anthropic_chat_body(p, to_anthropic_messages({{"system", ""}, {"user", "x"}}), 0),
            R"({"max_tokens":0,"messages":[{"content":"x","role":"user"}],"model":"claude","stream":true})");
}

// Queries are held to 50 words and to 400 characters. The 50 words kept here are only 189
// characters long, so that case tests the word limit alone.
TEST(SearchText, QueriesAreNormalisedAndSnippetsCleaned) {
  std::string sixty, fifty;
  for (int i = 0; i < 60; ++i) sixty += "w" + std::to_string(i) + " ";
  for (int i = 0; i < 50; ++i) fifty += (i ? " w" : "w") + std::to_string(i);
  // 400 characters of two bytes each come back whole, which shows that the length limit counts
  // characters and not the 800 bytes.
  std::string multibyte;
  for (int i = 0; i < 400; ++i) multibyte += "\xC3\xA9";
  const std::vector<std::pair<std::string, std::string>> queries = {
      {"  one   two\nthree\tfour  ", "one two three four"},
      {sixty, fifty},
      {std::string(500, 'x'), std::string(400, 'x')},
      {multibyte, multibyte},
      {"a\u3000b\u00a0c", "a b c"},
  };
  for (const auto& [in, out] : queries) EXPECT_EQ(normalize_search_query(in), out) << in;
  // A blank becomes a plus sign, and é is escaped as its two UTF-8 bytes.
  EXPECT_EQ(form_encode("one two&é"), "one+two%26%C3%A9");

  // Tags go before entities are decoded, so a ">" written as an entity survives while a bare one
  // is removed. "&amp;" is decoded before "&lt;", which turns "&amp;lt;" into "<". An unclosed "<"
  // takes the rest of the text with it, and CR and LF each become a blank.
  const std::vector<std::pair<std::string, std::string>> snippets = {
      {"<b>Cats</b> &amp; dogs", "Cats & dogs"},
      {"a\r\nb", "a  b"},
      {"&amp;lt;", "<"},
      {"a&nbsp;b", "a&nbsp;b"},
      {"x > y", "x  y"},
      {"keep < dropped", "keep"},
      {"&quot;q&quot; &#39;s&#x27; &gt;", "\"q\" 's' >"},
      {"  <p>\n padded \n</p> ", "padded"},
  };
  for (const auto& [in, out] : snippets) EXPECT_EQ(clean_snippet_html(in), out) << in;
}

// ---- Through the stand-in ---------------------------------------------------------------------

constexpr auto kTestIdle = std::chrono::milliseconds(1500);
// Has to stay well above kTestIdle: the slow faults work only because a 5000 ms pause outlasts the
// 1500 ms idle limit.
constexpr const char* kSlowMs = "5000";

class CloudCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keys stay in memory, so a test neither reads nor changes the credentials of the account it
    // runs under.
    platform::set_credential_store(platform::make_memory_credential_store());
    forget_vault_password_for_tests();
    cloud_limits().idle = kTestIdle;
    // Port 0 lets the system pick a free port, so runs side by side do not collide. The server
    // names the port in its first output line, which is also the sign that it can be used.
    fake_ = std::make_unique<testing::Child>(
        std::vector<std::string>{VELLUMLY_FAKE_CLOUD, "--port", "0", "--log", log_.string(), "--slow-ms", kSlowMs});
    auto line = fake_->line();
    ASSERT_TRUE(line && line->rfind("listening ", 0) == 0);
    // "listening " is ten characters long, so the port number starts at index 10.
    base_ = "http://127.0.0.1:" + line->substr(10);
    for (const char* name : {"VELLUMLY_OPENAI_URL", "VELLUMLY_ANTHROPIC_URL", "VELLUMLY_GEMINI_URL", "VELLUMLY_OPENROUTER_URL"})
      setenv(name, (base_ + "/v1").c_str(), 1);
    setenv("VELLUMLY_SEARCH_URL", base_.c_str(), 1);
    // The addresses are taken from the environment at this point, so the variables above have to
    // be set first.
    app_ = std::make_unique<core::App>(std::vector<std::string>{"vellumly"}, app::settings_from_env());
    app::register_shared_states(app_->states());
  }
  // Environment, limits and credential store belong to the process and not to the fixture. Left in
  // place, they would point later tests at a server that has stopped.
  void TearDown() override {
    for (const char* name : {"VELLUMLY_OPENAI_URL", "VELLUMLY_ANTHROPIC_URL", "VELLUMLY_GEMINI_URL",
                             "VELLUMLY_OPENROUTER_URL", "VELLUMLY_SEARCH_URL"})
      unsetenv(name);
    cloud_limits() = CloudLimits{};
    platform::set_credential_store(nullptr);
  }

  // The key is stored first because enabling a provider that has no key is refused. Calling this
  // again for the same provider replaces its model, which is how a test moves from one fault to
  // the next.
  void set_up(const std::string& id, const std::string& model, const std::string& key = "sk-test") {
    testing::expect_ok(*app_, "cloud_set_key", {{"id", id}, {"key", key}});
    json args = {{"id", id}, {"model", model}, {"enabled", true}, {"supportsThinking", false}};
    // Only the custom provider takes its address from here. The closing slash is deliberate input
    // for the test that checks the request path.
    if (id == "custom") args["baseUrl"] = base_ + "/v1/";
    testing::expect_ok(*app_, "cloud_configure", args);
  }

  struct Streamed {
    core::Outcome outcome;
    std::vector<std::pair<std::string, std::string>> events;  // kind, text
  };
  // Runs one streamed chat to its end and returns the outcome with all events the page received. A
  // page_gone_after of 0 makes the page refuse the first message; -1 leaves it open.
  Streamed chat(const std::string& provider, json messages, long page_gone_after = -1) {
    auto page = std::make_shared<testing::RecordingPage>();
    if (page_gone_after >= 0) page->go_away_after(page_gone_after);
    json args = {{"providerId", provider}, {"messages", messages}, {"thinking", false}, {"onToken", "__CHANNEL__:7"}};
    std::promise<core::Outcome> answer;
    // The arguments go through text because the dispatcher takes the program's own JSON type and
    // the tests build theirs with nlohmann.
    app::commands().dispatch(*app_, "chat_stream_cloud", vellumly::json::parse(args.dump()), page,
                             [&](core::Outcome o) { answer.set_value(std::move(o)); });
    // Waits for the command's answer before the messages are read. The callback refers to the
    // local promise, so it must have run before this function returns, and a command that never
    // answers would hang the test here.
    Streamed s{answer.get_future().get(), {}};
    for (const auto& m : page->messages()) {
      auto e = core::Json::parse(m.get<std::string>());
      s.events.emplace_back(e["k"].get<std::string>(), e["t"].get<std::string>());
    }
    return s;
  }
  // The log has one JSON object per line and is read afresh on each call, so back() is the latest
  // request and front() the first since the log was last removed.
  std::vector<json> requests() {
    std::vector<json> out;
    std::istringstream in(testing::read_file(log_));
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  // Unlike expect_ok, this hands back refusals too, for tests that compare the sentence.
  core::Outcome call(const std::string& name, const json& args) { return testing::call_command(*app_, name, args); }

  // The log path is built from this member, so it has to be declared before it. Being first, it is
  // also destroyed last, after the App and the server that use the folder.
  testing::TempHome home_;
  std::filesystem::path log_ = home_.root() / "cloud.log";
  std::unique_ptr<testing::Child> fake_;
  std::string base_;
  std::unique_ptr<core::App> app_;
};

TEST_F(CloudCommands, ChatStreamsInBothDialectsAndEveryFaultGivesItsSentence) {
  struct Case {
    std::string fault;
    std::string anthropic;  // the outcome: "" for success, else the sentence
    std::string openai;
  };
  const std::string A = "Anthropic", O = "OpenAI";
  // The two dialects part on "+errorevent": Anthropic's error event becomes a sentence, while the
  // OpenAI stream still ends well with its text. A stream without an end marker counts as
  // complete, but one that is cut off or stalls counts as unreachable. An HTML page sent with
  // status 200 yields no events and so reads as an empty reply.
  const std::vector<Case> cases = {
      {"", "", ""},
      {"+401", auth(A), auth(O)},
      {"+403", auth(A), auth(O)},
      {"+404", "Model \"m+404\" was not found at Anthropic. Check the model name in Settings.",
       "Model \"m+404\" was not found at OpenAI. Check the model name in Settings."},
      {"+404msg", unexpected("Anthropic: The model does not exist here."), unexpected("OpenAI: The model does not exist here.")},
      {"+429", "Rate limited by Anthropic. Try again shortly.", "Rate limited by OpenAI. Try again shortly."},
      {"+500html", unexpected("Anthropic returned HTTP 500"), unexpected("OpenAI returned HTTP 500")},
      {"+302", unexpected("Anthropic returned HTTP 302"), unexpected("OpenAI returned HTTP 302")},
      {"+slow", unreachable(A), unreachable(O)},
      {"+cut", unreachable(A), unreachable(O)},
      {"+splitutf8", "", ""},
      {"+noend", "", ""},
      {"+reasoning", empty_reply(A), empty_reply(O)},
      {"+errorevent", unexpected("Anthropic: Overloaded"), ""},
      {"+big", unexpected("The provider stream was malformed."), unexpected("The provider stream was malformed.")},
      {"+html200", empty_reply(A), empty_reply(O)},
  };
  for (const std::string id : {"anthropic", "openai"}) {
    for (const auto& c : cases) {
      set_up(id, "m" + c.fault);
      // Clears the log of earlier rounds, so the count below covers this chat alone.
      std::filesystem::remove(log_);
      auto s = chat(id, json::array({{{"role", "user"}, {"content", "hello"}}}));
      const std::string& expected = id == "anthropic" ? c.anthropic : c.openai;
      SCOPED_TRACE(id + " " + c.fault);
      if (expected.empty()) {
        EXPECT_EQ(s.outcome.kind, Kind::Ok) << s.outcome.value.dump();
        ASSERT_FALSE(s.events.empty());
        std::string text;
        // Only content pieces are joined; reasoning and finish events would otherwise spoil the
        // comparison.
        for (const auto& [k, t] : s.events)
          if (k == "c") text += t;
        // The expected text holds a two-byte and a three-byte character, so a character broken
        // between network pieces would show here.
        EXPECT_EQ(text, c.fault == "+splitutf8" ? "h\xC3\xA9llo \xE2\x82\xAC" : "OK.");
      } else {
        EXPECT_EQ(s.outcome.kind, Kind::Error);
        EXPECT_EQ(s.outcome.value, expected);
        // An error sentence is shown to the user and must not carry the key.
        EXPECT_EQ(s.outcome.value.dump().find("sk-test"), std::string::npos);
      }
      // The key went in its dialect's header, and a redirect was never followed.
      auto sent = requests();
      // One request per chat also means that no fault, not even a 429 or a 500, leads to a retry.
      ASSERT_EQ(sent.size(), 1u);
      if (id == "anthropic") {
        EXPECT_EQ(sent[0]["headers"]["x-api-key"], "sk-test");
        EXPECT_EQ(sent[0]["headers"]["anthropic-version"], "2023-06-01");
        EXPECT_EQ(sent[0]["path"], "/v1/messages");
      } else {
        EXPECT_EQ(sent[0]["headers"]["authorization"], "Bearer sk-test");
        EXPECT_EQ(sent[0]["path"], "/v1/chat/completions");
      }
    }
  }
}

TEST_F(CloudCommands, ChatRequestsCarryTheConvertedConversationAndTheRightOptions) {
  set_up("anthropic", "claude");
  // The list mixes the pair form and the object form, so both pass through the whole command and
  // not just through the parser.
  auto s = chat("anthropic", json::array({json::array({"system", "A"}), json::array({"system", "B"}),
                                          {{"role", "assistant"}, {"content", "hi"}}, {{"role", "user"}, {"content", "q1"}},
                                          {{"role", "user"}, {"content", "q2"}}, {{"role", "assistant"}, {"content", "  "}}}));
  EXPECT_EQ(s.outcome.kind, Kind::Ok);
  EXPECT_EQ(s.events, (std::vector<std::pair<std::string, std::string>>{{"c", "OK."}, {"f", "stop"}}));
  // The log keeps the body as text, so this compares the exact bytes sent, with keys in
  // alphabetical order.
  EXPECT_EQ(requests().back()["body"],
            R"({"max_tokens":4096,"messages":[{"content":"q1\n\nq2","role":"user"}],"model":"claude","stream":true,"system":"A\nB"})");

  set_up("custom", "local");
  testing::expect_ok(*app_, "cloud_configure",
                     {{"id", "custom"}, {"model", "local"}, {"enabled", true}, {"supportsThinking", true}});
  auto args = json::array({{{"role", "system"}, {"content", "s"}}, {{"role", "tool"}, {"content", "t"}}, {{"role", "user"}, {"content", "u"}}});
  EXPECT_EQ(chat("custom", args).outcome.kind, Kind::Ok);
  EXPECT_EQ(requests().back()["path"], "/v1/chat/completions");  // the trailing "/" is not doubled
  // Because the provider supports thinking and the chat asks for none, the body says so
  // explicitly. In this dialect system and tool messages stay in the list as they are.
  EXPECT_EQ(requests().back()["body"],
            R"({"chat_template_kwargs":{"enable_thinking":false},"max_tokens":4096,"messages":[{"content":"s","role":"system"},{"content":"t","role":"tool"},{"content":"u","role":"user"}],"model":"local","stream":true})");

  // Before any request: not set up, nothing to send, no key.
  EXPECT_EQ(chat("gemini", args).outcome.value, "Cloud provider not set up.");
  // System text is moved out of the turns, so a conversation of nothing else has no message left
  // to send.
  EXPECT_EQ(chat("anthropic", json::array({{{"role", "system"}, {"content", "s"}}})).outcome.value, "Nothing to send.");
  // The provider stays configured without its key, so the lack is found only when a chat starts.
  testing::expect_ok(*app_, "cloud_delete_key", {{"id", "anthropic"}});
  EXPECT_EQ(chat("anthropic", args).outcome.value, "No API key found for this provider. Add one in Settings.");
}

TEST_F(CloudCommands, AClosedChannelOrALongAnswerEndsTheStreamRightly) {
  for (const std::string id : {"anthropic", "openai"}) {
    set_up(id, "m");
    // The page is gone before the first event, so even the earliest failed send has to end the
    // stream with an error.
    auto gone = chat(id, json::array({{{"role", "user"}, {"content", "hello"}}}), 0);
    EXPECT_EQ(gone.outcome.value, unexpected(std::string(core::kChannelGone))) << id;
    set_up(id, "m+long");
    auto lots = chat(id, json::array({{{"role", "user"}, {"content", "hello"}}}));
    EXPECT_EQ(lots.outcome.kind, Kind::Ok) << id << lots.outcome.value.dump();
    // A long answer must arrive complete: a limit meant for unterminated text must not stop a
    // stream of many finished blocks.
    EXPECT_EQ(lots.events.size(), 10001u) << id;
  }
}

TEST_F(CloudCommands, ImageDescriptionsInBothDialects) {
  struct Case {
    std::string id, model, expected;
    Kind kind;
  };
  // Unlike the streamed chat, an HTML page with status 200 is an error here, because a single JSON
  // body is expected.
  const std::vector<Case> cases = {
      {"anthropic", "m", "OK.", Kind::Ok},
      {"openai", "m", "OK.", Kind::Ok},
      {"anthropic", "m+404", "Model \"m+404\" was not found at Anthropic. Check the model name in Settings.", Kind::Error},
      {"openai", "m+html200", unexpected("OpenAI: could not read response body"), Kind::Error},
      {"anthropic", "m+html200", unexpected("Anthropic: could not read response body"), Kind::Error},
      {"openai", "m+302", unexpected("OpenAI returned HTTP 302"), Kind::Error},
      {"openai", "m+slow", "OK.", Kind::Ok},  // slowness only hits streams after the first event
  };
  for (const auto& c : cases) {
    set_up(c.id, c.model);
    auto o = call("describe_image_cloud",
                  {{"providerId", c.id}, {"imageBase64", "AAAA"}, {"mediaType", "image/webp"}, {"prompt", ""}});
    EXPECT_EQ(o.kind, c.kind) << c.id << c.model;
    EXPECT_EQ(o.value, c.expected) << c.id << c.model;
  }
  // The loop left this provider on a model that triggers a fault, so it needs a plain one again.
  set_up("anthropic", "m");
  call("describe_image_cloud", {{"providerId", "anthropic"}, {"imageBase64", "AAAA"}, {"mediaType", "image/webp"}, {"prompt", "Say"}});
  // Anthropic takes the image as base64 data with the media type in a field of its own.
  EXPECT_EQ(requests().back()["body"],
            R"({"max_tokens":512,"messages":[{"content":[{"text":"Say","type":"text"},{"source":{"data":"AAAA","media_type":"image/webp","type":"base64"},"type":"image"}],"role":"user"}],"model":"m"})");
  set_up("openai", "m");
  call("describe_image_cloud", {{"providerId", "openai"}, {"imageBase64", "AAAA"}, {"mediaType", "image/webp"}, {"prompt", ""}});
  // The OpenAI dialect packs media type and data into one data URL. An empty prompt still sends
  // its text part.
  EXPECT_EQ(requests().back()["body"],
            R"({"max_tokens":512,"messages":[{"content":[{"text":"","type":"text"},{"image_url":{"url":"data:image/webp;base64,AAAA"},"type":"image_url"}],"role":"user"}],"model":"m"})");

  // Answer texts are looked for in one place only.
  const std::vector<std::tuple<ProviderKind, std::string, std::optional<std::string>>> answers = {
      {ProviderKind::Anthropic, R"({"content":[{"type":"image"},{"type":"text","text":"later"}]})", std::nullopt},
      {ProviderKind::Anthropic, R"({"content":[{"text":"  words \n"}]})", "  words \n"},
      {ProviderKind::OpenAiCompat, R"({"choices":[{"message":{"content":[{"text":"x"}]}}]})", std::nullopt},
      {ProviderKind::OpenAiCompat, R"({"choices":[]})", std::nullopt},
      {ProviderKind::OpenAiCompat, R"({"choices":[{"message":{"content":"a"}},{"message":{"content":"b"}}]})", "a"},
  };
  // Anthropic's answer is read from the first content item only, so text behind an image is not
  // found, and its blanks are kept. The OpenAI answer is the first choice's content, and only if
  // that is a string.
  for (const auto& [kind, body, text] : answers) EXPECT_EQ(image_answer_text(kind, vellumly::json::parse(body)), text) << body;
}

TEST_F(CloudCommands, ConnectionTestReportsTheProvidersAnswer) {
  struct Case {
    std::string id;
    json args;
    std::string result;  // the JSON result, or the rejection sentence
  };
  // A provider that says no is still a successful command whose result has ok set to false; bad
  // input is rejected as an error before anything is tested. Keys are trimmed, so " sk " works and
  // a blank one counts as none. The bracketed address is the IPv6 spelling of an IPv4 link-local
  // address and is refused like the plain one.
  const std::vector<Case> cases = {
      {"openai", {{"key", " sk "}}, R"({"ok":true,"error":null,"models":["model-a","model-b"]})"},
      {"openai", {{"key", "bad-key"}}, R"({"ok":false,"error":"API key rejected by OpenAI. Check the key in Settings.","models":[]})"},
      {"openai", {{"key", "sk+404"}}, R"({"ok":false,"error":"OpenAI returned HTTP 404.","models":[]})"},
      {"openai", {{"key", "sk+429"}}, R"({"ok":false,"error":"OpenAI returned HTTP 429.","models":[]})"},
      {"anthropic", {{"key", "sk+500html"}}, R"({"ok":false,"error":"Anthropic returned HTTP 500.","models":[]})"},
      {"openai", {{"key", "sk+html200"}}, R"({"ok":true,"error":null,"models":[]})"},
      {"openai", {{"key", "sk+302"}}, R"({"ok":false,"error":"OpenAI returned HTTP 302.","models":[]})"},
      // OpenRouter's list answers anyone: only the probe can vouch for the key.
      {"openrouter", {{"key", "bad+publicmodels"}}, R"({"ok":false,"error":"API key rejected by OpenRouter. Check the key in Settings.","models":["model-a","model-b"]})"},
      {"openrouter", {{"key", "sk"}}, R"({"ok":true,"error":null,"models":["model-a","model-b"]})"},
      {"nope", {{"key", "sk"}}, "Unknown provider: nope"},
      {"custom", {{"key", "sk"}}, "Enter a base URL first."},
      {"custom", {{"key", "sk"}, {"baseUrl", "ftp://x"}}, "Base URL must start with http:// or https://"},
      {"custom", {{"key", "sk"}, {"baseUrl", "http://[::ffff:169.254.1.1]/"}}, "That address is not allowed."},
      {"gemini", {{"key", "  "}}, "No API key to test."},
  };
  for (const auto& c : cases) {
    json args = c.args;
    args["id"] = c.id;
    auto o = call("cloud_test", args);
    // A result is compared as JSON text and a rejection as the bare sentence, so one expected
    // string serves both kinds.
    const std::string got = o.kind == Kind::Ok ? o.value.dump() : o.value.get<std::string>();
    EXPECT_EQ(got, c.result) << c.id << " " << c.args.dump();
  }
  // Models with a 404 and a probe refused with 400 and JSON.
  set_up("custom", "m");
  // The blanks and the closing slash around the address have to be removed before paths are added
  // to it.
  auto o = call("cloud_test", {{"id", "custom"}, {"key", "sk+404"}, {"baseUrl", " " + base_ + "/v1/ "}});
  EXPECT_EQ(o.value.dump(), R"({"ok":false,"error":"Custom (OpenAI-Compatible) returned HTTP 404.","models":[]})");
  // The last request is a chat, so a 404 from the model list is followed by a probe. It uses the
  // stored model and asks for a single token to keep the cost small.
  EXPECT_EQ(requests().back()["path"], "/v1/chat/completions");
  EXPECT_EQ(requests().back()["body"], R"({"max_tokens":1,"messages":[{"content":"hi","role":"user"}],"model":"m"})");
  // The stored key never goes to another address than the stored one.
  std::filesystem::remove(log_);
  // The address differs from the stored one and no key is given, so the command answers as if
  // there were no key.
  o = call("cloud_test", {{"id", "custom"}, {"baseUrl", "http://127.0.0.9:1/v1"}});
  EXPECT_EQ(o.value, "No API key to test.");
  o = call("cloud_test", {{"id", "custom"}});
  EXPECT_EQ(o.value.dump(), R"({"ok":true,"error":null,"models":["model-a","model-b"]})");
  // The refused call before sent nothing, so the first line of the cleared log belongs to the call
  // that used the stored address and key.
  EXPECT_EQ(requests().front()["headers"]["authorization"], "Bearer sk-test");
  // Nothing listening.
  o = call("cloud_test", {{"id", "custom"}, {"key", "sk"}, {"baseUrl", "http://127.0.0.1:1/v1"}});
  EXPECT_EQ(o.value.dump(), R"({"ok":false,"error":")" + unreachable("Custom (OpenAI-Compatible)") + R"(","models":[]})");
}

TEST_F(CloudCommands, WebSearchAndKeyTest) {
  // No key is stored yet, so the empty list shows that a blank query is answered before the key is
  // looked up.
  EXPECT_EQ(call("web_search", {{"query", " \n "}}).value, json::array());
  // The missing key is reported as a fixed code instead of a sentence.
  EXPECT_EQ(call("web_search", {{"query", "cats"}}).value, "no-search-key");
  EXPECT_EQ(call("brave_has_key", json::object()).value, false);
  EXPECT_EQ(call("brave_key_test", {{"key", "bad"}}).value, "Brave Search rejected your API key. Check it in Settings.");
  // Testing a key must not store it.
  EXPECT_EQ(call("brave_has_key", json::object()).value, false);
  EXPECT_EQ(call("brave_key_test", {{"key", " good "}}).kind, Kind::Ok);
  // The key is tested with a real search that asks for one result.
  EXPECT_EQ(requests().back()["query"], "count=1&q=test");
  EXPECT_EQ(requests().back()["headers"]["x-subscription-token"], "good");
  // The search key is stored by the same command as the provider keys, under an id of its own.
  testing::expect_ok(*app_, "cloud_set_key", {{"id", "brave-search"}, {"key", "brave-key"}});
  EXPECT_EQ(call("brave_has_key", json::object()).value, true);

  auto hits = call("web_search", {{"query", "  big \n\t cats  "}});
  ASSERT_EQ(hits.kind, Kind::Ok);
  EXPECT_EQ(hits.value.size(), 6u);
  // Title and snippet have been through the HTML cleaning, which is why tags are gone and entities
  // are decoded.
  EXPECT_EQ(hits.value[0].dump(), R"({"title":"Cats & dogs","url":"https://example.com/cats","snippet":"a  b <3"})");
  // The upper-case address is returned as written, and a result without title or snippet text is
  // kept with empty strings.
  EXPECT_EQ(hits.value[1].dump(), R"({"title":"","url":"HTTP://EXAMPLE.ORG/","snippet":""})");
  EXPECT_EQ(hits.value[5]["url"], "https://example.com/3");
  EXPECT_EQ(requests().back()["headers"]["accept"], "application/json");

  // Only 401, 403 and 429 have sentences of their own. A server error, a redirect, an unreadable
  // body and a timeout all read as unreachable.
  const std::vector<std::pair<std::string, std::string>> faults = {
      {"cats +401", "Brave Search rejected your API key. Check it in Settings."},
      {"cats +403", "Brave Search rejected your API key. Check it in Settings."},
      {"cats +429", "Brave Search rate limit reached. Try again shortly."},
      {"cats +500html", "Could not reach Brave Search."},
      {"cats +302", "Could not reach Brave Search."},
      {"cats +html200", "Could not reach Brave Search."},
      {"cats +slow", "Could not reach Brave Search."},
  };
  for (const auto& [q, sentence] : faults) EXPECT_EQ(call("web_search", {{"query", q}}).value, sentence) << q;
}

TEST_F(CloudCommands, SettingsAreListedConfiguredAndRefusedWithoutAnyWrite) {
  auto rows = call("cloud_list", json::object()).value;
  // The four presets come first and the custom provider last, and the indexes used below rely on
  // that order.
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].dump(), R"({"id":"openai","label":"OpenAI","kind":"open-ai-compat","baseUrl":")" + base_ +
                                R"(/v1","model":"","enabled":false,"hasKey":false,"supportsThinking":false})");
  EXPECT_EQ(rows[4]["label"], "Custom (OpenAI-Compatible)");
  EXPECT_EQ(rows[4]["baseUrl"], "");

  const auto file = home_.app_data() / "cloud-providers.json";
  // Ids are matched with their case, so "OpenAI" is unknown. Addresses are checked even for a
  // provider that stays disabled.
  const std::vector<std::pair<json, std::string>> refusals = {
      {{{"id", "OpenAI"}, {"model", "m"}, {"enabled", false}, {"supportsThinking", false}}, "Unknown provider: OpenAI"},
      {{{"id", "openai"}, {"model", "m"}, {"enabled", true}, {"supportsThinking", false}}, "Add an API key and model name first."},
      {{{"id", "custom"}, {"model", "m"}, {"baseUrl", "localhost:8080"}, {"enabled", false}, {"supportsThinking", false}}, "Base URL must start with http:// or https://"},
      {{{"id", "custom"}, {"model", "m"}, {"baseUrl", "http://169.254.10.20"}, {"enabled", false}, {"supportsThinking", false}}, "That address is not allowed."},
  };
  for (const auto& [args, sentence] : refusals) {
    EXPECT_EQ(call("cloud_configure", args).value, sentence);
    // Checked after each refusal, so a write made before the validation would be noticed.
    EXPECT_FALSE(std::filesystem::exists(file));
  }
  testing::expect_ok(*app_, "cloud_set_key", {{"id", "openai"}, {"key", "k"}});
  // With the key now stored, the blank model name alone is enough for the refusal.
  EXPECT_EQ(call("cloud_configure", {{"id", "openai"}, {"model", "  "}, {"enabled", true}, {"supportsThinking", false}}).value,
            "Add an API key and model name first.");
  // For a preset the given address and thinking flag have no effect: the bad URL is not refused,
  // and the flag reads back as false. The model name keeps its blanks.
  testing::expect_ok(*app_, "cloud_configure",
                     {{"id", "openai"}, {"model", " gpt "}, {"baseUrl", "ftp://x"}, {"enabled", true}, {"supportsThinking", true}});
  // A disabled provider may have an empty model. The scheme is accepted in upper case and stored
  // as typed.
  testing::expect_ok(*app_, "cloud_configure",
                     {{"id", "custom"}, {"model", ""}, {"baseUrl", "HTTP://127.0.0.1:9/v1"}, {"enabled", false}, {"supportsThinking", true}});
  const std::string written = testing::read_file(file);
  // A search limited to position 0 tests how the file begins, which fixes the indentation and the
  // order of keys.
  EXPECT_EQ(written.rfind("{\n  \"providers\": [\n    {\n      \"id\": \"openai\",\n      \"kind\": \"open-ai-compat\",\n      \"label\": \"OpenAI\",\n      \"baseUrl\": ", 0), 0u) << written;
  EXPECT_NE(written.back(), '\n');
  rows = call("cloud_list", json::object()).value;
  EXPECT_EQ(rows[0]["model"], " gpt ");
  EXPECT_EQ(rows[0]["supportsThinking"], false);
  EXPECT_EQ(rows[0]["hasKey"], true);
  EXPECT_EQ(rows[4]["baseUrl"], "HTTP://127.0.0.1:9/v1");
  EXPECT_EQ(rows[4]["supportsThinking"], true);

  // An unparsable file is set aside and the presets stand.
  testing::write_file(file, "\xEF\xBB\xBF{}");
  // The byte order mark makes the file unparsable. Listing alone is enough to move it aside under
  // the ".corrupt" name, so its content is kept and the next write starts from the presets.
  rows = call("cloud_list", json::object()).value;
  EXPECT_EQ(rows[0]["model"], "");
  EXPECT_TRUE(std::filesystem::exists(home_.app_data() / "cloud-providers.json.corrupt"));
  EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
}  // namespace vellumly::llm

namespace vellumly::llm {
namespace {

TEST(CloudTls, AnExtraAuthorityIsTrustedBesideTheSystemsAndOnlyWhenGiven) {
  testing::TempHome home;
  platform::set_credential_store(platform::make_memory_credential_store());
  forget_vault_password_for_tests();
  const auto cert = home.root() / "cert.pem", key = home.root() / "key.pem";
  // Makes a self-signed certificate for the test server. The client connects by IP address, so the
  // address has to be in subjectAltName for the host check to pass. The test needs the openssl
  // program on the machine.
  const std::string make = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1"
                           " -addext subjectAltName=IP:127.0.0.1 -keyout " + key.string() + " -out " + cert.string() +
                           " 2>/dev/null";
  ASSERT_EQ(std::system(make.c_str()), 0);
  testing::Child fake({VELLUMLY_FAKE_CLOUD, "--port", "0", "--log", (home.root() / "log").string(), "--tls", cert.string(),
                       key.string()});
  auto line = fake.line();
  ASSERT_TRUE(line && line->rfind("listening ", 0) == 0);
  setenv("VELLUMLY_OPENAI_URL", ("https://127.0.0.1:" + line->substr(10) + "/v1").c_str(), 1);
  // The untrusted round has to come first, because the variable set in the second one stays set.
  // Each round builds a new App, since the settings are read from the environment when it is made.
  for (bool trusted : {false, true}) {
    if (trusted) setenv("VELLUMLY_CA_FILE", cert.c_str(), 1);
    core::App app({"vellumly"}, app::settings_from_env());
    app::register_shared_states(app.states());
    testing::expect_ok(app, "cloud_set_key", {{"id", "openai"}, {"key", "sk"}});
    testing::expect_ok(app, "cloud_configure", {{"id", "openai"}, {"model", "m"}, {"enabled", true}, {"supportsThinking", false}});
    auto o = testing::call_command(app, "describe_image_cloud",
                                   {{"providerId", "openai"}, {"imageBase64", "AAAA"}, {"mediaType", "image/png"}, {"prompt", "p"}});
    // A failed certificate check is reported as an unreachable provider, with no sentence of its
    // own.
    EXPECT_EQ(o.value, trusted ? "OK." : unreachable("OpenAI")) << trusted;
  }
  // Cleared by hand because this test does not use the fixture that would do it.
  unsetenv("VELLUMLY_OPENAI_URL");
  unsetenv("VELLUMLY_CA_FILE");
  platform::set_credential_store(nullptr);
}

}  // namespace
}  // namespace vellumly::llm

namespace vellumly::llm {
namespace {

// The stand-in's scripted replies, which the front end's tests write for it.
TEST(FakeCloudRules, TheFirstMatchingRuleAnswersAndOthersGetOk) {
  testing::TempHome home;
  const auto rules = home.root() / "behaviour.json";
  // A rule applies when its match text occurs in the message. It can set the reply, the number of
  // pieces, the reasoning sent before it, the finish reason or an error status.
  testing::write_file(rules, R"([{"match":"weather","content":"Sunny all day","chunks":3,"reasoning":"look","finish":"length"},
                                 {"match":"refuse","content":"nope","status":400}])");
  testing::Child fake({VELLUMLY_FAKE_CLOUD, "--port", "0", "--log", (home.root() / "log").string(), "--behaviour", rules.string()});
  auto line = fake.line();
  ASSERT_TRUE(line && line->rfind("listening ", 0) == 0);
  httplib::Client client("127.0.0.1", std::stoi(line->substr(10)));
  const httplib::Headers auth = {{"Authorization", "Bearer k"}};
  auto body = [](const std::string& text, bool stream) {
    return json{{"model", "m"}, {"stream", stream}, {"messages", json::array({{{"role", "user"}, {"content", text}}})}}.dump();
  };
  auto streamed = client.Post("/v1/chat/completions", auth, body("the weather?", true), "application/json");
  ASSERT_TRUE(streamed);
  EXPECT_EQ(streamed->body.find(R"("reasoning_content":"look")") < streamed->body.find(R"("content":"Sun)"), true);
  EXPECT_NE(streamed->body.find(R"("finish_reason":"length")"), std::string::npos);
  std::size_t deltas = 0;
  // The opening brace in the search text keeps "reasoning_content" from being counted, so the
  // total is the number of content pieces, the 3 set by the rule.
  for (std::size_t at = streamed->body.find("{\"content\""); at != std::string::npos; at = streamed->body.find("{\"content\"", at + 1)) ++deltas;
  EXPECT_EQ(deltas, 3u);
  // The rules hold for the Anthropic endpoint as well, and here for a request that is not
  // streamed.
  auto refused = client.Post("/v1/messages", {{"x-api-key", "k"}}, body("please refuse", false), "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  auto other = client.Post("/v1/messages", {{"x-api-key", "k"}}, body("hello", false), "application/json");
  ASSERT_TRUE(other);
  EXPECT_EQ(json::parse(other->body)["content"][0]["text"], "OK.");
  // The fixture's requests() depends on these fields, so the log format is checked here too.
  const std::string log = testing::read_file(home.root() / "log");
  EXPECT_NE(log.find(R"("x-api-key":"k")"), std::string::npos);
  EXPECT_NE(log.find(R"("path":"/v1/messages")"), std::string::npos);
}

}  // namespace
}  // namespace vellumly::llm
