/*
 * Checks the desktop window at three levels: the navigation decision as a plain function, the
 * libraries a serving process has mapped, and a full run of the program on a virtual display. The
 * last two start the built binary as a child and judge it from outside, by its printed lines,
 * memory map, exit code and the files it leaves. The full run is steered by environment variables
 * that must be set before the child starts, and it is skipped where xvfb-run is missing.
 */
#include "shell/native_door.hpp"

#include <arpa/inet.h>
#include <cairo.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <gtest/gtest.h>

#include <set>

#include "app/child.hpp"
#include "support/temp_home.hpp"

namespace vellumly::shell {
namespace {

namespace fs = std::filesystem;

TEST(NativeWindow, NavigationStaysOnTheAppsOwnOrigin) {
  const std::string origin = "http://127.0.0.1:27000";
  struct Case {
    std::string uri;
    bool main_frame;
    NavigationVerdict verdict;
  };
  // Two addresses begin with the origin's exact text, port 270001 and the host ending in
  // .evil.test, yet must open externally, so a bare prefix comparison would fail here. The frame
  // matters too: a blob of the app's own origin is allowed in a subframe but blocked as the main
  // page, and an outside https page is handed out from the main frame but blocked in a subframe.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:27000/?token=abc", true, NavigationVerdict::Allow},
      {"http://127.0.0.1:27000/#token=abc", true, NavigationVerdict::Allow},
      {"http://127.0.0.1:27000/", true, NavigationVerdict::Allow},
      {"http://127.0.0.1:27000", true, NavigationVerdict::Allow},
      {"http://127.0.0.1:270001/", true, NavigationVerdict::OpenExternally},
      {"http://127.0.0.1:27000.evil.test/", true, NavigationVerdict::OpenExternally},
      {"http://127.0.0.1:27001/", true, NavigationVerdict::OpenExternally},
      {"https://example.org/docs", true, NavigationVerdict::OpenExternally},
      {"file:///etc/passwd", true, NavigationVerdict::Block},
      {"javascript:alert(1)", true, NavigationVerdict::Block},
      {"blob:http://127.0.0.1:27000/1234", false, NavigationVerdict::Allow},
      {"about:blank", false, NavigationVerdict::Allow},
      {"blob:http://127.0.0.1:27000/1234", true, NavigationVerdict::Block},
      {"blob:https://example.org/1234", false, NavigationVerdict::Block},
      {"https://example.org/", false, NavigationVerdict::Block},
      {"mailto:support@vellumly.app?subject=Vellumly%20problem%20report&body=a%20b", true, NavigationVerdict::OpenExternally},
      {"mailto:support@vellumly.app", false, NavigationVerdict::Block},
      {"MAILTO:x@y", true, NavigationVerdict::Block},
  };
  for (const auto& c : cases) EXPECT_EQ(navigation_verdict(c.uri, origin, c.main_frame), c.verdict) << c.uri;
}

// A start that serves to a browser never maps the window's GTK and WebKit stack: loading it
// is most of a cold start's time and memory.
TEST(NativeWindow, AServingStartLoadsNoWindowLibraries) {
  testing::TempHome home;
  testing::Child served({VELLUMLY_BINARY, "--serve", "--port", "0"});
  ASSERT_TRUE(served.line().has_value());  // the address: start-up is over
  const std::string maps = testing::read_file("/proc/" + std::to_string(served.pid()) + "/maps");
  // Proves that the map was read and belongs to the running program; an empty text would pass all
  // the absence checks below.
  ASSERT_NE(maps.find("libsqlite3"), std::string::npos);
  for (const char* library : {"libgtk-3", "libwebkit2gtk", "libjavascriptcoregtk", vellumly::shell::kWindowModuleName}) {
    EXPECT_EQ(maps.find(library), std::string::npos) << library;
  }
}

// Binding to port 0 lets the kernel pick an unused port, and getsockname reads back which one it
// chose. The socket is closed so that the program can bind the same number.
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

// The real program in its window on a virtual display: the window's page drives an invoke, an
// event, a channel, a refused plugin call, local storage and an outside link through the real
// bridge, then saves a screenshot. Two starts on the same port share local storage.
TEST(NativeWindow, ShowsTheFrontEndAndCarriesInvokeEventAndChannel) {
  if (access("/usr/bin/xvfb-run", X_OK) != 0) GTEST_SKIP() << "xvfb-run is not installed; the window cannot be shown";
  testing::TempHome home;
  const fs::path shot = home.root() / "window.png";
  const fs::path opener = home.root() / "opener.sh";
  const fs::path opened = home.root() / "opened.txt";
  // Each opened link appends one line to opened.txt, so the file shows both what was opened and
  // how often.
  testing::write_file(opener, "#!/bin/sh\necho \"$@\" >> " + opened.string() + "\n");
  fs::permissions(opener, fs::perms::owner_all);
  setenv("VELLUMLY_URL_OPENER", opener.c_str(), 1);
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  // Matters in an address-sanitizer build, where a leak report at exit would change the exit code
  // checked below.
  setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
  unsetenv("WAYLAND_DISPLAY");
  // Both starts need the same port: local storage belongs to an origin, and the port is part of
  // it, so a new port would read null again.
  const std::string port = std::to_string(free_port());

  // The first start must find nothing stored and the second must find what the first one left,
  // which is why the home folder is made outside the loop.
  for (const std::string stored : {"null", "\"kept\""}) {
    std::vector<std::string> argv{"xvfb-run", "-a", VELLUMLY_BINARY, "--port", port, "--test-hooks", "--self-test"};
    if (stored == "null") argv.insert(argv.end(), {"--screenshot", shot.string()});
    testing::Child window(argv);
    std::optional<std::string> result;
    // Other output is skipped. If the lines end or none comes in time, the result stays empty and
    // the assertion below reports it.
    while (auto line = window.line(std::chrono::seconds(120))) {
      if (line->rfind("self-test", 0) == 0) {
        result = line;
        break;
      }
    }
    ASSERT_TRUE(result) << "the window printed no self-test result";
    EXPECT_EQ(*result,
              R"(self-test: {"version":"1.0.9","event":{"from":"window"},"channel":["a","b","c"],)"
              R"("refused":"Command plugin:sql|close not allowed by ACL","stored":)" + stored + R"(,"stayed":true})");
    EXPECT_EQ(window.wait(std::chrono::seconds(60)), 0);
  }
  unsetenv("VELLUMLY_URL_OPENER");
  EXPECT_EQ(testing::read_file(opened), "https://example.org/from-the-window\nhttps://example.org/from-the-window\n");

  cairo_surface_t* png = cairo_image_surface_create_from_png(shot.c_str());
  ASSERT_EQ(cairo_surface_status(png), CAIRO_STATUS_SUCCESS);
  const int width = cairo_image_surface_get_width(png);
  const int height = cairo_image_surface_get_height(png);
  EXPECT_GE(width, 400);
  EXPECT_GE(height, 300);
  // The page drew something: more than a blank window's one or two colours.
  std::set<std::uint32_t> colours;
  const unsigned char* data = cairo_image_surface_get_data(png);
  const int stride = cairo_image_surface_get_stride(png);
  for (int y = 0; y < height; y += 2) {
    // Samples every second pixel each way. Rows are addressed by stride because cairo may pad
    // them, so x = 10, y = 4 lies at 4 * stride + 40.
    for (int x = 0; x < width; x += 2) colours.insert(*reinterpret_cast<const std::uint32_t*>(data + y * stride + x * 4));
  }
  cairo_surface_destroy(png);
  EXPECT_GT(colours.size(), 8u);
}

}  // namespace
}  // namespace vellumly::shell
