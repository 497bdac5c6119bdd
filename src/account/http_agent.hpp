// The account client's road to the network, over the program's HTTP client: one POST, its answer
// or nothing. The client never retries, follows no redirect (a request may carry the access
// token) and caps what it reads, so a stalled or hostile service cannot freeze the sync commands
// that wait on it. Tests hand in an agent with shrunk limits.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vellumly::account {

inline constexpr std::chrono::milliseconds kConnectTimeout{10'000};
// The longest wait for the next byte of the answer.
inline constexpr std::chrono::milliseconds kIdleTimeout{60'000};
// An answer body above this counts as no answer.
inline constexpr std::size_t kMaxAnswerBytes = 16u << 20;

struct HttpLimits {
  std::chrono::milliseconds connect_timeout = kConnectTimeout;
  std::chrono::milliseconds idle_timeout = kIdleTimeout;
  std::size_t max_answer_bytes = kMaxAnswerBytes;
};

struct HttpPost {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct HttpAnswer {
  int status = 0;
  std::string body;
};

// Sends one POST and waits. None: no answer (connection, name lookup, TLS, I/O, a time limit or
// a body above the cap).
class HttpAgent {
 public:
  virtual ~HttpAgent() = default;
  virtual std::optional<HttpAnswer> post(const HttpPost& request) const = 0;
};

// The agent over the program's HTTP client, with these limits.
std::shared_ptr<const HttpAgent> make_http_agent(HttpLimits limits = {});

}  // namespace vellumly::account
