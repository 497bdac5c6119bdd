#include "app/second_start.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <thread>

#include "app/settings.hpp"
#include "core/app.hpp"
#include "app/child.hpp"
#include "platform/single_instance.hpp"
#include "support/temp_home.hpp"

namespace vellumly::app {
namespace {

namespace fs = std::filesystem;

class RecordingSink : public core::EventSink {
 public:
  void emit(std::string_view event, const core::Json& payload) override { events.emplace_back(event, payload); }
  std::vector<std::pair<std::string, core::Json>> events;
};

TEST(SecondStart, FocusesAndOpensTheFirstExistingFile) {
  testing::TempHome home;
  testing::write_file(home.home() / "a.md", "a");
  testing::write_file(home.home() / "b.md", "b");
  testing::write_file(home.home() / "-dash.md", "d");
  fs::create_directories(home.home() / "folder");
  const std::string a = (home.home() / "a.md").string();
  const std::string b = (home.home() / "b.md").string();
  struct Case {
    std::vector<std::string> argv;
    std::optional<std::string> opened;
  };
  const std::vector<Case> cases = {
      {{"vellumly", "-v", a, b}, a},
      {{"vellumly"}, std::nullopt},
      {{"vellumly", (home.home() / "folder").string()}, std::nullopt},
      {{"vellumly", (home.home() / "missing.md").string()}, std::nullopt},
      {{"vellumly", "-dash.md"}, std::nullopt},
  };
  for (const auto& c : cases) {
    core::App app({"vellumly"}, settings_from_env());
    RecordingSink sink;
    app.set_event_sink(&sink);
    int focused = 0;
    on_second_instance(app, c.argv, "/elsewhere", [&] { ++focused; });
    app.set_event_sink(nullptr);
    EXPECT_EQ(focused, 1);
    if (c.opened) {
      ASSERT_EQ(sink.events.size(), 1u);
      EXPECT_EQ(sink.events[0].first, "open-file");
      EXPECT_EQ(sink.events[0].second, *c.opened);
    } else {
      EXPECT_TRUE(sink.events.empty()) << c.argv.back();
    }
  }
}

TEST(SingleInstance, HandOverTextIsStrict) {
  platform::HandOver h{{"vellumly", "a \"b\".md", "\xc3\xa9"}, "/home/u"};
  auto back = platform::decode_hand_over(platform::encode_hand_over(h));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->argv, h.argv);
  EXPECT_EQ(back->cwd, h.cwd);
  for (const std::string bad : {"", "[]", R"({"argv":[]})", R"({"argv":[1],"cwd":""})",
                                R"({"argv":[],"cwd":"","cwd":"x"})", R"({"argv":[],"cwd":""} x)"}) {
    EXPECT_FALSE(platform::decode_hand_over(bad)) << bad;
  }
}

TEST(SingleInstance, RuntimeFolderIsClosedToOthers) {
  testing::TempHome home;
  const fs::path dir = home.runtime() / "com.tolemlabs.vellumly";
  EXPECT_EQ(platform::prepare_runtime_dir(dir), std::nullopt);
  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  chmod(dir.c_str(), 0755);
  EXPECT_EQ(platform::prepare_runtime_dir(dir), std::nullopt);
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  testing::write_file(home.runtime() / "file", "x");
  EXPECT_TRUE(platform::prepare_runtime_dir(home.runtime() / "file"));
}

TEST(SingleInstance, LaterClaimHandsOverAndReleaseLetsTheNextOneIn) {
  testing::TempHome home;
  const fs::path dir = home.runtime() / "com.tolemlabs.vellumly";
  auto first = platform::InstanceClaim::claim(dir, {{"vellumly"}, "/"});
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<platform::InstanceServer>>(first));
  auto& server = std::get<std::unique_ptr<platform::InstanceServer>>(first);
  std::promise<platform::HandOver> got;
  server->serve([&](platform::HandOver h) { got.set_value(std::move(h)); });
  auto second = platform::InstanceClaim::claim(dir, {{"vellumly", "x.md"}, "/tmp"});
  EXPECT_TRUE(std::holds_alternative<platform::HandedOver>(second));
  auto handed = got.get_future().get();
  EXPECT_EQ(handed.argv, (std::vector<std::string>{"vellumly", "x.md"}));
  EXPECT_EQ(handed.cwd, "/tmp");
  server->release();
  auto third = platform::InstanceClaim::claim(dir, {{"vellumly"}, "/"});
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<platform::InstanceServer>>(third));
}

// The real program: a second start hands its file to the running one and exits 0.
TEST(SecondStart, LaterProgramExitsAndTheRunningOneEmitsOpenFileOnce) {
  testing::TempHome home;
  testing::write_file(home.home() / "notes" / "a.md", "a");
  testing::write_file(home.home() / "notes" / "b.md", "b");
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
  // Relative paths are tested against the running program's folder and sent as typed: both
  // starts run in the notes folder.
  testing::Child first({VELLUMLY_BINARY, "--serve", "--port", "0", "--test-hooks"}, (home.home() / "notes").string());
  auto url = first.line();
  ASSERT_TRUE(url) << "the program printed no address";
  const std::string origin = url->substr(0, url->find("/?token="));
  const std::string token = url->substr(url->find("token=") + 6);
  const int port = std::stoi(origin.substr(origin.rfind(':') + 1));
  const httplib::Headers auth = {{"Authorization", "Bearer " + token}, {"Host", "127.0.0.1:" + std::to_string(port)},
                                 {"X-Vellumly-Page", "p1"}};

  std::mutex mutex;
  std::string stream;
  std::atomic<bool> stop{false};
  std::thread reader;
  struct Joiner {
    std::thread& t;
    std::atomic<bool>& stop;
    testing::Child& program;
    ~Joiner() {
      stop = true;
      program.signal(SIGKILL);  // ends the stream if the test stopped half-way
      if (t.joinable()) t.join();
    }
  } joiner{reader, stop, first};
  reader = std::thread([&] {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(60, 0);
    client.Get("/events?page=p1", auth, [&](const char* data, size_t n) {
      std::lock_guard lock(mutex);
      stream.append(data, n);
      return !stop.load();
    });
  });
  auto seen = [&](const std::string& what) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(mutex);
        if (stream.find(what) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  ASSERT_TRUE(seen("\"hello\""));
  httplib::Client client("127.0.0.1", port);
  auto listen = client.Post("/ipc/plugin:event%7Clisten", auth, R"({"event":"open-file","target":{"kind":"Any"},"handler":7})",
                            "application/json");
  ASSERT_TRUE(listen && listen->status == 200);

  testing::Child later({VELLUMLY_BINARY, "-x", "missing.md", "a.md", "b.md"}, (home.home() / "notes").string());
  EXPECT_EQ(later.wait(), 0);
  EXPECT_FALSE(later.line(std::chrono::milliseconds(100))) << "a later start opens nothing of its own";
  testing::Child empty({VELLUMLY_BINARY}, (home.home() / "notes").string());
  EXPECT_EQ(empty.wait(), 0);

  ASSERT_TRUE(seen("open-file"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stop = true;
  // A last event so the reader sees the stop flag.
  client.Post("/ipc/plugin:vellumly-test%7Cemit", auth, R"({"event":"other"})", "application/json");
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(), 0);
  if (reader.joinable()) reader.join();
  std::lock_guard lock(mutex);
  std::size_t count = 0;
  for (std::size_t pos = 0; (pos = stream.find("\"event\":\"open-file\"", pos)) != std::string::npos; ++pos) ++count;
  EXPECT_EQ(count, 1u) << stream;
  EXPECT_NE(stream.find(R"("payload":"a.md")"), std::string::npos) << stream;
}

}  // namespace
}  // namespace vellumly::app
