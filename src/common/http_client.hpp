// The program's one HTTP client (libcurl underneath). Every outgoing request goes through
// `http::perform`: feedback, the local engine servers, and later the account and cloud clients.
//
// What it guarantees, whatever the caller asks:
// - nothing but http and https; no redirect is followed unless the request asks, and then only
//   to the protocols it allows (a request that carries a token must not be carried elsewhere);
// - the connect time-out, the idle time-out (the longest wait for the next byte, the response
//   head included) and the total time limit are the request's; 0 means none;
// - a collected body never grows past `max_body` (the request fails with `TooLarge`); a
//   response head past `max_head_bytes` fails the same way;
// - the cancel flag and the `stop_if` predicate are looked at every `kPollInterval`, also
//   while no byte arrives, so a stalled server never holds a cancel;
// - headers marked sensitive are never written anywhere by the client itself.
//
// Streaming: with `on_body` set, the body is handed over piece by piece as it arrives (nothing
// is collected): a piece is what one round of reading brought, however many chunks the server
// cut it into (at most `kMaxGatheredBody`); the sink answers false to stop the transfer
// (`Stopped`). `on_head` sees the
// status and headers before the first body byte and may stop the transfer the same way. With
// `piece_interval` set, a streamed body that flows faster than that is read in rounds that far
// apart (one piece per round); a piece after a quieter spell still goes at once.
//
//   http::Request r;
//   r.method = "POST";
//   r.url = "http://127.0.0.1:8080/v1/chat/completions";
//   r.headers = {{"Authorization", "Bearer " + key, /*sensitive=*/true}};
//   r.body = body_json;
//   r.on_body = [&](std::string_view piece) { return feed(piece); };
//   http::Result res = http::perform(r);
//   if (!res.ok()) ... res.error.kind, res.error.message, res.error.head_received
//   else ... res.response.head.status
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellumly::common::http {

inline constexpr std::chrono::milliseconds kDefaultConnectTimeout{10'000};
inline constexpr std::size_t kDefaultMaxBody = 64u << 20;
inline constexpr std::size_t kDefaultMaxHeadBytes = 64u << 10;
inline constexpr std::chrono::milliseconds kPollInterval{50};
// The most body bytes gathered into one streamed piece before it is handed over.
inline constexpr std::size_t kMaxGatheredBody = 64u << 10;
inline constexpr int kMaxRedirects = 5;
inline constexpr const char* kSystemCaBundle = "/etc/ssl/certs/ca-certificates.crt";

struct Header {
  std::string name;
  std::string value;
  bool sensitive = false;  // a key or token: never logged
};

struct Head {
  int status = 0;
  std::vector<Header> headers;  // as received, names as the server wrote them
  // The first header of that name (ASCII case ignored); empty when absent.
  std::string header(std::string_view name) const;
};

struct Response {
  Head head;
  std::string body;  // empty when the body was streamed to `on_body`
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::string body;  // sent when not empty, or whenever the method is not GET or HEAD
  std::chrono::milliseconds connect_timeout = kDefaultConnectTimeout;
  std::chrono::milliseconds idle_timeout{0};
  std::chrono::milliseconds total_timeout{0};
  std::size_t max_body = kDefaultMaxBody;
  std::size_t max_head_bytes = kDefaultMaxHeadBytes;
  bool follow_redirects = false;
  // A PEM file of certificate authorities trusted besides the system's (HTTPS stand-ins).
  std::string extra_ca_file;
  std::string redirect_protocols = "https";  // only when follow_redirects
  const std::atomic<bool>* cancel = nullptr;
  std::function<bool()> stop_if;                         // true: stop (`Stopped`)
  std::function<bool(const Head&)> on_head;              // false: stop (`Stopped`)
  std::function<bool(std::string_view piece)> on_body;   // false: stop (`Stopped`)
  // The least time between two pieces handed to on_body (0: each read's piece at once).
  std::chrono::microseconds piece_interval{0};
};

enum class Failure {
  Setup,      // the request could not be built (bad URL, no client)
  Connect,    // no connection (refused, unresolvable, connect time-out)
  Timeout,    // idle or total time limit
  Cancelled,  // the cancel flag was set
  Stopped,    // stop_if, on_head or on_body asked to stop
  TooLarge,   // body or head above its cap
  Transfer,   // the connection broke, or the answer was not HTTP
};

struct Error {
  Failure kind = Failure::Transfer;
  std::string message;          // libcurl's text with its detail, or ours
  bool head_received = false;   // the response head had arrived (the body broke off)
};

struct Result {
  Response response;  // the head is filled whenever it arrived, also on failure
  Error error;
  bool failed = false;
  bool ok() const { return !failed; }
};

Result perform(const Request& request);

// One keep-alive connection for a series of requests to a service: each request through the
// session reuses the connection the one before left open (plain or TLS, as the URL says) and
// opens a new one only when there is none, or when the server closed it meanwhile (that is
// looked at before a request is sent). Limits and time-outs stay the request's. A request that is
// not idempotent (anything but GET and HEAD) is never sent twice: when the connection dies under
// it, it fails. A GET or HEAD whose reused connection turns out closed before any byte of the
// answer is sent again on a new one. One request at a time: a second caller waits.
class Session {
 public:
  Session();
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  // The connections this session opened so far.
  std::uint64_t connections_opened() const;

 private:
  friend Result perform(const Request& request, Session& session);
  struct Handles;
  std::unique_ptr<Handles> handles_;
  mutable std::mutex mutex_;
};

Result perform(const Request& request, Session& session);

// A few sessions for requests made from several threads at once. A caller takes the free session
// of lowest number, so a caller alone always gets the same connection.
class SessionPool {
 public:
  explicit SessionPool(std::size_t size);
  SessionPool(const SessionPool&) = delete;
  SessionPool& operator=(const SessionPool&) = delete;

  class Lease {
   public:
    Lease(SessionPool& pool, std::size_t index) : pool_(&pool), index_(index) {}
    Lease(Lease&& other) noexcept : pool_(std::exchange(other.pool_, nullptr)), index_(other.index_) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Session& session() const;

   private:
    SessionPool* pool_;
    std::size_t index_;
  };
  // Waits while every session is held.
  Lease acquire();
  std::size_t size() const { return sessions_.size(); }
  std::uint64_t connections_opened() const;

 private:
  std::vector<std::unique_ptr<Session>> sessions_;
  std::vector<bool> held_;
  std::mutex mutex_;
  std::condition_variable freed_;
};

// A request through a lease of the pool when there is one, else on a connection of its own.
Result perform(const Request& request, SessionPool* pool);

// The standard reason phrase of a status code, or "<unknown status code>".
std::string_view reason_phrase(int status);
// "503 Service Unavailable": the code, a blank and its reason phrase.
std::string status_text(int status);

}  // namespace vellumly::common::http
