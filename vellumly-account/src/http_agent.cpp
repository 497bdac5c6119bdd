/*
 * Sends an HTTP POST through libcurl and hands back the status and body, or nothing when the
 * transfer itself fails. Each post() builds its own easy handle and its own Transfer, which the
 * two callbacks update while curl_easy_perform runs, so calls share nothing but the limits fixed
 * at construction. Both callbacks can end a transfer, one for size and one for idleness, and
 * post() then returns nullopt.
 */
#include "vellumly-account/http_agent.hpp"

#include <curl/curl.h>

#include <mutex>

namespace vellumly::account {

namespace {

using Clock = std::chrono::steady_clock;

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Transfer {
  std::string body;
  std::size_t cap = 0;
  bool too_large = false;
  std::chrono::milliseconds idle{0};
  // Starts at construction, so time spent resolving and connecting counts towards the idle limit
  // too.
  Clock::time_point last_progress = Clock::now();
  curl_off_t last_down = 0;
  curl_off_t last_up = 0;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // A body of exactly cap bytes passes: with a cap of 10 and 8 held, 2 more are kept but 3 are
  // refused.
  if (t->body.size() + n > t->cap) {
    t->too_large = true;
    return 0;  // ends the transfer
  }
  t->body.append(data, n);
  return n;
}

// Ends a transfer that has gone without a byte in either direction for the idle limit; libcurl
// calls this at least once a second even when nothing arrives.
int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* t = static_cast<Transfer*>(user);
  const auto now = Clock::now();
  if (down != t->last_down || up != t->last_up) {
    t->last_down = down;
    t->last_up = up;
    t->last_progress = now;
    return 0;
  }
  return now - t->last_progress > t->idle ? 1 : 0;
}

class CurlAgent final : public HttpAgent {
 public:
  explicit CurlAgent(HttpLimits limits) : limits_(limits) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }

  std::optional<HttpAnswer> post(const HttpPost& request) const override {
    std::unique_ptr<CURL, CurlDeleter> h(curl_easy_init());
    if (!h) return std::nullopt;
    curl_slist* raw_headers = nullptr;
    for (const auto& [name, value] : request.headers) raw_headers = curl_slist_append(raw_headers, (name + ": " + value).c_str());
    // No "Expect: 100-continue" round trip before the body.
    raw_headers = curl_slist_append(raw_headers, "Expect:");
    std::unique_ptr<curl_slist, SlistDeleter> headers(raw_headers);

    Transfer t;
    t.cap = limits_.max_answer_bytes;
    t.idle = limits_.idle_timeout;
    CURL* c = h.get();
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    // The size is given because the body may hold zero bytes; libcurl keeps just the pointer from
    // POSTFIELDS, so request.body must outlive the transfer.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits_.connect_timeout.count()));
    // Refuses early when the server announces a larger length; on_body still has to count, since a
    // length need not be announced.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits_.max_answer_bytes));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    // Without this libcurl does not call on_progress, and the idle limit would have no effect.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    // An HTTP error status is still CURLE_OK here and reaches the caller as an answer, as does an
    // unfollowed redirect.
    if (curl_easy_perform(c) != CURLE_OK || t.too_large) return std::nullopt;
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    return HttpAnswer{static_cast<int>(status), std::move(t.body)};
  }

 private:
  HttpLimits limits_;
};

}  // namespace

std::shared_ptr<const HttpAgent> make_http_agent(HttpLimits limits) { return std::make_shared<CurlAgent>(limits); }

}  // namespace vellumly::account
