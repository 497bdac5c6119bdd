// The browser door: serves the embedded front end, one WebSocket per page that carries the
// page's calls, their answers, events and channel messages, plain HTTP calls for clients that are
// not pages, and local files for the page, on 127.0.0.1 only. The page's own files need no
// secret; the socket needs the per-launch token (from the launch address's fragment), HTTP calls
// need it as a bearer token, and local files need the per-launch asset key. Every request must
// name the door's own host (and origin, when it has one). The wire protocol and the threat model
// are in docs/browser-door.md.
//
// Every local client is hostile ground: header size and count, bodies, time and the number of
// connections are limited, so no client can grow the program or starve the page's socket.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/core.hpp"

namespace vellumly::shell {

inline constexpr const char* kLoopbackHost = "127.0.0.1";
// The per-user default port is kDefaultPortBase + uid % kDefaultPortSpan, so the page's origin
// (and with it the page's local storage) stays the same between starts.
inline constexpr int kDefaultPortBase = 27000;
inline constexpr int kDefaultPortSpan = 20000;
inline constexpr std::string_view kSocketPath = "/ws";
inline constexpr std::string_view kCallPrefix = "/ipc/";
inline constexpr std::string_view kAssetPrefix = "/asset/";

// Limits of one request: the header block in bytes and in fields.
inline constexpr std::size_t kMaxHeaderBytes = 16 * 1024;
inline constexpr std::size_t kMaxHeaderFields = 64;
// Bodies: a call's arguments (notes, images as base64) and a socket message from the page.
inline constexpr std::size_t kMaxCallBody = 64u << 20;
inline constexpr std::size_t kMaxSocketMessage = 64u << 20;
// Until its hello is accepted a socket is a stranger: its one message is the hello, which is tiny,
// and only so many strangers may wait at once (the oldest is closed to make room). Without these a
// few dozen sockets, no token needed, could each make the door hold kMaxSocketMessage.
inline constexpr std::size_t kMaxHelloMessage = 4u << 10;
inline constexpr std::size_t kMaxGreetingSockets = 16;
// What may wait to be sent to one page before the page counts as gone.
inline constexpr std::size_t kMaxPendingOutput = 512u << 20;
// Text messages waiting for the page are joined into one frame up to this size (a single larger
// message still goes alone): big enough that a fast stream costs few frames, small enough that
// the page handles one batch without a noticeable pause.
inline constexpr std::size_t kMaxSocketBatch = 256u << 10;
// A connection waits this long for the first byte of a request, and a request (head and body)
// must arrive within kRequestTimeout of that byte: a client that trickles is dropped.
inline constexpr std::chrono::milliseconds kIdleTimeout{5000};
inline constexpr std::chrono::milliseconds kRequestTimeout{10000};
// A page's socket must present the token this soon after it opens.
inline constexpr std::chrono::milliseconds kSocketHelloTimeout{5000};
// Each piece of an answer must be taken by the client within this time.
inline constexpr std::chrono::milliseconds kSendTimeout{30000};
// The same for a page's socket once it has said hello: a page busy with one long task (drawing a
// long PDF export) takes nothing meanwhile, and is not a stranger; kMaxPendingOutput bounds what
// it can hold up.
inline constexpr std::chrono::milliseconds kPageSendTimeout{300000};
// Open connections at most; when full, the oldest idle one is closed to make room.
inline constexpr std::size_t kMaxConnections = 256;
// Connections the kernel may hold before the door accepts them (a burst of 200 fits).
inline constexpr int kListenBacklog = 1024;
// Threads that move bytes; no command runs on them.
inline constexpr std::size_t kDoorThreads = 4;

struct DoorLimits {
  std::size_t max_header_bytes = kMaxHeaderBytes;
  std::size_t max_header_fields = kMaxHeaderFields;
  std::size_t max_call_body = kMaxCallBody;
  std::size_t max_socket_message = kMaxSocketMessage;
  std::size_t max_hello_message = kMaxHelloMessage;
  std::size_t max_greeting_sockets = kMaxGreetingSockets;
  std::size_t max_pending_output = kMaxPendingOutput;
  std::size_t max_batch_bytes = kMaxSocketBatch;
  std::chrono::milliseconds idle_timeout = kIdleTimeout;
  std::chrono::milliseconds request_timeout = kRequestTimeout;
  std::chrono::milliseconds socket_hello_timeout = kSocketHelloTimeout;
  std::chrono::milliseconds send_timeout = kSendTimeout;
  std::chrono::milliseconds page_send_timeout = kPageSendTimeout;
  std::size_t max_connections = kMaxConnections;
};

int default_port();

// A secret of 256 random bits, as 64 hex digits (the launch token and the asset key).
std::string new_launch_token();

// One byte range of a file of `size` bytes, read from a Range header.
struct ByteRange {
  enum class Kind { Whole, Part, Unsatisfiable } kind = Kind::Whole;
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};
ByteRange parse_byte_range(std::string_view header, std::uint64_t size);

// Decodes %XX once; none when an escape is malformed.
std::optional<std::string> percent_decode(std::string_view text);

class BrowserDoor {
 public:
  BrowserDoor(ShellCore& core, std::string token, DoorLimits limits = {});
  ~BrowserDoor();
  BrowserDoor(const BrowserDoor&) = delete;
  BrowserDoor& operator=(const BrowserDoor&) = delete;

  // Binds 127.0.0.1:port (0 picks a free port). False with a message when the port is taken.
  bool bind(int port, std::string& error);
  int port() const { return port_; }
  std::string origin() const;
  // The address to open: origin + "/#token=" + token. The fragment never reaches a server.
  std::string launch_url() const;
  const std::string& asset_key() const { return asset_key_; }

  // Serves until stop() is called.
  void run();
  // Ends serving; safe from any thread and more than once.
  void stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  ShellCore& core_;
  std::string token_;
  std::string asset_key_;
  int port_ = 0;
};

}  // namespace vellumly::shell
