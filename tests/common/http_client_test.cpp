/*
 * Runs the HTTP client against small servers on the loopback address and checks answers,
 * streaming, pacing, cancelling and error kinds. Each handler runs on a server thread while
 * perform() blocks the test thread and calls the head and body callbacks. A gate in the server
 * lets the client side tell a handler when to go on, which fixes the order of events without
 * guessing at sleeps. Values a handler writes are read after perform() has returned.
 */
#include "common/http_client.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace vellumly::common::http {
namespace {

using namespace std::chrono_literals;

// A cpp-httplib server on 127.0.0.1, run on its own thread for one test.
class LocalServer {
 public:
  // The routes are added before the port is opened, so no request can find them missing. The
  // constructor returns only once the server is running, because url() is used right away and an
  // early stop() must find a server to stop.
  explicit LocalServer(const std::function<void(httplib::Server&)>& routes) {
    routes(server_);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LocalServer() {
    // Opens the gate first, since a handler still waiting on it would hold up the join below until
    // its limit ran out.
    release();
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // Lets a handler that waits on the gate go on.
  void release() {
    {
      // The flag changes under the mutex, so a waiter between its check and its sleep can't miss
      // the notification.
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  bool wait_gate(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // Returns false if the limit passes with the gate still closed. Nothing closes the gate again,
    // so a wait that comes after the release returns at once.
    return cv_.wait_for(lock, limit, [this] { return open_; });
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A port nothing listens on: bound, read and closed again.
int unused_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // Zero-initialised, so the port is 0 and the system picks a free one, which getsockname() then
  // reads back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

TEST(HttpClient, ACollectedAnswerCarriesStatusHeadersAndBodyAndTheRequestArrivesWhole) {
  std::string seen_body, seen_auth, seen_type;
  LocalServer server([&](httplib::Server& s) {
    s.Post("/echo", [&](const httplib::Request& req, httplib::Response& res) {
      seen_body = req.body;
      seen_auth = req.get_header_value("Authorization");
      seen_type = req.get_header_value("Content-Type");
      res.status = 201;
      res.set_header("X-Answer", "yes");
      res.set_content("{\"ok\":true}", "application/json");
    });
  });
  Request r;
  r.method = "POST";
  r.url = server.url("/echo");
  r.headers = {{"Authorization", "Bearer k", true}, {"Content-Type", "application/json"}};
  r.body = std::string(300'000, 'x');  // large enough that an "Expect: 100-continue" wait would show
  auto res = perform(r);
  ASSERT_TRUE(res.ok()) << res.error.message;
  EXPECT_EQ(res.response.head.status, 201);
  // The server sent "X-Answer", so the lookup has to ignore case, as HTTP header names require.
  EXPECT_EQ(res.response.head.header("x-answer"), "yes");
  EXPECT_EQ(res.response.body, "{\"ok\":true}");
  EXPECT_EQ(seen_body.size(), 300'000u);
  EXPECT_EQ(seen_auth, "Bearer k");
  EXPECT_EQ(seen_type, "application/json");
}

TEST(HttpClient, AStreamedBodyReachesTheSinkBeforeTheServerHasFinished) {
  // The handler needs the server that is still being constructed, so it goes through a pointer
  // filled in below. No request is sent before that assignment.
  LocalServer* self = nullptr;
  LocalServer server([&](httplib::Server& s) {
    s.Get("/stream", [&](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/event-stream", [&](std::size_t, httplib::DataSink& sink) {
        sink.write("first", 5);
        // The second piece only comes once the client has seen the first.
        if (!self->wait_gate(5s)) return false;
        sink.write("second", 6);
        sink.done();
        return true;
      });
    });
  });
  self = &server;
  std::vector<std::string> pieces;
  int head_status = 0;
  Request r;
  r.url = server.url("/stream");
  r.on_head = [&](const Head& h) {
    head_status = h.status;
    return true;
  };
  r.on_body = [&](std::string_view piece) {
    pieces.emplace_back(piece);
    // A client that collected the body first would never get here. The handler would then give up
    // after 5 seconds and break off the body, and the ok() check would fail.
    if (piece.find("first") != std::string_view::npos) server.release();
    return true;
  };
  auto res = perform(r);
  ASSERT_TRUE(res.ok()) << res.error.message;
  EXPECT_EQ(head_status, 200);
  std::string joined;
  for (auto& p : pieces) joined += p;
  EXPECT_EQ(joined, "firstsecond");
  // The sink took the pieces, so they are not stored a second time in the response.
  EXPECT_TRUE(res.response.body.empty());
}

TEST(HttpClient, ChunksThatArriveTogetherReachTheSinkTogether) {
  // A token stream: every token its own chunk. All of them are written before the client reads
  // the body, so one round of reading finds them all waiting.
  constexpr int kChunks = 1000;
  // The tokens add up to 4890 bytes, and five bytes of framing per chunk bring that to about 9.9
  // kB. That is little enough for the socket buffers to hold while the client is not reading.
  std::string sent;
  for (int i = 0; i < kChunks; ++i) sent += "t" + std::to_string(i) + ";";
  std::mutex mutex;
  std::condition_variable cv;
  bool written = false;
  LocalServer server([&](httplib::Server& s) {
    s.Get("/tokens", [&](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/event-stream", [&](std::size_t, httplib::DataSink& sink) {
        for (int i = 0; i < kChunks; ++i) {
          const std::string token = "t" + std::to_string(i) + ";";
          sink.write(token.data(), token.size());
        }
        {
          std::lock_guard lock(mutex);
          written = true;
        }
        cv.notify_all();
        sink.done();
        return true;
      });
    });
  });
  std::vector<std::string> pieces;
  Request r;
  r.url = server.url("/tokens");
  // Blocks the client inside the head callback until the server has written everything. If that
  // takes more than 5 seconds it returns false, and the transfer stops instead of hanging.
  r.on_head = [&](const Head&) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 5s, [&] { return written; });
  };
  r.on_body = [&](std::string_view piece) {
    pieces.emplace_back(piece);
    return true;
  };
  auto res = perform(r);
  ASSERT_TRUE(res.ok()) << res.error.message;
  std::string joined;
  for (auto& p : pieces) joined += p;
  EXPECT_EQ(joined, sent);
  // A few calls are allowed, since the waiting bytes may be split over several reads, but not one
  // for each of the 1000 chunks.
  EXPECT_LE(pieces.size(), 4u) << "one call per read, not one per chunk";
}

TEST(HttpClient, APacedStreamHandsOverNoFasterThanItsIntervalAndLosesNothing) {
  // A fast token stream: a chunk every half millisecond for well over the interval.
  constexpr int kChunks = 400;
  constexpr auto kInterval = 30ms;
  std::string sent;
  for (int i = 0; i < kChunks; ++i) sent += "t" + std::to_string(i) + ";";
  LocalServer server([&](httplib::Server& s) {
    s.Get("/tokens", [&](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/event-stream", [&](std::size_t, httplib::DataSink& sink) {
        for (int i = 0; i < kChunks; ++i) {
          const std::string token = "t" + std::to_string(i) + ";";
          if (!sink.write(token.data(), token.size())) return false;
          // 400 pauses of half a millisecond make the stream last at least 200 ms, more than six
          // intervals of 30 ms.
          std::this_thread::sleep_for(500us);
        }
        sink.done();
        return true;
      });
    });
  });
  std::vector<std::string> pieces;
  std::vector<std::chrono::steady_clock::time_point> times;
  Request r;
  r.url = server.url("/tokens");
  r.piece_interval = kInterval;
  r.on_body = [&](std::string_view piece) {
    times.push_back(std::chrono::steady_clock::now());
    pieces.emplace_back(piece);
    return true;
  };
  auto res = perform(r);
  ASSERT_TRUE(res.ok()) << res.error.message;
  std::string joined;
  for (auto& p : pieces) joined += p;
  // Pieces held back between two calls must be joined to later ones, in order, including those
  // still waiting when the body ends.
  EXPECT_EQ(joined, sent);
  ASSERT_GE(pieces.size(), 2u) << "the body streamed, it was not collected whole";
  for (std::size_t i = 1; i < times.size(); ++i) {
    // One millisecond of slack covers the gap between the client's own clock reading and the one
    // taken in the sink.
    EXPECT_GE(times[i] - times[i - 1], kInterval - 1ms) << "piece " << i << " came too soon after the one before";
  }
}

TEST(HttpClient, APacedStreamsFirstPieceIsNotHeldBack) {
  LocalServer* self = nullptr;
  LocalServer server([&](httplib::Server& s) {
    s.Get("/stream", [&](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/event-stream", [&](std::size_t, httplib::DataSink& sink) {
        sink.write("first", 5);
        // Nothing more comes until the client has seen the first piece.
        self->wait_gate(20s);
        return false;
      });
    });
  });
  self = &server;
  Request r;
  r.url = server.url("/stream");
  // If the interval also applied before the first piece, that piece would be held for up to a
  // minute.
  r.piece_interval = 60s;
  std::string seen;
  r.on_body = [&](std::string_view piece) {
    seen = piece;
    server.release();
    // Ends the transfer at once, which is why the expected kind is Stopped.
    return false;
  };
  const auto t0 = std::chrono::steady_clock::now();
  auto res = perform(r);
  EXPECT_EQ(res.error.kind, Failure::Stopped);
  EXPECT_EQ(seen, "first");
  // 15 seconds is below both the 20 second gate and the 60 second interval, so a delay caused by
  // either would show.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
}

TEST(HttpClient, FailuresAreToldApartByKindAndByWhetherTheHeadHadArrived) {
  LocalServer server([&](httplib::Server& s) {
    s.Get("/big", [](const httplib::Request&, httplib::Response& res) { res.set_content(std::string(2000, 'b'), "text/plain"); });
    s.Get("/stall-head", [&](const httplib::Request&, httplib::Response& res) {
      // Far longer than the idle limit plus one poll interval, so a loaded machine can't
      // deliver the head before the client looks at the clock.
      std::this_thread::sleep_for(1s);
      res.set_content("late", "text/plain");
    });
    // Points to a port where nothing is expected to listen, so a client that followed it would
    // report a failed connection and not a 302.
    s.Get("/redirect", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("http://127.0.0.1:1/elsewhere"); });
  });

  {  // nothing listens on the port
    Request r;
    const int free_port = unused_port();
    r.url = "http://127.0.0.1:" + std::to_string(free_port) + "/";
    auto res = perform(r);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error.kind, Failure::Connect) << res.error.message;
    EXPECT_FALSE(res.error.head_received);
  }
  {  // a body above the cap
    Request r;
    r.url = server.url("/big");
    // The body has 2000 bytes. The cap is about the body alone, so the head has already arrived
    // when the transfer fails.
    r.max_body = 1000;
    auto res = perform(r);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error.kind, Failure::TooLarge);
    EXPECT_TRUE(res.error.head_received);
  }
  {  // a redirect is the answer itself unless asked for
    Request r;
    r.url = server.url("/redirect");
    auto res = perform(r);
    ASSERT_TRUE(res.ok()) << res.error.message;
    EXPECT_EQ(res.response.head.status, 302);
  }
  {  // a sink that stops
    Request r;
    r.url = server.url("/big");
    r.on_body = [](std::string_view) { return false; };
    auto res = perform(r);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error.kind, Failure::Stopped);
    EXPECT_TRUE(res.error.head_received);
  }
  {  // the head does not come within the idle limit
    Request r;
    r.url = server.url("/stall-head");
    // 10 ms against a handler that sleeps for a whole second. The connection itself succeeds, so
    // this must be told apart from the Connect failure above.
    r.idle_timeout = 10ms;
    auto res = perform(r);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error.kind, Failure::Timeout);
    EXPECT_FALSE(res.error.head_received);
  }
}

TEST(HttpClient, ACancelEndsAStalledTransferPromptly) {
  LocalServer* self = nullptr;
  LocalServer server([&](httplib::Server& s) {
    s.Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [&](std::size_t, httplib::DataSink& sink) {
        // One byte is sent so that the sink runs and can set the flag. After it the server is
        // silent, so no further data wakes the client.
        sink.write("x", 1);
        self->wait_gate(10s);
        return false;
      });
    });
  });
  self = &server;
  std::atomic<bool> cancel{false};
  Request r;
  r.url = server.url("/stall");
  r.cancel = &cancel;
  r.on_body = [&](std::string_view) {
    // The sink still returns true, so the end must come from the flag and be reported as
    // Cancelled, not Stopped.
    cancel = true;
    return true;
  };
  const auto start = std::chrono::steady_clock::now();
  auto res = perform(r);
  // The handler would hold the connection for 10 seconds, so ending within 2 shows that the flag
  // is noticed while no data arrives.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error.kind, Failure::Cancelled);
  EXPECT_TRUE(res.error.head_received);
}

TEST(HttpClient, ReasonPhrasesAreTheStandardOnes) {
  // 599 has no registered phrase and gets the placeholder text, so a caller has something to print
  // for any such code.
  const std::pair<int, std::string_view> cases[] = {
      {200, "200 OK"}, {401, "401 Unauthorized"}, {500, "500 Internal Server Error"},
      {503, "503 Service Unavailable"}, {599, "599 <unknown status code>"}, {418, "418 I'm a teapot"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(status_text(code), text);
}

}  // namespace
}  // namespace vellumly::common::http
