#include "shell/browser_door.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "app/settings.hpp"
#include "app/shared_states.hpp"
#include "app/chat_history.hpp"
#include "app/commands.hpp"
#include "core/app.hpp"
#include "support/temp_home.hpp"

namespace vellumly::shell {
namespace {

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

// The page's policy lists a hash per script of the front end and outgrows the HTTP client's
// header-line limit, so the page itself is fetched over a plain socket.
struct RawResponse {
  int status = 0;
  std::string headers;
};

RawResponse raw_get(std::uint16_t port, const std::string& request_text) {
  RawResponse out;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return out;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request_text.data(), request_text.size(), 0) == static_cast<ssize_t>(request_text.size())) {
    std::string data;
    char buf[4096];
    while (data.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      data.append(buf, static_cast<std::size_t>(n));
    }
    if (data.rfind("HTTP/1.1 ", 0) == 0) out.status = std::atoi(data.c_str() + 9);
    out.headers = data.substr(0, data.find("\r\n\r\n"));
  }
  ::close(fd);
  return out;
}

std::string header_value(const std::string& headers, const std::string& name) {
  std::string key = "\r\n" + name + ": ";
  auto pos = headers.find(key);
  if (pos == std::string::npos) return {};
  pos += key.size();
  return headers.substr(pos, headers.find("\r\n", pos) - pos);
}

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
    core = std::make_unique<ShellCore>(app, app::commands(), generated_context(embedded_assets(), {}), app::chat_history_database());
    door = std::make_unique<BrowserDoor>(*core, token);
    std::string error;
    ASSERT_TRUE(door->bind(0, error)) << error;
    server = std::thread([this] { door->run(); });
    testing::write_file(home.home() / "Notes" / "pic.png", "png");
  }

  void TearDown() override {
    door->stop();
    server.join();
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(door->port()); }

  httplib::Result request(const std::string& method, const std::string& path, httplib::Headers headers) {
    httplib::Client client("127.0.0.1", door->port());
    client.set_read_timeout(5, 0);
    return method == "POST" ? client.Post(path.c_str(), headers, "{}", "application/json")
                            : client.Get(path.c_str(), headers);
  }

  // The status alone: reading stops after the headers (the page stream never ends by itself).
  int status_of(const std::string& method, const std::string& path, httplib::Headers headers) {
    if (method == "POST") {
      auto res = request(method, path, std::move(headers));
      return res ? res->status : -1;
    }
    httplib::Client client("127.0.0.1", door->port());
    client.set_read_timeout(5, 0);
    int status = -1;
    client.Get(
        path, headers,
        [&](const httplib::Response& r) {
          status = r.status;
          return false;
        },
        [](const char*, size_t) { return false; });
    return status;
  }
};

TEST_F(Door, RefusesEveryRouteWithoutTheTokenOrWithAForeignHostOrOrigin) {
  const std::string asset = "/asset/" + encode_component((home.home() / "Notes" / "pic.png").string());
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "/"}, {"GET", "/index.html"}, {"GET", "/favicon.svg"}, {"POST", "/ipc/is_debug_build"},
      {"POST", "/ipc/plugin:app%7Cversion"}, {"GET", "/events?page=p1"}, {"GET", asset}, {"GET", "/?token=" + token}};
  const std::string bearer = "Bearer " + token;
  const std::string port = std::to_string(door->port());
  struct Fault {
    std::string name;
    httplib::Headers headers;
  };
  const std::vector<Fault> faults = {
      {"no token", {{"Host", host()}}},
      {"wrong token", {{"Host", host()}, {"Authorization", "Bearer " + std::string(64, '0')}}},
      {"wrong cookie", {{"Host", host()}, {"Cookie", "vellumly_token=abc"}}},
      {"rebinding host", {{"Host", "evil.test:" + port}, {"Authorization", bearer}}},
      {"localhost host", {{"Host", "localhost:" + port}, {"Authorization", bearer}}},
      {"other port", {{"Host", "127.0.0.1:1"}, {"Authorization", bearer}}},
      {"foreign origin", {{"Host", host()}, {"Authorization", bearer}, {"Origin", "http://evil.test"}}},
      {"null origin", {{"Host", host()}, {"Authorization", bearer}, {"Origin", "null"}}},
      {"cross-site fetch", {{"Host", host()}, {"Authorization", bearer}, {"Sec-Fetch-Site", "cross-site"}}},
  };
  for (const auto& [method, path] : routes) {
    for (const auto& fault : faults) {
      // The launch address itself carries the token: only host and origin faults apply to it.
      if (path.rfind("/?token=", 0) == 0 && fault.name.find("token") != std::string::npos) continue;
      if (path.rfind("/?token=", 0) == 0 && fault.name == "wrong cookie") continue;
      EXPECT_EQ(status_of(method, path, fault.headers), 403) << method << " " << path << " / " << fault.name;
    }
  }
}

TEST_F(Door, TheLaunchAddressSetsAStrictCookieAndLeavesTheTokenBehind) {
  auto res = request("GET", "/?token=" + token, {{"Host", host()}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 303);
  EXPECT_EQ(res->get_header_value("Location"), "/");
  EXPECT_EQ(res->get_header_value("Set-Cookie"), "vellumly_token=" + token + "; Path=/; HttpOnly; SameSite=Strict");
  auto wrong = request("GET", "/?token=" + token.substr(1) + "0", {{"Host", host()}});
  EXPECT_EQ(wrong->status, 403);
}

TEST_F(Door, ServesPagesCallsAndAssetsWithTheToken) {
  const httplib::Headers ok = {{"Host", host()}, {"Cookie", "vellumly_token=" + token},
                               {"Origin", "http://" + host()}};
  EXPECT_EQ(status_of("GET", "/events?page=p1", ok), 200);
  auto page = raw_get(door->port(), "GET / HTTP/1.1\r\nHost: " + host() + "\r\nCookie: vellumly_token=" + token +
                                         "\r\nOrigin: http://" + host() + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(header_value(page.headers, "Content-Security-Policy"), core->context().page_policy("/index.html"));

  auto call = request("POST", "/ipc/is_debug_build", ok);
  EXPECT_EQ(call->status, 200);
  EXPECT_EQ(call->body, core::kDebugBuild ? "true" : "false");

  auto version = request("POST", "/ipc/plugin:app%7Cversion", ok);
  EXPECT_EQ(version->body, "\"1.0.9\"");
  auto denied = request("POST", "/ipc/plugin:sql%7Cclose", ok);
  EXPECT_EQ(denied->status, 400);
  EXPECT_EQ(denied->body, "\"Command plugin:sql|close not allowed by ACL\"");
  auto unknown = request("POST", "/ipc/read_di", ok);
  EXPECT_EQ(unknown->body, "\"Command read_di not found\"");

  httplib::Client client("127.0.0.1", door->port());
  auto asset = client.Get(("/asset/" + encode_component((home.home() / "Notes" / "pic.png").string())).c_str(), ok);
  ASSERT_TRUE(asset);
  EXPECT_EQ(asset->status, 200);
  EXPECT_EQ(asset->body, "png");
  EXPECT_EQ(asset->get_header_value("Content-Type"), "image/png");
}

TEST_F(Door, ATakenPortIsAClearFailure) {
  BrowserDoor second(*core, token);
  std::string error;
  EXPECT_FALSE(second.bind(door->port(), error));
  EXPECT_NE(error.find("127.0.0.1:" + std::to_string(door->port())), std::string::npos) << error;
  EXPECT_NE(error.find("--port"), std::string::npos) << error;
}

TEST(LivePage, ANewerPageTakesOverAndTheOlderIsTold) {
  testing::TempHome home;
  core::App app{{"vellumly"}, app::settings_from_env()};
  ShellCore core(app, app::commands(), generated_context(embedded_assets(), {}), app::chat_history_database());
  auto first = core.attach_page("A");
  EXPECT_EQ(first->pop(std::chrono::milliseconds(0)).value_or(""), R"({"kind":"hello","page":"A","testHooks":false,"door":"browser"})");
  EXPECT_TRUE(core.page_may_call("A"));
  auto second = core.attach_page("B");
  EXPECT_EQ(first->pop(std::chrono::milliseconds(0)).value_or(""), R"({"kind":"replaced"})");
  EXPECT_TRUE(first->closed());
  EXPECT_FALSE(core.page_may_call("A"));
  EXPECT_TRUE(core.page_may_call("B"));
  EXPECT_TRUE(core.page_may_call(""));  // a client that is not a page
  // Events reach only the live page's listeners.
  std::promise<core::Outcome> listened;
  core.invoke("plugin:event|listen", R"({"event":"open-file","target":{"kind":"Any"},"handler":7})", "B", "main",
              [&](core::Outcome o) { listened.set_value(o); });
  auto id = listened.get_future().get().value;
  second->pop(std::chrono::milliseconds(0));  // hello
  core.emit("open-file", "/home/a/x.md");
  EXPECT_EQ(second->pop(std::chrono::milliseconds(0)).value_or(""),
            R"({"kind":"event","handler":7,"event":"open-file","id":)" + id.dump() + R"(,"payload":"/home/a/x.md"})");
  core.emit("workspace-changed", nullptr);
  EXPECT_FALSE(second->pop(std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace vellumly::shell
