#include "app/second_start.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <thread>

#include "app/settings.hpp"
#include "core/app.hpp"
#include "app/child.hpp"
#include "platform/single_instance.hpp"
#include "support/page_client.hpp"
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
  const std::string origin = url->substr(0, url->find("/#token="));
  const std::string token = url->substr(url->find("#token=") + 7);
  const int port = std::stoi(origin.substr(origin.rfind(':') + 1));
  testing::PageClient page(port);
  ASSERT_TRUE(page.connect());
  ASSERT_TRUE(page.hello(token, "p1"));
  auto listen = page.call("plugin:event|listen", {{"event", "open-file"}, {"target", {{"kind", "Any"}}}, {"handler", 7}});
  ASSERT_TRUE(listen && listen->contains("ok"));

  testing::Child later({VELLUMLY_BINARY, "-x", "missing.md", "a.md", "b.md"}, (home.home() / "notes").string());
  EXPECT_EQ(later.wait(), 0);
  EXPECT_FALSE(later.line(std::chrono::milliseconds(100))) << "a later start opens nothing of its own";
  testing::Child empty({VELLUMLY_BINARY}, (home.home() / "notes").string());
  EXPECT_EQ(empty.wait(), 0);

  auto opened = page.wait_for([](const auto& m) { return m.value("event", "") == "open-file"; });
  ASSERT_TRUE(opened);
  EXPECT_EQ((*opened)["payload"], "a.md");
  // A last event, which comes after any second open-file would have.
  page.call("plugin:event|listen", {{"event", "other"}, {"target", {{"kind", "Any"}}}, {"handler", 8}});
  page.call("plugin:vellumly-test|emit", {{"event", "other"}});
  EXPECT_TRUE(page.wait_for([](const auto& m) { return m.value("event", "") == "other"; }));
  EXPECT_FALSE(page.wait_for([](const auto& m) { return m.value("event", "") == "open-file"; }, std::chrono::milliseconds(0)))
      << "the file is handed over once";
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(), 0);
}

}  // namespace
}  // namespace vellumly::app
