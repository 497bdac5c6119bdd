// Hostile local clients against the real program: each attack is followed by a normal call
// (over HTTP and over the page's socket) that must still answer promptly.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <fstream>
#include <functional>
#include <thread>

#include "app/child.hpp"
#include "shell/browser_door.hpp"
#include "support/page_client.hpp"
#include "support/raw_http.hpp"
#include "support/temp_home.hpp"

namespace vellumly::shell {
namespace {

using namespace std::chrono_literals;
using testing::raw_exchange;
using testing::request_text;

// Time-outs shrunk so each attack settles in a second or two.
constexpr const char* kShortLimits = "idle_ms=1000,request_ms=1500,hello_ms=1000,sql_ms=800";
// How soon a normal call must answer while or after an attack.
constexpr auto kPrompt = 2000ms;

// Resident memory in KiB, read from the kernel's status text; -1 when the file cannot be opened or
// has no such line. Tests take one reading before and one after and compare the difference.
long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // rfind with position 0 matches at the start of the line alone. stol then skips the blanks and
    // stops at the unit.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// True once the door has closed the socket (or after `timeout`, false).
bool closed_by_peer(int fd, std::chrono::milliseconds timeout) {
  // The deadline is fixed once, so a peer that keeps sending bytes cannot stretch the wait: each
  // poll gets what is left of it.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    // Zero is an orderly close and a negative result, such as a reset, counts as closed too.
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;  // an answer (a 400, a 431) may come first: read on
  }
}

// Runs the real binary as a child with a home of its own. Members are destroyed in reverse order,
// so the child goes before the home declared ahead of it.
struct Program {
  testing::TempHome home;
  std::unique_ptr<testing::Child> child;
  int port = 0;
  std::string token;

  // The settings go through this test process's own environment. The limits variable is removed
  // again after the start, so that a later Program built with nullptr does not pick up the limits
  // of an earlier one.
  explicit Program(const char* limits) {
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    if (limits) setenv("VELLUMLY_TEST_DOOR_LIMITS", limits, 1);
    child = std::make_unique<testing::Child>(std::vector<std::string>{VELLUMLY_BINARY, "--serve", "--port", "0", "--test-hooks"});
    unsetenv("VELLUMLY_TEST_DOOR_LIMITS");
    // Without a URL the port stays 0, which is why each test asserts a port above 0 before it does
    // anything else.
    auto url = child->line();
    if (!url) return;
    token = url->substr(url->find("#token=") + 7);
    port = std::stoi(url->substr(url->rfind(':') + 1));
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port); }
  std::string bearer() const { return "Authorization: Bearer " + token + "\r\n"; }
  testing::RawResponse post(const std::string& command, const std::string& body = "{}",
                            std::chrono::milliseconds timeout = 10s) {
    // The command goes into the request path as it is, so callers write the bar in a command name
    // as %7C.
    return raw_exchange(port, request_text("POST", "/ipc/" + command, port, bearer(), body), timeout);
  }
  // The normal call that must answer promptly.
  void expect_prompt_call(const std::string& after) {
    // The time limit is also the bound checked below, so a stalled door fails this call instead of
    // hanging the test.
    auto res = post("plugin:app%7Cversion", "{}", kPrompt);
    EXPECT_EQ(res.status, 200) << "after " << after;
    // The answer is JSON, so the quotes are part of the expected body.
    EXPECT_EQ(res.body, "\"1.0.9\"") << "after " << after;
    EXPECT_LT(res.took, kPrompt) << "after " << after;
  }
};

// All cases share one program and one page socket and run in order, so damage left by one case
// also shows in the calls after it. The short limits matter because some cases wait for the door
// to drop their connections.
TEST(HostileClients, NoneOfThemStopsTheDoorOrThePagesSocket) {
  Program program(kShortLimits);
  ASSERT_GT(program.port, 0);
  const int port = program.port;
  testing::PageClient page(port);
  ASSERT_TRUE(page.connect());
  ASSERT_TRUE(page.hello(program.token, "the-page"));
  // Read after the page has attached, so its cost is not counted as growth.
  const long rss_start = rss_kib(program.child->pid());

  struct Attack {
    std::string name;
    std::function<void()> run;
  };
  // Has no closing blank line: a request built on it stays unfinished until a case adds one.
  const std::string head = "GET / HTTP/1.1\r\nHost: " + program.host() + "\r\n";
  auto expect_status = [&](const std::string& name, const std::string& request, int status) {
    auto res = raw_exchange(port, request, 5s);
    EXPECT_EQ(res.status, status) << name << "\n" << res.head;
  };
  const std::vector<Attack> attacks = {
      {"a header flood",
       [&] {
         int fd = testing::connect_loopback(port);
         ASSERT_GE(fd, 0);
         const std::string line = "X-Flood: " + std::string(1000, 'a') + "\r\n";
         std::size_t sent = 0;
         bool cut_off = !testing::send_all(fd, head);
         // Stops at the first failed send or after 64 MiB. The line whose send failed is still
         // added to the total.
         for (; !cut_off && sent < (64u << 20); sent += line.size()) cut_off = !testing::send_all(fd, line);
         // A send can succeed into the kernel's buffers although the door has stopped reading, so
         // the close may show up a little later.
         EXPECT_TRUE(cut_off || closed_by_peer(fd, 3s)) << "the door kept reading an endless header";
         EXPECT_LT(sent, 8u << 20) << "the door read far beyond its header limit";
         ::close(fd);
       }},
      {"many small headers", [&] {
         std::string request = head;
         // These 200 headers take less than 2 KiB together, so the refusal must come from their
         // number and not from their size.
         for (int i = 0; i < 200; ++i) request += "X-" + std::to_string(i) + ": 1\r\n";
         expect_status("many small headers", request + "\r\n", 431);
       }},
      {"64 trickling clients",
       [&] {
         std::vector<int> fds;
         for (int i = 0; i < 64; ++i) {
           int fd = testing::connect_loopback(port);
           ASSERT_GE(fd, 0);
           // A request line without the blank line that would end the headers, so the door has to
           // keep waiting for the rest.
           testing::send_all(fd, "GET / HTTP/1.1\r\n");
           fds.push_back(fd);
         }
         // One header line each, now and then, as a slow client would.
         for (int round = 0; round < 3; ++round) {
           // Each line is fresh traffic, yet the request never completes, so a limit on idleness
           // alone would not end it. Send results are ignored because the door may already have
           // closed the socket.
           for (int fd : fds) testing::send_all(fd, "X-Slow-" + std::to_string(round) + ": 1\r\n");
           program.expect_prompt_call("trickling round " + std::to_string(round));
           EXPECT_TRUE(page.call("is_debug_build", {}, kPrompt)) << "the page's socket stalled";
         }
         std::size_t dropped = 0;
         for (int fd : fds) {
           // The sockets time out side by side while this loop waits for them in turn, so the
           // later ones are usually closed already.
           dropped += closed_by_peer(fd, 4s) ? 1 : 0;
           ::close(fd);
         }
         EXPECT_EQ(dropped, fds.size()) << "a trickling client kept its connection past the request time-out";
       }},
      {"500 idle connections",
       [&] {
         std::vector<int> fds;
         for (int i = 0; i < 500; ++i) {
           int fd = testing::connect_loopback(port);
           ASSERT_GE(fd, 0) << "connection " << i;
           fds.push_back(fd);
         }
         // Called while the silent sockets are still held open on this side.
         program.expect_prompt_call("500 idle connections");
         EXPECT_TRUE(page.call("is_debug_build", {}, kPrompt));
         std::size_t dropped = 0;
         for (int fd : fds) {
           dropped += closed_by_peer(fd, 4s) ? 1 : 0;
           ::close(fd);
         }
         EXPECT_EQ(dropped, fds.size());
       }},
      {"an oversized call body",
       [&] {
         // Refused from the announced length, before a byte of the body is read.
         expect_status("oversized body",
                       "POST /ipc/is_debug_build HTTP/1.1\r\nHost: " + program.host() + "\r\n" + program.bearer() +
                           "Content-Length: 100000000\r\n\r\n{",
                       413);
         // Chunk sizes are hexadecimal: 8000000 announces 134217728 bytes, or 128 MiB. No chunk
         // data follows, so the refusal must rest on the size line.
         expect_status("a chunked body past the limit", "POST /ipc/is_debug_build HTTP/1.1\r\nHost: " + program.host() +
                                                            "\r\n" + program.bearer() +
                                                            "Transfer-Encoding: chunked\r\n\r\n8000000\r\n",
                       413);
         expect_status("a body on a page request", request_text("GET", "/", port, "", "0123456789"), 413);
       }},
      {"duplicate headers",
       [&] {
         const std::string h = "Host: " + program.host() + "\r\n";
         // Apart from the doubled header these requests are complete, and the calls carry the
         // token. The two lengths even agree, and must still be refused.
         const std::vector<std::pair<std::string, std::string>> cases = {
             {"two hosts", "GET / HTTP/1.1\r\n" + h + h + "Connection: close\r\n\r\n"},
             {"two origins", head + "Origin: http://" + program.host() + "\r\nOrigin: http://evil.test\r\nConnection: close\r\n\r\n"},
             {"two lengths", "POST /ipc/is_debug_build HTTP/1.1\r\n" + h + program.bearer() +
                                 "Content-Length: 2\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}"},
             {"two tokens", "POST /ipc/is_debug_build HTTP/1.1\r\n" + h + program.bearer() + program.bearer() +
                                "Content-Length: 2\r\nConnection: close\r\n\r\n{}"},
         };
         for (const auto& [name, request] : cases) expect_status(name, request, 400);
       }},
      {"request smuggling forms",
       [&] {
         const std::string post = "POST /ipc/is_debug_build HTTP/1.1\r\nHost: " + program.host() + "\r\n" + program.bearer();
         // Forms on which two parsers could disagree about where the body ends. In the first, a
         // length of 4 leaves the last byte of the five-byte chunked ending over, as the possible
         // start of another request.
         const std::vector<std::pair<std::string, std::string>> cases = {
             {"length and chunked", post + "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
             {"chunked twice", post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
             {"a coding list", post + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n"},
             {"a look-alike coding", post + "Transfer-Encoding: xchunked\r\n\r\n0\r\n\r\n"},
             {"a length list", post + "Content-Length: 2, 2\r\n\r\n{}"},
             {"a negative length", post + "Content-Length: -1\r\n\r\n"},
             {"a space before the colon", post + "Content-Length : 2\r\n\r\n{}"},
         };
         for (const auto& [name, request] : cases) expect_status(name, request, 400);
       }},
  };
  for (const auto& attack : attacks) {
    SCOPED_TRACE(attack.name);
    // An ASSERT that fails inside a case leaves that lambda alone, so the normal calls below still
    // run.
    attack.run();
    program.expect_prompt_call(attack.name);
    // Over the socket the command name carries a plain bar, unlike in the HTTP path.
    auto answered = page.call("plugin:app|version", {}, kPrompt);
    ASSERT_TRUE(answered) << "the page's socket stopped answering after " << attack.name;
    EXPECT_EQ(answered->value("ok", ""), "1.0.9");
  }
  const long rss_end = rss_kib(program.child->pid());
  // Both readings are in KiB, so the bound is 64 MiB for all cases together.
  EXPECT_LT(rss_end - rss_start, 64 * 1024) << "the program grew from " << rss_start << " KiB to " << rss_end << " KiB";
}

// A raw socket upgraded to the page's socket (the page's own origin, no token yet), or -1.
int open_stranger_socket(const Program& program) {
  // The caller owns the returned descriptor and must close it; on failure it is closed here.
  int fd = testing::connect_loopback(program.port);
  if (fd < 0) return -1;
  const std::string upgrade = "GET /ws HTTP/1.1\r\nHost: " + program.host() +
                              "\r\nOrigin: http://" + program.host() +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  std::string head;
  char c;
  // The answer is read byte by byte up to the blank line, so nothing the door sends after it is
  // swallowed.
  if (testing::send_all(fd, upgrade)) {
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
  }
  if (head.rfind("HTTP/1.1 101", 0) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The head of a masked text frame that announces `length` bytes.
std::string huge_frame_head(std::uint64_t length) {
  // 0x81 is a final text frame; 0x80 marks it as masked and 127 says that a 64-bit length follows.
  std::string head = {'\x81', static_cast<char>(0x80 | 127)};
  // Highest byte first: 64 MiB gives 00 00 00 00 04 00 00 00. With the mask the head is 14 bytes
  // long.
  for (int i = 7; i >= 0; --i) head += static_cast<char>((length >> (8 * i)) & 0xff);
  return head + std::string(4, '\0');  // a zero mask: the payload goes as it is
}

// Strangers (sockets that never say hello) announce huge frames and push their payload: each
// is closed at its frame's head, so together they cannot grow the program, and a page that
// comes later still attaches and is answered at once.
TEST(HostileClients, SocketsWithoutAHelloCannotGrowTheProgram) {
  // A long hello time-out: only the cap on strangers may close the silent ones below.
  Program program("idle_ms=1000,request_ms=1500,hello_ms=30000");
  ASSERT_GT(program.port, 0);
  constexpr int kStrangers = 48;
  // 48 sockets times 8 MiB offer up to 384 MiB, far above the 32 MiB of growth allowed below.
  constexpr std::size_t kPushedEach = 8u << 20;
  const long rss_start = rss_kib(program.child->pid());
  std::vector<int> fds;
  for (int i = 0; i < kStrangers; ++i) {
    int fd = open_stranger_socket(program);
    ASSERT_GE(fd, 0) << "upgrade " << i;
    // One second per send, so a door that stops reading without closing cannot block the test.
    timeval limit{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    fds.push_back(fd);
  }
  // The door may read on and throw away what follows a refused frame while it closes the
  // socket; it must not keep it.
  const std::string chunk(1u << 20, 'x');
  for (int fd : fds) {
    // A failed send means this socket is already gone, as the cap on strangers may close older
    // ones, so the next one is tried.
    if (!testing::send_all(fd, huge_frame_head(64u << 20))) continue;
    // The sending happens in the condition. At most 8 MiB of the announced 64 MiB go out, so the
    // frame is never complete.
    for (std::size_t sent = 0; sent < kPushedEach && testing::send_all(fd, chunk); sent += chunk.size()) {
    }
  }
  const long rss_end = rss_kib(program.child->pid());
  EXPECT_LT(rss_end - rss_start, 32 * 1024) << "the program grew from " << rss_start << " KiB to " << rss_end << " KiB";
  for (int fd : fds) ::close(fd);

  // Silent strangers beyond the allowed number: the oldest make room, and a page still attaches.
  std::vector<int> silent;
  // Three times the cap, opened in order, so the front of the list holds the oldest.
  for (int i = 0; i < 3 * static_cast<int>(shell::kMaxGreetingSockets); ++i) {
    int fd = open_stranger_socket(program);
    ASSERT_GE(fd, 0);
    silent.push_back(fd);
  }
  testing::PageClient page(program.port);
  ASSERT_TRUE(page.connect());
  ASSERT_TRUE(page.hello(program.token, "the-page"));
  auto answered = page.call("plugin:app|version", {}, kPrompt);
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->value("ok", ""), "1.0.9");
  std::size_t dropped = 0;
  // The last third is not checked, since the page's own connection may have pushed out one of
  // them. 50 ms is enough because the room was made while the later sockets connected.
  for (std::size_t i = 0; i < 2 * shell::kMaxGreetingSockets; ++i) dropped += closed_by_peer(silent[i], 50ms) ? 1 : 0;
  EXPECT_EQ(dropped, 2 * shell::kMaxGreetingSockets) << "the oldest strangers were kept";
  for (int fd : silent) ::close(fd);
  program.expect_prompt_call("the strangers");
}

TEST(HostileClients, ABurstOf200ConnectionsIsServed) {
  Program program(nullptr);
  ASSERT_GT(program.port, 0);
  std::vector<int> fds;
  // All connections are opened before the first request goes out, so they really are open at the
  // same time.
  for (int i = 0; i < 200; ++i) fds.push_back(testing::connect_loopback(program.port));
  const std::string request = request_text("GET", "/favicon.svg", program.port);
  for (int fd : fds) {
    ASSERT_GE(fd, 0);
    testing::send_all(fd, request);
  }
  int served = 0;
  for (int fd : fds) {
    // A connection that gets no answer or another status is not counted.
    served += testing::parse_response(testing::read_until_close(fd, 10s)).status == 200 ? 1 : 0;
    ::close(fd);
  }
  EXPECT_EQ(served, 200);
}

// The recursive query has no end of its own, so an answer depends on the 800 ms statement limit.
// It must come back as an error, and the same database must stay usable.
TEST(HostileClients, ARunawayQueryIsInterruptedAndLaterSqlWorks) {
  Program program(kShortLimits);
  ASSERT_GT(program.port, 0);
  ASSERT_EQ(program.post("plugin:sql%7Cload", R"({"db":"sqlite:chat_history.db"})").status, 200);
  // Makes a normal call alongside the query, to show that a busy statement does not hold up other
  // commands.
  std::thread other([&] { program.expect_prompt_call("a runaway query started"); });
  auto runaway = program.post("plugin:sql%7Cselect",
                              R"({"db":"sqlite:chat_history.db","query":"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c","values":[]})");
  other.join();
  EXPECT_EQ(runaway.status, 400);
  EXPECT_EQ(runaway.body, "\"error returned from database: interrupted\"");
  auto later = program.post("plugin:sql%7Cselect", R"({"db":"sqlite:chat_history.db","query":"SELECT 1 AS one","values":[]})");
  EXPECT_EQ(later.body, R"([{"one":1}])");
}

// True when the program's SQL worker thread is running (a statement is on the CPU).
bool sql_worker_running(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (!dir) return false;
  bool running = false;
  while (dirent* e = readdir(dir)) {
    std::ifstream comm(tasks + "/" + e->d_name + "/comm");
    std::string name;
    if (!std::getline(comm, name) || name != "sql") continue;
    std::ifstream stat(tasks + "/" + e->d_name + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The name stands in parentheses and may itself contain one, so the last one is sought. In "12
    // (sql) R 1" the state letter is two places after it.
    auto close_paren = text.rfind(')');
    running = close_paren != std::string::npos && close_paren + 2 < text.size() && text[close_paren + 2] == 'R';
  }
  closedir(dir);
  return running;
}

TEST(HostileClients, SigtermDuringAStuckStatementEndsTheProgramInTime) {
  Program program(nullptr);  // the real 30 s statement limit
  ASSERT_GT(program.port, 0);
  ASSERT_EQ(program.post("plugin:sql%7Cload", R"({"db":"sqlite:chat_history.db"})").status, 200);
  // This call blocks until the program answers or goes away, so it needs its own thread. Its
  // result does not matter.
  std::thread stuck([&] {
    program.post("plugin:sql%7Cselect",
                 R"({"db":"sqlite:chat_history.db","query":"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c","values":[]})",
                 15s);
  });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!sql_worker_running(program.child->pid()) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  // Checked again because the loop above also ends at its deadline.
  ASSERT_TRUE(sql_worker_running(program.child->pid())) << "the statement never started";
  const auto start = std::chrono::steady_clock::now();
  program.child->signal(SIGTERM);
  EXPECT_EQ(program.child->wait(6s), 0);
  // Five seconds is far below the 30 s statement limit, so a pass shows that the signal, not the
  // limit, ended the statement.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  stuck.join();
}

}  // namespace
}  // namespace vellumly::shell
