// The model catalogue, model paths and the model file commands, against the model host stand-in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <thread>

#include "app/settings.hpp"
#include "app/shared_states.hpp"
#include "common/download.hpp"
#include "common/file_ops.hpp"
#include "common/sha256.hpp"
#include "llm/constants.hpp"
#include "llm/models.hpp"
#include "llm/server.hpp"
#include "llm/state.hpp"
#include "support/commands.hpp"
#include "support/event_recorder.hpp"
#include "support/model_host.hpp"
#include "support/raw_http.hpp"
#include "support/temp_home.hpp"

namespace vellumly::llm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kBalanced = "gemma-4-E2B-it-qat-UD-Q4_K_XL.gguf";
const std::string kHigh = "gemma-4-E4B-it-qat-UD-Q4_K_XL.gguf";
const std::string kEmbedding = "embeddinggemma-300M-Q8_0.gguf";
constexpr std::size_t kModelBytes = 400'000;

// Counts how often a command empties the vector index. SetUp sets it back to zero, because it
// would otherwise carry over between tests.
int g_vector_clears = 0;
void count_vector_clear(core::App&) { ++g_vector_clears; }

// The host serves the same bytes under the names of all three tiers, and app() points the
// downloads at it. Tests call commands by name and compare the answers as text, so what is checked
// is what a caller of the command would receive.
class ModelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bytes_ = testing::patterned_bytes(kModelBytes);
    for (const auto& f : {kBalanced, kHigh, kEmbedding}) host_.put(std::string(kModelRepo) + "/" + f, bytes_);
    models_ = home_.app_data() / "models";
    g_vector_clears = 0;
  }
  void TearDown() override {
    if (app_) app_->shutdown();
  }
  // Built at the first use and then kept, so all calls of a test share one set of states; the rule
  // of one download per model depends on that.
  core::App& app() {
    if (!app_) {
      core::Settings s = app::settings_from_env();
      auto dl = s.get<common::download::DownloadSettings>();
      dl.model_host_base_url = host_.base_url();
      // Retries wait in units of 1 ms here, so the cases with dropped connections do not slow the
      // tests down.
      dl.retry_unit = 1ms;
      s.set(dl);
      auto engine = s.get<EngineSettings>();
      engine.clear_vector_index = count_vector_clear;
      s.set(engine);
      app_ = std::make_unique<core::App>(std::vector<std::string>{"vellumly"}, std::move(s));
      app::register_shared_states(app_->states());
      app_->set_event_sink(&events_);
    }
    return *app_;
  }
  // The arguments go through text to become a core::Json. A command that returns no value gives
  // "null", and a failure gives its text after "error: ".
  std::string call(const std::string& name, const json& args = json::object()) {
    auto o = testing::call_command(app(), name, core::Json::parse(args.dump()));
    if (o.kind == core::Outcome::Kind::Ok) return o.value.dump();
    return "error: " + o.value.get<std::string>();
  }

  testing::TempHome home_;
  testing::ModelHost host_{home_.root() / "host"};
  testing::EventRecorder events_;
  // Declared after the recorder and the host, so the App is destroyed before either of them.
  std::unique_ptr<core::App> app_;
  std::string bytes_;
  fs::path models_;
};

TEST_F(ModelsTest, AFreshInstallListsTheThreeTiersWithTheirFigures) {
  // The whole text is compared, so a change in field order or in the digits of a figure fails too.
  // Sizes are in units of 2^30 bytes: 334000000 / 1073741824 gives the 0.31106174 of the embedding
  // model.
  EXPECT_EQ(call("model_status"),
            R"x([{"tier_id":"balanced","label":"Balanced","installed":false,"approx_size_gb":2.4404106,"min_ram_gb":6.0,)x"
            R"x("recommended_ram_gb":8.0,"kind":"chat","is_custom":false,"source_label":null,"has_chat_template":null},)x"
            R"x({"tier_id":"high","label":"High Quality","installed":false,"approx_size_gb":3.9261727,"min_ram_gb":10.0,)x"
            R"x("recommended_ram_gb":16.0,"kind":"chat","is_custom":false,"source_label":null,"has_chat_template":null},)x"
            R"x({"tier_id":"embedding","label":"Chat with your notes (embeddings)","installed":false,)x"
            R"x("approx_size_gb":0.31106174,"min_ram_gb":2.0,"recommended_ram_gb":4.0,"kind":"embedding","is_custom":false,)x"
            R"x("source_label":null,"has_chat_template":null}])x");
  // One repository holds every tier.
  for (const auto& t : load_model_catalog()) EXPECT_EQ(t.hf_repo, kModelRepo);
}

TEST_F(ModelsTest, ModelPathsFallBackToAnInstalledChatTier) {
  struct Case {
    json tier;
    std::vector<std::string> present;  // files in the models folder
    std::string answer;                // a file name, "null", or an error
  };
  // An installed tier is used when asked for. Otherwise the answer is an installed chat tier, even
  // for an embedding request or an unknown id. With both chat models there and no tier named,
  // Balanced wins although High is listed first.
  const std::vector<Case> cases = {
      {nullptr, {}, "null"},
      {"high", {kBalanced}, kBalanced},
      {"embedding", {kHigh}, kHigh},
      {"embedding", {}, "null"},
      {"embedding", {kEmbedding}, kEmbedding},
      {nullptr, {kHigh, kBalanced}, kBalanced},
      {"nobody", {kHigh}, kHigh},
      {"high", {kHigh, kBalanced}, kHigh},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tier.dump() + " " + std::to_string(c.present.size()));
    fs::remove_all(models_);
    // One byte is enough, because a path is given for whatever exists; the size is not looked at
    // here.
    for (const auto& f : c.present) testing::write_file(models_ / f, "x");
    // A null tier leaves the argument out altogether instead of sending a null.
    const json args = c.tier.is_null() ? json::object() : json{{"tierId", c.tier}};
    const std::string got = call("model_path_for_tier", args);
    EXPECT_EQ(got, c.answer == "null" ? "null" : json((models_ / c.answer).string()).dump());
  }
  // A folder named like a model counts as installed.
  fs::remove_all(models_);
  fs::create_directories(models_ / kHigh);
  EXPECT_EQ(call("model_path_for_tier", {{"tierId", "high"}}), json((models_ / kHigh).string()).dump());
}

TEST_F(ModelsTest, DownloadsResumeRetryAndStopAsTheAttemptLoopSays) {
  struct Case {
    std::string name;
    json knobs;
    std::string error;          // "" success; else the start of the failure
    std::size_t blob_requests;  // transfers tried
  };
  // With three drops after 50000 bytes, the attempts start at 0, 50000, 100000 and 150000, and the
  // fourth brings the remaining 250000. Without a limit on the drops, the fourth attempt fails as
  // well and is the last. A refusal by the host or a wrong digest is not tried again.
  const std::vector<Case> cases = {
      {"plain success", json::object(), "", 1},
      {"a refusal is final", {{"status", {{"blob", {503}}}}}, "The model host refused the download (HTTP status server error", 1},
      {"three dropped connections, then the rest", {{"drop_after", 50000}, {"drop_requests", 3}}, "", 4},
      {"four dropped connections", {{"drop_after", 50000}},
       "The connection kept dropping while downloading (tried 4 times). The download resumes where it left off", 4},
      {"a wrong digest is final", {{"digests", {{kBalanced, std::string(64, 'b')}}}}, common::download::kDigestMismatch, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This also removes a part file left by the case before, from which the next download would
    // resume.
    fs::remove_all(models_);
    host_.knobs(c.knobs);
    host_.forget_requests();
    events_.clear();
    const std::string got = call("download_model", {{"tierId", "balanced"}});
    if (c.error.empty()) {
      EXPECT_EQ(got, "null");
      EXPECT_EQ(testing::read_file(models_ / kBalanced), bytes_);
      const auto ev = events_.of("model-download-progress");
      ASSERT_FALSE(ev.empty());
      // The last event must carry the full 400000 bytes that the host serves, not the size in the
      // catalogue.
      EXPECT_EQ(ev.back().dump(), R"({"tier_id":"balanced","bytes_done":400000,"total_bytes":400000,"percent":100.0})");
    } else {
      EXPECT_THAT(got, StartsWith("error: " + c.error));
      EXPECT_FALSE(fs::exists(models_ / kBalanced));
    }
    // Only transfers are counted, not the other requests of a download. The first has no earlier
    // attempt to resume from, so the ranges are checked from the second on: "bytes=50000-", then
    // "bytes=100000-".
    const auto blobs = host_.requests_to("/blobs/");
    EXPECT_EQ(blobs.size(), c.blob_requests);
    // Each dropped attempt resumed from what the one before left.
    for (std::size_t i = 1; i < blobs.size(); ++i) EXPECT_EQ(blobs[i]["range"], "bytes=" + std::to_string(50000 * i) + "-");
  }
  EXPECT_EQ(call("download_model", {{"tierId", "custom-123"}}), "error: unknown tier");
}

TEST_F(ModelsTest, AFileOfNineTenthsCountsAsDownloadedAndAShorterOneIsReplaced) {
  fs::create_directories(models_);
  // Sparse: the size counts, not the blocks.
  testing::write_file(models_ / kEmbedding, "");
  // Nine tenths of 334000000 is 300600000. Resizing needs an existing file, hence the empty one
  // written first.
  fs::resize_file(models_ / kEmbedding, downloaded_threshold(334000000));
  host_.forget_requests();
  EXPECT_EQ(call("download_model", {{"tierId", "embedding"}}), "null");
  EXPECT_TRUE(host_.requests().empty());
  EXPECT_TRUE(events_.of("model-download-progress").empty());
  // One byte less, 300599999, and the file counts as incomplete and is fetched again.
  fs::resize_file(models_ / kEmbedding, downloaded_threshold(334000000) - 1);
  EXPECT_EQ(call("download_model", {{"tierId", "embedding"}}), "null");
  EXPECT_EQ(testing::read_file(models_ / kEmbedding), bytes_);
  // The division by 10 comes before the multiplication by 9: 9 gives 0, and 19 gives 1 * 9 = 9,
  // where multiplying first would give 17.
  EXPECT_EQ(downloaded_threshold(9), 0u);
  EXPECT_EQ(downloaded_threshold(19), 9u);
}

TEST_F(ModelsTest, OneDownloadPerModelAndDeletingWaitsForIt) {
  // 400000 bytes in pieces of 4096 are 98 pieces, so at 20 ms each the transfer lasts about two
  // seconds, long enough to act while it runs.
  host_.knobs({{"throttle_chunk", 4096}, {"throttle_ms", 20}});
  auto first = std::async(std::launch::async, [&] { return call("download_model", {{"tierId", "balanced"}}); });
  const auto part = common::download::part_path(models_ / kBalanced);
  // Waits up to five seconds for the first bytes, so that the calls below surely meet a running
  // download.
  for (int i = 0; i < 500 && !(fs::exists(part) && fs::file_size(part) > 0); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(call("download_model", {{"tierId", "balanced"}}), "error: This model is already downloading.");
  // cancel_download of an id that never downloaded changes nothing.
  EXPECT_EQ(call("cancel_download", {{"tierId", "high"}}), "null");
  // Deleting cancels the transfer and returns only once it has ended; otherwise the download could
  // write its part file again after the removal.
  EXPECT_EQ(call("delete_model", {{"tierId", "balanced"}}), "null");
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(first.get(), "error: cancelled");
  EXPECT_FALSE(fs::exists(part));
  EXPECT_FALSE(fs::exists(models_ / kBalanced));

  // A cancel keeps the part file, and the next download resumes from it.
  auto second = std::async(std::launch::async, [&] { return call("download_model", {{"tierId", "balanced"}}); });
  for (int i = 0; i < 500 && !(fs::exists(part) && fs::file_size(part) > 0); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(call("cancel_download", {{"tierId", "balanced"}}), "null");
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(second.get(), "error: cancelled");
  // Read only after the download has returned, so the size can no longer change and must match the
  // range requested next.
  const auto kept = fs::file_size(part);
  ASSERT_GT(kept, 0u);
  host_.knobs(json::object());
  host_.forget_requests();
  EXPECT_EQ(call("download_model", {{"tierId", "balanced"}}), "null");
  EXPECT_EQ(host_.requests_to("/blobs/").at(0)["range"], "bytes=" + std::to_string(kept) + "-");
  EXPECT_EQ(testing::read_file(models_ / kBalanced), bytes_);
}

TEST_F(ModelsTest, DeletingAModelStopsTheServerThatHasItOpenAndOnlyThatOne) {
  testing::write_file(models_ / kBalanced, "weights");
  testing::write_file(common::download::part_path(models_ / kEmbedding), "part");
  // A sleeping process plays the server. The model path noted beside it is what decides whether a
  // delete stops it.
  auto start = [&](const fs::path& model) {
    EngineServer s;
    s.child = spawn_server_process(home_.root(), "/bin/sleep", {"60"}, home_.root() / "sleep.log", "k");
    s.model_path = model;
    return s;
  };
  auto& llm = *app().states().find<LlmState>();
  auto& emb = *app().states().find<EmbState>();
  llm.server = start(models_ / kBalanced);
  emb.server = start(models_ / kEmbedding);
  // Taken now because the delete clears the server, and with it the child.
  const auto pid = llm.server->child->pid();
  EXPECT_EQ(call("delete_model", {{"tierId", "balanced"}}), "null");
  EXPECT_FALSE(llm.server.has_value());
  // Signal 0 only asks whether the process exists. A child that had ended but was not waited for
  // would still answer 0, so this also shows that it was reaped.
  EXPECT_NE(::kill(static_cast<pid_t>(pid), 0), 0);
  EXPECT_TRUE(emb.server.has_value());
  EXPECT_FALSE(fs::exists(models_ / kBalanced));
  EXPECT_EQ(g_vector_clears, 0);
  // The embedding model: its part file goes, its server stops and the vectors are emptied,
  // even though the model file itself was never there.
  EXPECT_EQ(call("delete_model", {{"tierId", "embedding"}}), "null");
  EXPECT_FALSE(emb.server.has_value());
  EXPECT_FALSE(fs::exists(common::download::part_path(models_ / kEmbedding)));
  EXPECT_EQ(g_vector_clears, 1);

  testing::write_file(models_ / kHigh, "weights");
  {
    // Makes the first unlink fail with EBUSY, error 16, and only inside this block.
    common::file_faults::Scoped fault(common::FileOp::Unlink, 1, EBUSY);
    EXPECT_EQ(call("delete_model", {{"tierId", "high"}}),
              "error: The model file could not be removed (Device or resource busy (os error 16)). Close other Vellumly "
              "windows and try again.");
  }
  EXPECT_TRUE(fs::exists(models_ / kHigh));
}

TEST_F(ModelsTest, ClearingTheCacheNamesWhatStaysAndTouchesNothingElseThen) {
  testing::write_file(models_ / kBalanced, "a");
  testing::write_file(models_ / kHigh, "b");
  testing::write_file(models_ / "other" / "keep.txt", "c");
  testing::write_file(models_ / "custom" / "custom-1" / "m.gguf", "d");
  testing::write_file(home_.app_data() / "custom-models.json", R"({"models":[]})");
  {
    // One failed unlink is enough for the command to report an error. It then leaves the custom
    // models, their list and the vector index alone, as the checks after this block show.
    common::file_faults::Scoped fault(common::FileOp::Unlink, 1, EBUSY);
    const std::string got = call("clear_model_cache");
    EXPECT_THAT(got, StartsWith("error: Some model files could not be removed and are still on disk: "));
    EXPECT_THAT(got, HasSubstr(". Close other Vellumly windows and try again."));
  }
  EXPECT_EQ(g_vector_clears, 0);
  EXPECT_TRUE(fs::exists(models_ / "custom" / "custom-1" / "m.gguf"));
  EXPECT_TRUE(fs::exists(home_.app_data() / "custom-models.json"));
  // The same call succeeds without the fault, so a partly cleared folder can simply be cleared
  // again.
  EXPECT_EQ(call("clear_model_cache"), "null");
  EXPECT_EQ(g_vector_clears, 1);
  EXPECT_FALSE(fs::exists(models_ / kBalanced));
  EXPECT_FALSE(fs::exists(models_ / kHigh));
  EXPECT_FALSE(fs::exists(models_ / "custom"));
  // A folder the app does not know is left alone, even inside the models folder.
  EXPECT_TRUE(fs::exists(models_ / "other" / "keep.txt"));
  EXPECT_FALSE(fs::exists(home_.app_data() / "custom-models.json"));
  // Without a models folder it still empties the index.
  fs::remove_all(models_);
  EXPECT_EQ(call("clear_model_cache"), "null");
  EXPECT_EQ(g_vector_clears, 2);
}

// A download killed with SIGKILL mid-file leaves only the part file; the next download asks for
// the rest and ends with the right digest.
TEST_F(ModelsTest, AKillMidFileLeavesAPartFileThatTheNextDownloadResumes) {
  host_.knobs({{"throttle_chunk", 4096}, {"throttle_ms", 10}});
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  // The child inherits the environment; this turns off its leak check when it is built with
  // AddressSanitizer.
  setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
  // Needed by the child only and removed once it has started. The App in this process gets the
  // host's address through its settings.
  setenv("VELLUMLY_MODEL_HOST_URL", host_.base_url().c_str(), 1);
  // Port 0 lets the system choose a free port, so the real one has to be read from the address the
  // program prints.
  testing::Child program({VELLUMLY_BINARY, "--serve", "--port", "0", "--test-hooks"});
  unsetenv("VELLUMLY_MODEL_HOST_URL");
  auto url = program.line();
  ASSERT_TRUE(url);
  const std::string token = url->substr(url->find("token=") + 6);
  // The number after the last colon is the port; stoi stops at the first character that is not a
  // digit.
  const int port = std::stoi(url->substr(url->rfind(':') + 1));
  // The request is answered only when the download ends, so it waits in a thread of its own while
  // this one watches the part file.
  auto call_in_child = std::async(std::launch::async, [&] {
    return testing::raw_exchange(port,
                                 testing::request_text("POST", "/ipc/download_model", port,
                                                       "Authorization: Bearer " + token + "\r\n", R"({"tierId":"balanced"})"),
                                 30s);
  });
  const auto part = common::download::part_path(models_ / kBalanced);
  // Waits up to ten seconds for at least 40000 bytes, about a tenth of the file, so the kill lands
  // in the middle.
  for (int i = 0; i < 1000 && !(fs::exists(part) && fs::file_size(part) >= 40000); ++i) std::this_thread::sleep_for(10ms);
  program.signal(SIGKILL);
  // Once the child is gone nothing writes to the part file any more, and its size can be relied
  // on.
  program.wait();
  call_in_child.wait();
  ASSERT_TRUE(fs::exists(part));
  EXPECT_FALSE(fs::exists(models_ / kBalanced));
  const auto kept = fs::file_size(part);
  // The size must lie strictly between nothing and everything, or the next download would not have
  // to resume at all.
  ASSERT_GT(kept, 0u);
  ASSERT_LT(kept, kModelBytes);

  host_.knobs(json::object());
  host_.forget_requests();
  // Runs in this process on the same app data folder, so it finds the part file that the killed
  // program left.
  EXPECT_EQ(call("download_model", {{"tierId", "balanced"}}), "null");
  const auto blobs = host_.requests_to("/blobs/");
  ASSERT_EQ(blobs.size(), 1u);
  EXPECT_EQ(blobs[0]["range"], "bytes=" + std::to_string(kept) + "-");
  EXPECT_EQ(common::sha256_hex(testing::read_file(models_ / kBalanced)), common::sha256_hex(bytes_));
  EXPECT_FALSE(fs::exists(part));
}

}  // namespace
}  // namespace vellumly::llm
