// The engine commands against the real llama-server that scripts/setup builds, with the tiny
// random-weight models tests/standins/tiny-models writes into the build folder. The stand-in covers what a
// real server cannot be made to do on demand (death mid-stream, malformed streams, slow probes).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <future>
#include <sstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/exit.hpp"
#include "app/settings.hpp"
#include "app/shared_states.hpp"
#include "llm/server.hpp"
#include "platform/sysinfo.hpp"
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

constexpr auto kCancelLimit = 5s;  // from cancel_chat to the reply's end, on a loaded machine
// Checked on every vector the tiny embedding model returns and also given to the index as its
// dimension, so the model writer and the index have to agree on this number.
constexpr std::size_t kEmbeddingLength = 768;
// Two threads keep the engine quick on a loaded machine (tests run side by side).
constexpr std::uint32_t kEngineThreads = 2;

const fs::path kEngine = VELLUMLY_SETUP_ENGINE;
const fs::path kModels = fs::path(VELLUMLY_BUILD_DIR) / "tiny-models";

// Writes the tiny models once per build folder (the writer replaces files atomically, so tests
// running side by side may both write).
bool write_tiny_models(std::string& why) {
  // Both files must be there. If only one is, the writer runs again for both.
  if (fs::exists(kModels / "tiny-chat.gguf") && fs::exists(kModels / "tiny-embed.gguf")) return true;
  // The single quotes keep paths with spaces whole in the shell. The writer's error stream is sent
  // into the same pipe, so its complaints end up in `why`.
  const std::string command = std::string("/usr/bin/python3 '") + VELLUMLY_TESTS_DIR +
                              "/standins/tiny-models/write_tiny_models.py' '" + VELLUMLY_SETUP_ENGINE_SOURCE + "' '" +
                              kModels.string() + "' 2>&1";
  FILE* p = ::popen(command.c_str(), "r");
  // The comma sets the reason first and then returns false.
  if (!p) return why = "could not run the tiny model writer", false;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) why += buf;
  // The pipe has been read to its end by now, so the writer cannot be stuck on a full one. pclose
  // gives the wait status, which is nonzero for a failing exit and for a death by signal alike.
  const int rc = ::pclose(p);
  if (rc != 0) return why = "the tiny model writer failed: " + why, false;
  return true;
}

// Ids of the llama-server processes that are our children.
std::vector<int> our_engines() {
  std::vector<int> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Process folders in /proc have names made of digits alone; entries such as "self" or
    // "meminfo" are passed over.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // A process may end between the listing and this read. It is then simply not counted.
    if (!std::getline(stat, line)) continue;
    // The command name stands in parentheses and may itself hold spaces or a ')', so the last ')'
    // is the one that closes it. For "42 (llama-server) S 7", open is 3 and close is 16, which
    // gives a name of 12 characters; the state and the parent id are read from position 18.
    const auto close = line.rfind(')');
    const auto open = line.find('(');
    if (close == std::string::npos || open == std::string::npos) continue;
    const std::string comm = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    char state;
    int ppid = 0;
    rest >> state >> ppid;
    // The parent check leaves out engines started by other test programs running side by side. A
    // zombie has already exited and only waits to be reaped, so it does not count as running.
    if (comm == "llama-server" && ppid == ::getpid() && state != 'Z') out.push_back(std::stoi(name));
  }
  return out;
}

// Gives each test its own home folder and at most one App, built when the test first asks for it.
// Servers started by one command are therefore still there for the next command of the same test,
// and TearDown ends them.
class RealEngine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A build without the engine skips the suite instead of failing it. The reason is kept here
    // because SetUp repeats it for every test.
    if (kEngine.empty() || !fs::exists(kEngine)) {
      skip_ = "no engine built at setup in this build (run scripts/setup)";
      return;
    }
    std::string why;
    if (!write_tiny_models(why)) skip_ = why;
  }

  void SetUp() override {
    // Skipping here keeps the test body from running, but googletest still calls TearDown.
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    chat_model_ = kModels / "tiny-chat.gguf";
    embed_model_ = kModels / "tiny-embed.gguf";
  }

  void TearDown() override {
    // Null when the test was skipped before anything called app().
    if (app_) {
      // Runs on_exit, which ends the engines, while the App is still up; shutdown comes after it.
      // In ExitLeavesNoEngineRunning this is the second on_exit for the same App, so on_exit has
      // to bear being called twice.
      app::on_exit(*app_);
      app_->shutdown();
    }
  }

  // The engine built at setup, found where the program finds it beside itself.
  core::App& app() {
    if (!app_) {
      // Must come before settings_from_env, so that a value left in the developer's shell cannot
      // reach the settings.
      unsetenv("VELLUMLY_LLAMA_SERVER");
      core::Settings settings = app::settings_from_env();
      // This is a copy: the changes below count only once settings.set(engine) puts it back, and
      // that has to happen before the settings are moved into the App.
      EngineSettings engine = settings.get<EngineSettings>();
      engine.bundled_program = kEngine;
      engine.health_interval = 50ms;
      engine.threads = kEngineThreads;
      settings.set(engine);
      app_ = std::make_unique<core::App>(std::vector<std::string>{"vellumly"}, std::move(settings));
      // The commands rely on these states, so they are registered before the App is first handed
      // out.
      app::register_shared_states(app_->states());
    }
    return *app_;
  }

  core::Json chat_args(const fs::path& model, const std::string& text, std::uint32_t max_tokens) const {
    // The reply's pieces do not come back in the command's result: they go over the channel named
    // in onToken to the page given to call_command_on_page. The tiny model does not stop by
    // itself, so maxTokens sets the length of a reply.
    return {{"modelPath", model.string()}, {"ctxSize", 2048},     {"thinking", false},
            {"maxTokens", max_tokens},     {"onToken", "__CHANNEL__:1"},
            {"messages", {{{"role", "user"}, {"content", text}}}}};
  }

  // Each page message is a JSON string whose text is itself JSON, so it is unwrapped first and
  // then parsed. Malformed text throws, which fails the test.
  static std::vector<json> events(const testing::RecordingPage& page) {
    std::vector<json> out;
    for (const auto& m : page.messages()) out.push_back(json::parse(m.get<std::string>()));
    return out;
  }

  // Empty means the tests may run. It is static because SetUpTestSuite fills it once, before any
  // fixture object exists.
  static inline std::string skip_;
  // Declared before app_ so that it is destroyed after it: the home folder outlasts the App that
  // uses it.
  testing::TempHome home_;
  fs::path chat_model_, embed_model_;
  std::unique_ptr<core::App> app_;
};

TEST_F(RealEngine, VerifyEndsOnTheCpuRungAndRecordsItsVerdictWithTheRelease) {
  EXPECT_EQ(testing::expect_ok(app(), "engine_status")["source"], "bundled");
  EXPECT_EQ(testing::expect_ok(app(), "verify_engine", {{"modelPath", chat_model_.string()}, {"ctxSize", 2048}}), "cpu");
  const json verdict = json::parse(testing::read_file(home_.app_data() / "engine" / "accel-verdict.json"));
  const std::string release = testing::read_file(kEngine.parent_path() / "engine-release.txt");
  // Only the first line of the release file is looked for in the verdict. Without a line break,
  // find returns npos and the whole text is used.
  EXPECT_THAT(verdict.dump(), HasSubstr(release.substr(0, release.find('\n'))));
  // The server that passed the check stays up after the command returns.
  EXPECT_EQ(our_engines().size(), 1u);
}

TEST_F(RealEngine, ARepliesStreamsToThePageAndWarmAndBackgroundUseTheSameServer) {
  auto page = std::make_shared<testing::RecordingPage>();
  auto out = testing::call_command_on_page(app(), "chat_stream", chat_args(chat_model_, "hello there", 24), page);
  ASSERT_EQ(out.kind, core::Outcome::Kind::Ok) << out.value.dump();
  const auto got = events(*page);
  ASSERT_FALSE(got.empty());
  int content = 0;
  // Events with "k" equal to "c" carry content; the closing one has "f" and gives the reason for
  // the end, here the token limit.
  for (const auto& e : got) content += e["k"] == "c" ? 1 : 0;
  EXPECT_GE(content, 5) << "a reply of 24 tokens comes in pieces";
  EXPECT_EQ(got.back(), json({{"k", "f"}, {"t", "length"}})) << "the tiny model never stops early";
  const auto engines = our_engines();
  ASSERT_EQ(engines.size(), 1u);

  EXPECT_EQ(testing::call_command(app(), "warm_model",
                                  {{"modelPath", chat_model_.string()}, {"ctxSize", 2048}, {"system", "Be brief."}, {"thinking", false}})
                .kind,
            core::Outcome::Kind::Ok);
  auto background = chat_args(chat_model_, "in the background", 8);
  background["background"] = true;
  auto back_page = std::make_shared<testing::RecordingPage>();
  ASSERT_EQ(testing::call_command_on_page(app(), "chat_stream", background, back_page).kind, core::Outcome::Kind::Ok);
  EXPECT_EQ(events(*back_page).back()["k"], "f");
  // Compares process ids and not just their number: a server stopped and started again would also
  // count as one, but under another id.
  EXPECT_EQ(our_engines(), engines) << "one server serves the foreground, the warm-up and the background slot";
}

TEST_F(RealEngine, ACancelMidReplyEndsTheReplyAndTheServer) {
  auto page = std::make_shared<testing::RecordingPage>();
  // Taken here, before the second thread starts, because the first call to app() builds the App
  // without any locking.
  auto& a = app();
  // The command returns only when the reply is over, so it needs a thread of its own. The token
  // limit is far above the five messages awaited below, so the reply is still under way when the
  // cancel comes.
  auto pending = std::async(std::launch::async,
                            [&] { return testing::call_command_on_page(a, "chat_stream", chat_args(chat_model_, "go on", 100000), page); });
  // The long limit covers starting the server and loading the model; the wait ends as soon as five
  // messages are in.
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (page->count() < 5 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_GE(page->count(), 5u) << "the reply never started";
  const auto engines = our_engines();
  ASSERT_EQ(engines.size(), 1u);
  const auto cancelled_at = std::chrono::steady_clock::now();
  EXPECT_TRUE(testing::expect_ok(a, "cancel_chat").is_null());
  ASSERT_EQ(pending.wait_for(kCancelLimit), std::future_status::ready);
  // Rethrows anything the command threw on its thread.
  pending.get();
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, kCancelLimit);
  EXPECT_TRUE(our_engines().empty());
  const std::size_t after = page->count();
  // A whole reply on another page comes after it: a token of the cancelled reply still on its way
  // would have reached the first page by the time the second reply is done.
  auto next_page = std::make_shared<testing::RecordingPage>();
  ASSERT_EQ(testing::call_command_on_page(a, "chat_stream", chat_args(chat_model_, "again", 4), next_page).kind, core::Outcome::Kind::Ok);
  EXPECT_FALSE(events(*next_page).empty());
  EXPECT_EQ(page->count(), after) << "no token arrives after the cancel";
}

TEST_F(RealEngine, EmbeddingsHaveTheIndexLengthAndANoteIsFoundBySearchAndRelatedNotes) {
  auto& a = app();
  const core::Json vectors = testing::expect_ok(
      a, "embed_texts", {{"modelPath", embed_model_.string()}, {"texts", {"Gardening in spring", "Tax returns", "x"}}});
  ASSERT_EQ(vectors.size(), 3u);
  for (const auto& v : vectors) {
    ASSERT_EQ(v.size(), kEmbeddingLength);
    // The sum of squares of a unit vector is 1, so this checks the length without a square root.
    double norm = 0;
    for (const auto& x : v) norm += x.get<double>() * x.get<double>();
    EXPECT_NEAR(norm, 1.0, 1e-3);
  }
  EXPECT_NE(vectors[0], vectors[1]);

  // Comes before the first upsert, so the index knows its model and vector length when the vectors
  // arrive.
  testing::expect_ok(a, "rag_ensure_identity", {{"modelId", "tiny"}, {"dim", kEmbeddingLength}});
  // Two notes share one text and so should get matching vectors. That makes the expected neighbour
  // certain even though the model's weights are random.
  const char* notes[][2] = {{"garden.md", "Gardening in spring"}, {"tax.md", "Tax returns"}, {"garden2.md", "Gardening in spring"}};
  for (const auto& [path, text] : notes) {
    const core::Json v = testing::expect_ok(a, "embed_texts", {{"modelPath", embed_model_.string()}, {"texts", {text}}});
    testing::expect_ok(a, "rag_upsert",
                       {{"path", path}, {"hash", "h"}, {"items", {{{"ord", 0}, {"text", text}, {"embedding", v[0]}}}}});
  }
  // The query has the same text as tax.md, so that note must be the nearest one.
  const core::Json query = testing::expect_ok(a, "embed_texts", {{"modelPath", embed_model_.string()}, {"texts", {"Tax returns"}}});
  const core::Json hits = testing::expect_ok(a, "rag_query", {{"embedding", query[0]}, {"k", 1}});
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["path"], "tax.md");

  // Runs after all the upserts, so that all three notes take part in the comparison below.
  testing::expect_ok(a, "note_vectors_rebuild");
  // Dot products of unit vectors lie between -1 and 1, so a floor of -2 shuts out nothing,
  // whatever the random weights give. With a limit of 1, garden.md would fill the only place if it
  // were allowed to match itself.
  const core::Json similar = testing::expect_ok(a, "vectors_similar", {{"path", "garden.md"}, {"floor", -2}, {"limit", 1}});
  ASSERT_EQ(similar.size(), 1u);
  EXPECT_EQ(similar[0]["path"], "garden2.md");
}

TEST_F(RealEngine, ExitLeavesNoEngineRunning) {
  auto& a = app();
  testing::expect_ok(a, "verify_engine", {{"modelPath", chat_model_.string()}, {"ctxSize", 2048}});
  testing::expect_ok(a, "embed_texts", {{"modelPath", embed_model_.string()}, {"texts", {"x"}}});
  // Chat and embeddings each have a server of their own.
  ASSERT_EQ(our_engines().size(), 2u);
  app::on_exit(a);
  // Looked at straight after on_exit returns, so the engines must have ended by then and not some
  // time later.
  EXPECT_TRUE(our_engines().empty());
}

// A model the engine cannot load ends with a message, never a hang: the server exits, and the
// start gives up at once with the engine's own words.
TEST_F(RealEngine, ModelsTheEngineCannotLoadFailWithItsOwnWords) {
  const std::string good = testing::read_file(chat_model_);
  std::string unknown = good;
  const std::string arch = "llama";
  // The architecture's value follows the key "general.architecture" and its length.
  const auto at = unknown.find("general.architecture");
  ASSERT_NE(at, std::string::npos);
  // The key is 20 characters long, so the search starts just behind it and finds the value, not
  // some earlier "llama".
  const auto value = unknown.find(arch, at + 20);
  ASSERT_NE(value, std::string::npos);
  // The new name is also five characters long, so the stored length and every later offset in the
  // file stay right and only the name is wrong.
  unknown.replace(value, arch.size(), "zzzzz");
  struct Case {
    const char* name;
    std::string bytes;
    const char* words;  // in the engine output the message carries
  };
  const Case cases[] = {
      {"truncated", good.substr(0, good.size() / 2), "failed to load model"},
      {"not a model", "this is not a model at all", "failed to load model"},
      {"unknown architecture", unknown, "unknown model architecture"},
  };
  // All cases go through the same App, so a failed start must also leave it able to try the next
  // model.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path model = home_.root() / (std::string(c.name) + ".gguf");
    testing::write_file(model, c.bytes);
    const auto started = std::chrono::steady_clock::now();
    auto page = std::make_shared<testing::RecordingPage>();
    auto out = testing::call_command_on_page(app(), "chat_stream", chat_args(model, "hi", 4), page);
    ASSERT_EQ(out.kind, core::Outcome::Kind::Error);
    EXPECT_THAT(out.value.get<std::string>(), StartsWith("llama-server did not become healthy on GPU or CPU.\n\nEngine output:\n"));
    EXPECT_THAT(out.value.get<std::string>(), HasSubstr(c.words));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
    EXPECT_TRUE(our_engines().empty());
  }
}

// The engine would only warn and then page such a file in for minutes: it is refused before
// any start, for chat and for embeddings alike. A sparse file holds the size without the bytes.
TEST_F(RealEngine, AModelLargerThanMemoryIsRefusedAtOnce) {
  const fs::path model = home_.root() / "huge.gguf";
  // The file begins with real model bytes, so its start looks like any other GGUF file.
  testing::write_file(model, testing::read_file(chat_model_).substr(0, 4096));
  // One GiB more than the machine has: with 16 GiB of memory the file claims 17 GiB.
  fs::resize_file(model, platform::total_physical_memory() + (std::uint64_t{1} << 30));
  const auto started = std::chrono::steady_clock::now();
  auto page = std::make_shared<testing::RecordingPage>();
  auto chat = testing::call_command_on_page(app(), "chat_stream", chat_args(model, "hi", 4), page);
  ASSERT_EQ(chat.kind, core::Outcome::Kind::Error);
  EXPECT_THAT(chat.value.get<std::string>(), HasSubstr("is larger than this computer's memory"));
  EXPECT_THAT(testing::expect_error(app(), "embed_texts", {{"modelPath", model.string()}, {"texts", {"x"}}}),
              HasSubstr("is larger than this computer's memory"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_TRUE(our_engines().empty());
}

TEST_F(RealEngine, AModelReplacedWhileTheServerRunsLeavesTheProgramWorking) {
  const fs::path model = home_.root() / "swapped.gguf";
  // Works on a copy, because the tiny models in the build folder are shared with other tests.
  fs::copy_file(chat_model_, model);
  auto& a = app();
  auto page = std::make_shared<testing::RecordingPage>();
  ASSERT_EQ(testing::call_command_on_page(a, "chat_stream", chat_args(model, "one", 4), page).kind, core::Outcome::Kind::Ok);
  // Written over in place, as a careless copy would: the server's mapped weights change under it.
  {
    std::ofstream out(model, std::ios::binary | std::ios::trunc);
    out << "GGUF and then nothing";
  }
  page = std::make_shared<testing::RecordingPage>();
  auto second = testing::call_command_on_page(a, "chat_stream", chat_args(model, "two", 4), page);
  // Either outcome is accepted here; an error only has to say something.
  if (second.kind == core::Outcome::Kind::Error) {
    EXPECT_FALSE(second.value.get<std::string>().empty());
  }
  // Whatever the engine made of it, the program goes on: a good model answers again.
  fs::copy_file(chat_model_, model, fs::copy_options::overwrite_existing);
  // A cancel ends the running server, so the third reply starts a new one that reads the restored
  // file. It must succeed even though no reply is under way.
  testing::expect_ok(a, "cancel_chat");
  page = std::make_shared<testing::RecordingPage>();
  auto third = testing::call_command_on_page(a, "chat_stream", chat_args(model, "three", 4), page);
  EXPECT_EQ(third.kind, core::Outcome::Kind::Ok) << third.value.dump();
}

}  // namespace
}  // namespace vellumly::llm
