// The browser door: serves the embedded front end, the commands, the page's message stream and
// local assets over HTTP on 127.0.0.1 only. Every request must carry the per-launch token (as a
// cookie set by the first page load, or as a bearer token) and name the door's own host and
// origin; anything else is refused with 403. The wire protocol is in docs/browser-door.md.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "shell/core.hpp"

namespace vellumly::shell {

inline constexpr const char* kLoopbackHost = "127.0.0.1";
// The per-user default port is kDefaultPortBase + uid % kDefaultPortSpan, so the page's origin
// (and with it the page's local storage) stays the same between starts.
inline constexpr int kDefaultPortBase = 27000;
inline constexpr int kDefaultPortSpan = 20000;
inline constexpr const char* kTokenCookie = "vellumly_token";
inline constexpr const char* kPageHeader = "X-Vellumly-Page";
// How often an idle page stream sends a keep-alive line.
inline constexpr std::chrono::milliseconds kStreamKeepAlive{15000};
// An idle connection is closed after this long (and at exit the door waits at most this long).
inline constexpr int kKeepAliveTimeoutSeconds = 2;
// Threads serving requests (each open page stream and each waiting call holds one).
inline constexpr std::size_t kDoorThreads = 32;

int default_port();

// A token of 256 random bits, as 64 hex digits.
std::string new_launch_token();

class BrowserDoor {
 public:
  BrowserDoor(ShellCore& core, std::string token);
  ~BrowserDoor();
  BrowserDoor(const BrowserDoor&) = delete;
  BrowserDoor& operator=(const BrowserDoor&) = delete;

  // Binds 127.0.0.1:port (0 picks a free port). False with a message when the port is taken.
  bool bind(int port, std::string& error);
  int port() const { return port_; }
  std::string origin() const;
  // The address to open: origin + "/?token=" + token.
  std::string launch_url() const;

  // Serves until stop() is called.
  void run();
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  ShellCore& core_;
  std::string token_;
  int port_ = 0;
};

}  // namespace vellumly::shell
