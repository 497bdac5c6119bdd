/*
 * Tests what happens when the program is started while another instance runs, from the inside out.
 * First on_second_instance is called directly, with a sink that records the events it sends. Then
 * come the parts that join two starts: the hand-over text, the private runtime folder, and the
 * claim that makes one start the server and turns the next into a sender. Last, real processes are
 * run, and a page connected to the first one receives the event while the later ones are judged by
 * exit code and output.
 */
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

// Keeps a copy of each event in order of arrival, so a test can inspect them after the call that
// sent them has returned.
class RecordingSink : public core::EventSink {
 public:
  void emit(std::string_view event, const core::Json& payload) override { events.emplace_back(event, payload); }
  std::vector<std::pair<std::string, core::Json>> events;
};

TEST(SecondStart, FocusesAndOpensTheFirstExistingFile) {
  testing::TempHome home;
  testing::write_file(home.home() / "a.md", "a");
  testing::write_file(home.home() / "b.md", "b");
  // This file exists, so the case that passes its name shows that an argument starting with a dash
  // is not taken as a file.
  testing::write_file(home.home() / "-dash.md", "d");
  fs::create_directories(home.home() / "folder");
  const std::string a = (home.home() / "a.md").string();
  const std::string b = (home.home() / "b.md").string();
  struct Case {
    std::vector<std::string> argv;
    std::string cwd;
    // The absolute path expected in the open-file event, or nullopt when no event may be sent.
    std::optional<std::string> opened;
  };
  const std::vector<Case> cases = {
      {{"vellumly", "-v", a, b}, "/elsewhere", a},
      // A relative path is found from the later start's folder and sent as an absolute path.
      {{"vellumly", "b.md"}, home.home().string(), b},
      {{"vellumly", "./missing.md", "../home/a.md"}, home.home().string(), a},
      {{"vellumly", "a.md"}, "/elsewhere", std::nullopt},
      {{"vellumly"}, "/elsewhere", std::nullopt},
      {{"vellumly", (home.home() / "folder").string()}, "/elsewhere", std::nullopt},
      {{"vellumly", (home.home() / "missing.md").string()}, "/elsewhere", std::nullopt},
      {{"vellumly", "-dash.md"}, home.home().string(), std::nullopt},
  };
  for (const auto& c : cases) {
    core::App app({"vellumly"}, settings_from_env());
    RecordingSink sink;
    app.set_event_sink(&sink);
    int focused = 0;
    on_second_instance(app, c.argv, c.cwd, [&] { ++focused; });
    // `sink` is declared after `app` and so destroyed before it; detaching it keeps the app from
    // holding a pointer to a dead object.
    app.set_event_sink(nullptr);
    // The window comes forward once in every case, also when no argument names a file that can be
    // opened.
    EXPECT_EQ(focused, 1);
    if (c.opened) {
      ASSERT_EQ(sink.events.size(), 1u) << c.argv.back();
      EXPECT_EQ(sink.events[0].first, "open-file");
      EXPECT_EQ(sink.events[0].second, *c.opened);
    } else {
      EXPECT_TRUE(sink.events.empty()) << c.argv.back();
    }
  }
}

TEST(SingleInstance, HandOverTextIsStrict) {
  // The quotes and the two-byte UTF-8 character must survive the round trip unchanged.
  platform::HandOver h{{"vellumly", "a \"b\".md", "\xc3\xa9"}, "/home/u"};
  auto back = platform::decode_hand_over(platform::encode_hand_over(h));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->argv, h.argv);
  EXPECT_EQ(back->cwd, h.cwd);
  // In order: no text, the wrong top-level type, a missing cwd, an argument that is not a string,
  // a repeated key, and text after the end. Each must be refused as a whole.
  for (const std::string bad : {"", "[]", R"({"argv":[]})", R"({"argv":[1],"cwd":""})",
                                R"({"argv":[],"cwd":"","cwd":"x"})", R"({"argv":[],"cwd":""} x)"}) {
    EXPECT_FALSE(platform::decode_hand_over(bad)) << bad;
  }
}

TEST(SingleInstance, RuntimeFolderIsClosedToOthers) {
  testing::TempHome home;
  const fs::path dir = home.runtime() / "com.tolemlabs.vellumly";
  // nullopt means success here; a value is returned on failure, as for the regular file at the end
  // of this test.
  EXPECT_EQ(platform::prepare_runtime_dir(dir), std::nullopt);
  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The folder is loosened on purpose: preparing it again must bring an existing folder back to
  // 0700, not just create new ones that way.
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
  // The promise passes the message to the test whichever thread runs the handler, and get() below
  // blocks until it has. A promise takes one value only, so this handler fits exactly one
  // hand-over.
  server->serve([&](platform::HandOver h) { got.set_value(std::move(h)); });
  auto second = platform::InstanceClaim::claim(dir, {{"vellumly", "x.md"}, "/tmp"});
  EXPECT_TRUE(std::holds_alternative<platform::HandedOver>(second));
  auto handed = got.get_future().get();
  EXPECT_EQ(handed.argv, (std::vector<std::string>{"vellumly", "x.md"}));
  EXPECT_EQ(handed.cwd, "/tmp");
  // The server object still exists at this point, so it is release() itself, not destruction, that
  // frees the claim for the third start.
  server->release();
  auto third = platform::InstanceClaim::claim(dir, {{"vellumly"}, "/"});
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<platform::InstanceServer>>(third));
}

// A later start with its standard output and error together, and its exit code.
struct Ended {
  int code;
  std::string output;
};
Ended run_later(std::vector<std::string> args, const std::string& cwd) {
  // After the script, sh takes the next argument as $0, so exec starts the program and passes the
  // rest on unchanged as "$@". Because exec replaces the shell, the exit code read below is the
  // program's own.
  args.insert(args.begin(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", VELLUMLY_BINARY});
  testing::Child child(args, cwd);
  std::string out;
  while (auto line = child.line(std::chrono::seconds(30))) out += *line + "\n";
  return {child.wait(), out};
}

// The real program: a later start hands its file to the running one, found from the later
// start's own folder, and says what happened in its exit code and on standard error.
TEST(SecondStart, LaterProgramHandsOverItsFileAndSaysWhatHappened) {
  testing::TempHome home;
  testing::write_file(home.home() / "notes" / "a.md", "a");
  testing::write_file(home.home() / "notes" / "b.md", "b");
  fs::create_directories(home.home() / "elsewhere");
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
  // The first instance runs in a folder without an a.md, so a relative name can only be found
  // through the later start's folder.
  testing::Child first({VELLUMLY_BINARY, "--serve", "--port", "0", "--test-hooks"}, (home.home() / "elsewhere").string());
  auto url = first.line();
  ASSERT_TRUE(url) << "the program printed no address";
  // The printed line has the form origin/#token=value. The 7 is the length of "#token=", and the
  // port is what follows the last colon of the origin.
  const std::string origin = url->substr(0, url->find("/#token="));
  const std::string token = url->substr(url->find("#token=") + 7);
  const int port = std::stoi(origin.substr(origin.rfind(':') + 1));
  testing::PageClient page(port);
  ASSERT_TRUE(page.connect());
  ASSERT_TRUE(page.hello(token, "p1"));
  auto listen = page.call("plugin:event|listen", {{"event", "open-file"}, {"target", {{"kind", "Any"}}}, {"handler", 7}});
  ASSERT_TRUE(listen && listen->contains("ok"));

  const std::string notes = (home.home() / "notes").string();
  // The missing name is reported and skipped, a.md is opened, and b.md is passed over without a
  // message. One opened file is enough for exit code 0.
  auto later = run_later({"missing.md", "a.md", "b.md"}, notes);
  EXPECT_EQ(later.code, 0) << later.output;
  EXPECT_EQ(later.output,
            "vellumly: cannot open \"missing.md\": there is no such file\n"
            "vellumly: Vellumly is already running; its window opened " + notes + "/a.md\n");
  auto opened = page.wait_for([](const auto& m) { return m.value("event", "") == "open-file"; });
  ASSERT_TRUE(opened);
  EXPECT_EQ((*opened)["payload"], notes + "/a.md");

  struct Case {
    std::vector<std::string> args;
    int code;
    std::string output_starts;
  };
  // Code 0 means nothing was asked for beyond coming forward, 4 that files were named but none
  // could be opened, and 2 a usage error, which wins even though a.md exists.
  const std::vector<Case> cases = {
      {{}, 0, "vellumly: Vellumly is already running; its window came forward\n"},
      {{"missing.md"}, 4, "vellumly: cannot open \"missing.md\": there is no such file\n"
                          "vellumly: Vellumly is already running; its window came forward, but no file was opened\n"},
      {{"."}, 4, "vellumly: cannot open \".\": it is a folder"},
      {{"-x", "a.md"}, 2, "vellumly: unknown option \"-x\"\n\nUsage: vellumly [OPTION]... [FILE]\n"},
  };
  for (const auto& c : cases) {
    auto r = run_later(c.args, notes);
    // rfind with position 0 can match only at the very start, so this tests for a prefix.
    EXPECT_EQ(r.code, c.code) << r.output;
    EXPECT_EQ(r.output.rfind(c.output_starts, 0), 0u) << r.output;
  }
  // A last event, which comes after any second open-file would have.
  page.call("plugin:event|listen", {{"event", "other"}, {"target", {{"kind", "Any"}}}, {"handler", 8}});
  page.call("plugin:vellumly-test|emit", {{"event", "other"}});
  EXPECT_TRUE(page.wait_for([](const auto& m) { return m.value("event", "") == "other"; }));
  EXPECT_FALSE(page.wait_for([](const auto& m) { return m.value("event", "") == "open-file"; }, std::chrono::milliseconds(0)))
      << "only the start that named an existing file opened one";

  // A frozen first instance: the later start says so and ends with its own code instead of
  // running beside it on the same data.
  first.signal(SIGSTOP);
  auto frozen = run_later({"a.md"}, notes);
  // A stopped process acts on SIGTERM only once it is continued; without this the last wait would
  // not end.
  first.signal(SIGCONT);
  EXPECT_EQ(frozen.code, 3) << frozen.output;
  EXPECT_NE(frozen.output.find("did not answer; close it and start again"), std::string::npos) << frozen.output;
  EXPECT_EQ(frozen.output.find("serving on"), std::string::npos) << "the later start must not serve: " << frozen.output;

  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(), 0);
}

}  // namespace
}  // namespace vellumly::app
