/*
 * Carries out HTTP requests with libcurl and reports failures in the Result. perform picks the
 * handles: fresh ones for a single request, or those of a Session, which keeps connections between
 * requests; a SessionPool lends each session to one holder at a time. transfer sets the options
 * and drives the multi handle in a loop, while on_header and on_write fill the response or feed
 * the caller's callbacks. They share a Transfer, whose flags tell transfer why a callback cut the
 * exchange short.
 */
#include "common/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <optional>
#include <memory>
#include <sstream>
#include <mutex>
#include <thread>

namespace vellumly::common::http {

namespace {

using Clock = std::chrono::steady_clock;

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// libcurl's global set-up must come before the first handle is made, so perform calls this first;
// call_once lets one thread do it while others wait.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Header lines arrive with their line ending, so CR and LF go from the back as well: a bare line
// ending becomes empty, which is how on_header sees the end of a head.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// What the callbacks share during one transfer.
struct Transfer {
  const Request* request = nullptr;
  Result* result = nullptr;
  Clock::time_point last_activity;
  // Adds up all heads of the transfer: a new status line does not set it back, so max_head_bytes
  // covers interim answers and redirects together.
  std::size_t head_bytes = 0;
  bool head_done = false;
  bool stopped = false;    // a callback of the caller asked to stop
  bool too_large = false;  // a cap was passed
  // Body bytes that came in one round of reading, handed to on_body together when the round
  // ends: a server that writes each small piece as a chunk of its own (a token stream) then costs
  // the caller one call per read, not one per chunk, and nothing waits longer than the round.
  std::string gathered;

  // False when on_body asked to stop.
  bool deliver_gathered() {
    if (gathered.empty()) return true;
    const bool go_on = request->on_body(gathered);
    gathered.clear();
    if (!go_on) stopped = true;
    return go_on;
  }

  // on_header calls this at the blank line; on_write and transfer call it again in case that did
  // not happen. head_done keeps on_head to one call per head.
  bool finish_head() {
    if (head_done) return true;
    head_done = true;
    if (request->on_head && !request->on_head(result->response.head)) {
      stopped = true;
      return false;
    }
    return true;
  }
};

// Returning anything but n makes libcurl abort with a write error. So too_large or stopped is set
// before 0 is returned, and transfer reads those flags for the real reason.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t->last_activity = Clock::now();
  t->head_bytes += n;
  if (t->head_bytes > t->request->max_head_bytes) {
    t->too_large = true;
    return 0;
  }
  std::string_view line(data, n);
  Head& head = t->result->response.head;
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line (after 100 Continue, or a redirect that is followed) starts a new head.
    head = Head{};
    t->head_done = false;
    // For "HTTP/1.1 200 OK" the first space is at index 8, and the digits after it build 2, 20,
    // 200 until the next space ends the loop.
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      int status = 0;
      for (std::size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) status = status * 10 + (line[i] - '0');
      head.status = status;
    }
    return n;
  }
  std::string_view content = trim(line);
  if (content.empty()) {
    // The blank line ends a head; an interim (1xx) or followed redirect head is not the answer.
    const bool interim = head.status >= 100 && head.status < 200;
    const bool redirect = t->request->follow_redirects && head.status >= 300 && head.status < 400 &&
                          !head.header("Location").empty();
    if (!interim && !redirect && !t->finish_head()) return 0;
    return n;
  }
  auto colon = content.find(':');
  if (colon != std::string_view::npos) {
    head.headers.push_back(Header{std::string(trim(content.substr(0, colon))), std::string(trim(content.substr(colon + 1))), false});
  }
  return n;
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t->last_activity = Clock::now();
  if (!t->finish_head()) return 0;
  if (t->request->on_body) {
    t->gathered.append(data, n);
    // Handing over early bounds the memory one round can take. The test follows the append, so a
    // piece may pass kMaxGatheredBody by part of one write.
    if (t->gathered.size() >= kMaxGatheredBody && !t->deliver_gathered()) return 0;
    return n;
  }
  std::string& body = t->result->response.body;
  // Tested before appending, so the stored body never passes max_body: with a cap of 10 and 8
  // bytes held, 2 more fit and 3 more fail.
  if (body.size() + n > t->request->max_body) {
    t->too_large = true;
    return 0;
  }
  body.append(data, n);
  return n;
}

void fail(Result& r, Failure kind, std::string message, bool head_received) {
  r.failed = true;
  r.error = Error{kind, std::move(message), head_received};
}

// Name lookup and certificate failures count as Connect, like a refused connection. Codes not
// listed, such as a failed receive, become Transfer. Aborts by our own callbacks must be sorted
// out before this is asked.
Failure classify(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
      return Failure::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return Failure::Timeout;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_OUT_OF_MEMORY:
    case CURLE_FAILED_INIT:
      return Failure::Setup;
    default:
      return Failure::Transfer;
  }
}

}  // namespace

// The first header of that name wins, whatever its letter case. An absent header and an empty one
// both give an empty string.
std::string Head::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return h.value;
  }
  return {};
}

namespace {

// The body handed to libcurl piece by piece. libcurl cannot rewind it, so a request whose body
// went out (part of it or all) is never sent again on a new connection behind the caller's back.
struct BodyReader {
  std::string_view rest;
};

// Hands out what fits and drops it from rest. With 10 bytes left and room for 4, the calls return
// 4, 4, 2 and then 0, which libcurl takes as the end of the body.
std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* reader = static_cast<BodyReader*>(user);
  const std::size_t n = std::min(size * count, reader->rest.size());
  std::memcpy(buffer, reader->rest.data(), n);
  reader->rest.remove_prefix(n);
  return n;
}

// Repeating a GET or HEAD is harmless by HTTP's rules, so libcurl may resend it when a kept
// connection turns out to be dead. Other methods get the one-pass body in a session.
bool is_idempotent(const Request& request) { return request.method == "GET" || request.method == "HEAD"; }

// One transfer on the given handles. `once`: the body is read through a callback that cannot
// rewind (see BodyReader). `opened` counts the connections the transfer opened.
Result transfer(CURL* c, CURLM* multi_handle, const Request& request, bool once, std::uint64_t& opened) {
  Result result;
  char error_buffer[CURL_ERROR_SIZE] = {0};
  Transfer t;
  t.request = &request;
  t.result = &result;

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& h : request.headers) {
    std::string line = h.name + ": " + h.value;
    // Append returns the head of the same list, so ownership is released before reset; otherwise
    // reset would free the list it has just stored. On null the old list is still owned and is
    // freed on return.
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) {
      fail(result, Failure::Setup, "the HTTP client could not be created", false);
      return result;
    }
    (void)headers.release();
    headers.reset(next);
  }
  // libcurl would otherwise wait a second for "100 Continue" before sending a large body.
  {
    curl_slist* next = curl_slist_append(headers.get(), "Expect:");
    (void)headers.release();
    headers.reset(next);
  }

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // Proxies from the environment would see our loopback traffic and its keys.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
  // An extra authority is added to the system's, not put in their place.
  std::string ca_bundle;
  curl_blob ca_blob{};
  if (!request.extra_ca_file.empty()) {
    for (const char* path : {kSystemCaBundle, request.extra_ca_file.c_str()}) {
      std::ifstream in(path, std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      ca_bundle += text.str();
      ca_bundle += "\n";
    }
    // NOCOPY makes libcurl read straight from ca_bundle, so that string is declared outside this
    // block and must stay unchanged until the transfer ends.
    ca_blob = {ca_bundle.data(), ca_bundle.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &ca_blob);
  }
  // Redirects have a protocol list of their own, so a caller can allow http for the first address
  // and only https after it.
  if (request.follow_redirects) {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(kMaxRedirects));
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, request.redirect_protocols.c_str());
  } else {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  }
  if (request.connect_timeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  }
  if (request.total_timeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
  }
  BodyReader body_reader{request.body};
  if (request.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    // Every method but GET and HEAD is set up as a POST; CUSTOMREQUEST below then changes just the
    // method word, for example to PUT.
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    if (once) {
      curl_easy_setopt(c, CURLOPT_READFUNCTION, on_read);
      curl_easy_setopt(c, CURLOPT_READDATA, &body_reader);
    } else {
      // libcurl does not copy these bytes, so request.body must outlive the transfer. The explicit
      // size below lets the body hold zero bytes.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    }
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    if (request.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  // Detaches the easy handle on every way out once it has been added. The connection count is read
  // first: it is 0 when a kept connection was reused, and can be 2 when a redirect leads to
  // another host.
  struct Attached {
    CURLM* multi;
    CURL* easy;
    std::uint64_t& opened;
    Attached(CURLM* m, CURL* e, std::uint64_t& o) : multi(m), easy(e), opened(o) {}
    Attached(const Attached&) = delete;
    Attached& operator=(const Attached&) = delete;
    ~Attached() {
      long connects = 0;
      if (curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK && connects > 0) {
        opened += static_cast<std::uint64_t>(connects);
      }
      curl_multi_remove_handle(multi, easy);
    }
  };
  if (curl_multi_add_handle(multi_handle, c) != CURLM_OK) {
    fail(result, Failure::Setup, "the HTTP client could not be created", false);
    return result;
  }
  std::optional<Attached> attached;
  attached.emplace(multi_handle, c, opened);
  t.last_activity = Clock::now();
  const bool idle_limited = request.idle_timeout.count() > 0;
  CURLcode done_code = CURLE_OK;
  bool done = false;
  Failure abort_kind = Failure::Transfer;
  std::string abort_message;
  const bool paced = request.on_body && request.piece_interval.count() > 0;
  Clock::time_point next_piece{};
  // Each round moves data, hands over body bytes, looks for the end, and only then at cancel,
  // stop_if and the idle limit. A transfer that finished in this round is therefore returned as
  // finished even if cancel was set meanwhile.
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi_handle, &running) != CURLM_OK) {
      abort_kind = Failure::Transfer;
      abort_message = "the HTTP client failed";
      break;
    }
    // Set before the hand-over, which empties gathered. The interval therefore includes the time
    // on_body takes: with 50 ms and a 20 ms callback, 30 ms remain.
    if (paced && !t.gathered.empty()) next_piece = Clock::now() + request.piece_interval;
    // Comes before the look for the end, so the last bytes reach on_body before the result is
    // returned, even when the transfer then turns out to have failed.
    if (!t.deliver_gathered()) {
      abort_kind = Failure::Stopped;
      abort_message = "the request was stopped";
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_handle, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        done = true;
        done_code = msg->data.result;
      }
    }
    if (done || running == 0) {
      done = true;
      break;
    }
    if (request.cancel && request.cancel->load()) {
      abort_kind = Failure::Cancelled;
      abort_message = "the request was cancelled";
      break;
    }
    if (request.stop_if && request.stop_if()) {
      abort_kind = Failure::Stopped;
      abort_message = "the request was stopped";
      break;
    }
    // last_activity moves only when header or body bytes arrive, so connecting, sending the body
    // and waiting for the answer all count as idle time.
    if (idle_limited && Clock::now() - t.last_activity >= request.idle_timeout) {
      abort_kind = Failure::Timeout;
      abort_message = "no data arrived for " + std::to_string(request.idle_timeout.count()) + " ms (timed out)";
      break;
    }
    // While the body flows fast, what arrives until the next round waits in the socket: one
    // wake-up and one piece for many small chunks, where polling would take each by itself.
    if (paced && Clock::now() < next_piece) {
      std::this_thread::sleep_until(std::min(next_piece, Clock::now() + kPollInterval));
      continue;
    }
    // Returns early when a socket is ready; otherwise the time-out bounds how long a cancel goes
    // unseen. Unlike curl_multi_wait, it also sleeps while there is no socket to watch, so the
    // loop does not spin.
    curl_multi_poll(multi_handle, nullptr, 0, static_cast<int>(kPollInterval.count()), nullptr);
  }
  attached.reset();

  if (!done) {
    fail(result, abort_kind, abort_message, t.head_done);
    return result;
  }
  if (done_code == CURLE_OK) {
    // A response without a body never reached the write callback.
    if (!t.finish_head()) fail(result, Failure::Stopped, "the request was stopped", true);
    return result;
  }
  // The flags come first, because libcurl reports a callback that returned 0 as a write error,
  // which classify would call Transfer. The message names the body's cap once head_done is set,
  // else the head's.
  if (t.too_large) {
    fail(result, Failure::TooLarge, "the answer was larger than " + std::to_string(t.head_done ? request.max_body : request.max_head_bytes) + " bytes", t.head_done);
  } else if (t.stopped) {
    fail(result, Failure::Stopped, "the request was stopped", t.head_done);
  } else {
    std::string text = curl_easy_strerror(done_code);
    if (error_buffer[0]) text += ": " + std::string(error_buffer);
    fail(result, classify(done_code), std::move(text), t.head_done);
  }
  return result;
}

}  // namespace

// Both handles end with the call, so no connection is kept for a later request, and the count in
// opened is dropped.
Result perform(const Request& request) {
  global_init();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) {
    Result result;
    fail(result, Failure::Setup, "the HTTP client could not be created", false);
    return result;
  }
  std::uint64_t opened = 0;
  return transfer(easy.get(), multi.get(), request, false, opened);
}

// The connection a session keeps lives in its multi handle's connection cache between requests.
struct Session::Handles {
  std::unique_ptr<CURL, EasyDeleter> easy;
  std::unique_ptr<CURLM, MultiDeleter> multi;
  std::uint64_t opened = 0;
};

Session::Session() : handles_(std::make_unique<Handles>()) {}
Session::~Session() = default;

// Waits for a running transfer, as perform holds the same mutex until it ends.
std::uint64_t Session::connections_opened() const {
  std::lock_guard lock(mutex_);
  return handles_->opened;
}

Result perform(const Request& request, Session& session) {
  global_init();
  // Held for the whole transfer: a session runs one request at a time, and other threads wait
  // here.
  std::lock_guard lock(session.mutex_);
  Session::Handles& h = *session.handles_;
  if (!h.easy) h.easy.reset(curl_easy_init());
  if (!h.multi) h.multi.reset(curl_multi_init());
  if (!h.easy || !h.multi) {
    Result result;
    fail(result, Failure::Setup, "the HTTP client could not be created", false);
    return result;
  }
  // Options go back to their defaults; the connection cache stays. Reset again after the
  // transfer: the handle must not keep pointers into this call's buffers.
  curl_easy_reset(h.easy.get());
  Result result = transfer(h.easy.get(), h.multi.get(), request, !is_idempotent(request), h.opened);
  curl_easy_reset(h.easy.get());
  return result;
}

// A size of 0 becomes 1, since acquire on an empty pool would wait forever. held_[i] tells whether
// sessions_[i] is lent out.
SessionPool::SessionPool(std::size_t size) : held_(std::max<std::size_t>(size, 1), false) {
  for (std::size_t i = 0; i < held_.size(); ++i) sessions_.push_back(std::make_unique<Session>());
}

SessionPool::Lease::~Lease() {
  if (!pool_) return;
  {
    std::lock_guard lock(pool_->mutex_);
    pool_->held_[index_] = false;
  }
  // Notified after the lock is released, so the woken thread can take it at once. The pool must
  // outlive its leases.
  pool_->freed_.notify_one();
}

Session& SessionPool::Lease::session() const { return *pool_->sessions_[index_]; }

// Lends the lowest free index, so light use returns to the same sessions and their open
// connections: with 0 held and 1 free it gives 1. When all are held it waits without a time limit,
// and scans again after each wake because another thread may have been quicker.
SessionPool::Lease SessionPool::acquire() {
  std::unique_lock lock(mutex_);
  for (;;) {
    for (std::size_t i = 0; i < held_.size(); ++i) {
      if (!held_[i]) {
        held_[i] = true;
        return Lease(*this, i);
      }
    }
    freed_.wait(lock);
  }
}

// Each session is asked under its own lock in turn, so the sum is not a picture of one moment and
// may wait for running transfers.
std::uint64_t SessionPool::connections_opened() const {
  std::uint64_t n = 0;
  for (const auto& s : sessions_) n += s->connections_opened();
  return n;
}

Result perform(const Request& request, SessionPool* pool) {
  if (!pool) return perform(request);
  const SessionPool::Lease lease = pool->acquire();
  return perform(request, lease.session());
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

// 404 gives "404 Not Found"; a code not in the table, such as 299, keeps its number and gives "299
// <unknown status code>".
std::string status_text(int status) { return std::to_string(status) + " " + std::string(reason_phrase(status)); }

}  // namespace vellumly::common::http
