// The real program in its window on a virtual display, driven the way a user drives it: keys
// typed with xdotool, the close a window manager sends, a drag from another program.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "app/child.hpp"
#include <nlohmann/json.hpp>
#include "support/temp_home.hpp"

namespace vellumly::shell {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// How long a window may take to show its page on a loaded machine.
constexpr std::chrono::seconds kPageReady{120};
constexpr std::chrono::seconds kEventWait{30};
constexpr std::chrono::seconds kDragBeginWait{2};
constexpr int kDragAttempts = 10;
constexpr int kDropAttempts = 5;

int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

bool have(const char* program) {
  const std::string command = std::string("command -v ") + program + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

// Runs a program to its end and returns its standard output.
std::string run(const std::vector<std::string>& argv) {
  testing::Child child(argv);
  std::string out;
  while (auto line = child.line(std::chrono::seconds(20))) out += *line + "\n";
  child.wait(std::chrono::seconds(20));
  return out;
}

// Xvfb on a display of its own, for the life of the test.
class VirtualDisplay {
 public:
  VirtualDisplay() : server_({"Xvfb", "-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"}) {
    if (auto n = server_.line(std::chrono::seconds(30))) name_ = ":" + *n;
  }
  const std::string& name() const { return name_; }

 private:
  testing::Child server_;
  std::string name_;
};

// Runs in the window's page before its own scripts, on every load: no splash and no setup guide,
// then, once the workspace is ready, the editor of the open note (if any) takes the keyboard with
// the caret at the end, and the page reports what its storage holds and every drag event on its
// console, which the window writes out (the door answers only the window's own page).
constexpr const char* kPageScript = R"JS(
(() => {
  window.vellumlyTimings = { splashHoldMs: 0, splashFadeMs: 0 };
  try {
    if (localStorage.getItem('vellumly-onboarding-v3-complete') === null) {
      localStorage.setItem('vellumly-onboarding-v3-complete', 'true');
    }
  } catch {}
  const until = async (test, ms) => {
    const deadline = Date.now() + ms;
    for (;;) {
      const v = test();
      if (v) return v;
      if (Date.now() > deadline) return null;
      await new Promise((r) => setTimeout(r, 50));
    }
  };
  const report = async () => {
    await until(() => window.vellumlyBridge && document.querySelector('[data-workspace-ready="true"]'), 100000);
    const editor = await until(() => document.querySelector('.ProseMirror[contenteditable="true"]'), 5000);
    if (editor) {
      editor.focus();
      const range = document.createRange();
      range.selectNodeContents(editor);
      range.collapse(false);
      getSelection().removeAllRanges();
      getSelection().addRange(range);
    }
    for (const type of ['enter', 'over', 'drop', 'leave']) {
      await window.vellumlyBridge.listenEvent('vellumly://drag-' + type,
        (e) => console.log('window-test drag-' + type + ' ' + JSON.stringify(e.payload)));
    }
    const tabs = localStorage.getItem('vellumly-tabs-state');
    console.log('window-test ready ' + JSON.stringify({ tabs, editor: !!editor }));
  };
  addEventListener('DOMContentLoaded', () => void report());
})();
)JS";

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"Xvfb", "xdotool"}) {
      if (!have(p)) GTEST_SKIP() << p << " is not installed";
    }
    ASSERT_FALSE(display_.name().empty()) << "Xvfb did not start";
    setenv("DISPLAY", display_.name().c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    setenv("VELLUMLY_TEST_CONSOLE", "1", 1);
    script_ = home_.root() / "page.js";
    testing::write_file(script_, kPageScript);
  }
  void TearDown() override {
    unsetenv("DISPLAY");
    unsetenv("VELLUMLY_TEST_CONSOLE");
  }

  // Starts the window with the page's console on its output.
  std::unique_ptr<testing::Child> start(const std::vector<std::string>& files) {
    std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", VELLUMLY_BINARY, "--port", port_,
                                  "--test-hooks", "--test-script", script_.string()};
    argv.insert(argv.end(), files.begin(), files.end());
    return std::make_unique<testing::Child>(argv);
  }

  // The next report of the page's script named `what` (its JSON), or none; every report seen
  // goes to `reports`.
  std::optional<Json> report(testing::Child& program, const std::string& what,
                             std::chrono::milliseconds timeout = kEventWait) {
    const std::string marker = "CONSOLE LOG window-test ";
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto line = program.line(left);
      if (!line) return std::nullopt;
      auto at = line->find(marker);
      if (at == std::string::npos) continue;
      const std::string rest = line->substr(at + marker.size());
      const auto space = rest.find(' ');
      const std::string name = rest.substr(0, space);
      reports.push_back(name);
      if (name == what) return Json::parse(rest.substr(space + 1));
    }
  }
  std::vector<std::string> reports;

  std::string window_id() {
    std::string out = run({"xdotool", "search", "--onlyvisible", "--name", "^Vellumly$"});
    return out.substr(0, out.find('\n'));
  }

  testing::TempHome home_;
  VirtualDisplay display_;
  fs::path script_;
  // Both starts use one origin, so they share the page's storage.
  std::string port_ = std::to_string(free_port());
};

// Typing and then closing the window at once loses nothing: the close waits for the page to
// store the text, and the next start finds every character.
TEST_F(WindowTest, TextTypedJustBeforeTheCloseIsThereAfterARestart) {
  const fs::path note = home_.home() / "notes" / "note.md";
  testing::write_file(note, "# Note\n\nfirst line\n");
  const std::string typed = "quick brown fox jumps over";
  {
    auto w = start({note.string()});
    auto ready = report(*w, "ready", kPageReady);
    ASSERT_TRUE(ready) << "the page did not become ready";
    ASSERT_TRUE((*ready)["editor"].get<bool>()) << "the note's editor did not show";
    const std::string id = window_id();
    ASSERT_FALSE(id.empty());
    run({"xdotool", "windowfocus", "--sync", id});
    run({"xdotool", "type", "--delay", "5", typed});
    run({VELLUMLY_X_HELPER, "close", id});
    EXPECT_EQ(w->wait(std::chrono::seconds(30)), 0);
  }
  // The note itself was never saved: the text lives on as the tab's unsaved text.
  EXPECT_EQ(testing::read_file(note), "# Note\n\nfirst line\n");
  auto w = start({});
  auto ready = report(*w, "ready", kPageReady);
  ASSERT_TRUE(ready);
  const auto tabs = Json::parse((*ready)["tabs"].get<std::string>());
  std::string content;
  for (const auto& tab : tabs["tabs"]) {
    if (tab.value("path", Json()).is_string() && tab["path"].get<std::string>() == note.string()) {
      content = tab.value("content", "");
    }
  }
  EXPECT_NE(content.find("first line" + typed), std::string::npos) << content;
  w->signal(SIGTERM);
  EXPECT_EQ(w->wait(std::chrono::seconds(30)), 0);
}

// A drag that passes over the window and goes back to its source does nothing; only letting go
// over the window drops.
TEST_F(WindowTest, OnlyAnActualDropDrops) {
  const fs::path dropped = home_.home() / "dropped.md";
  testing::write_file(dropped, "# Dropped\n");
  auto w = start({});
  ASSERT_TRUE(report(*w, "ready", kPageReady));
  // The window carries the program's name and icon, which the desktop matches to its launcher.
  if (have("xprop")) {
    const std::string id = window_id();
    EXPECT_EQ(run({"xprop", "-id", id, "WM_CLASS"}),
              "WM_CLASS(STRING) = \"com.tolemlabs.vellumly\", \"com.tolemlabs.vellumly\"\n");
    EXPECT_NE(run({"xprop", "-id", id, "WM_HINTS"}).find("bitmap id # to use for icon"), std::string::npos);
  }
  testing::Child source({VELLUMLY_X_HELPER, "drag-source", "1400", "40", "file://" + dropped.string()});
  ASSERT_EQ(source.line(std::chrono::seconds(30)), "ready");

  auto mouse = [](std::vector<std::string> steps) {
    steps.insert(steps.begin(), "xdotool");
    run(steps);
  };
  // The source takes a moment after a drag before it starts the next one: a press that did not
  // start a drag is let go and tried again.
  auto begin_drag = [&] {
    for (int attempt = 0; attempt < kDragAttempts; ++attempt) {
      mouse({"mousemove", "1480", "120", "mousedown", "1", "mousemove", "1470", "110", "mousemove", "1450", "100"});
      if (source.line(kDragBeginWait) == "drag-begin") return true;
      mouse({"mouseup", "1"});
    }
    return false;
  };
  // How the source's drag ended: "failed" when nothing took it, "dropped" when a drop did, or ""
  // when the source said nothing in time.
  auto drag_ended = [&]() -> std::string {
    bool failed = false;
    for (;;) {
      auto line = source.line(kEventWait);
      if (!line) return "";
      if (*line == "drag-failed") failed = true;
      if (*line == "drag-end") return failed ? "failed" : "dropped";
    }
  };
  // Over the window and back to the source, where the button goes up.
  ASSERT_TRUE(begin_drag());
  mouse({"mousemove", "400", "300"});
  ASSERT_TRUE(report(*w, "drag-over")) << "the drag did not reach the window";
  mouse({"mousemove", "410", "310"});
  mouse({"mousemove", "1480", "120"});
  ASSERT_TRUE(report(*w, "drag-leave"));
  mouse({"mouseup", "1"});
  ASSERT_EQ(drag_ended(), "failed");

  // Again, and this time the button goes up over the window. The web view answers a position
  // only once its page has seen it, and a release before any answer is no drop: the source says
  // so, and the drag is made again.
  const std::size_t first_drag_reports = reports.size();
  bool dropped_here = false;
  for (int attempt = 0; attempt < kDropAttempts && !dropped_here; ++attempt) {
    ASSERT_TRUE(begin_drag());
    mouse({"mousemove", "400", "300"});
    ASSERT_TRUE(report(*w, "drag-over"));
    mouse({"mousemove", "410", "310"});
    mouse({"mouseup", "1"});
    const std::string ended = drag_ended();
    ASSERT_NE(ended, "") << "the drag source did not end its drag";
    dropped_here = ended == "dropped";
  }
  ASSERT_TRUE(dropped_here) << "no release over the window was taken as a drop";
  auto drop = report(*w, "drag-drop");
  ASSERT_TRUE(drop);
  EXPECT_EQ((*drop)["paths"], Json::array({dropped.string()}));

  // Everything the window said, in order: no drop while the first drag only passed over, and one
  // drop in all.
  const auto drops_among = [&](std::size_t count) {
    return std::count(reports.begin(), reports.begin() + static_cast<std::ptrdiff_t>(count), std::string("drag-drop"));
  };
  EXPECT_EQ(drops_among(first_drag_reports), 0) << "a drop while the first drag only passed over";
  EXPECT_EQ(drops_among(reports.size()), 1);
  w->signal(SIGTERM);
  EXPECT_EQ(w->wait(std::chrono::seconds(30)), 0);
}

}  // namespace
}  // namespace vellumly::shell
