/*
 * Looks up a model file's size and digest on the model host, and downloads files so that a broken
 * transfer can go on later. download_resumable keeps the bytes in a part file beside the
 * destination, sends a range request for what is missing, and lets complete check the digest and
 * rename the part into place. One TransferState links it to the callbacks: on_transfer_head
 * settles the total and opens the part file, on_transfer_body appends, hashes and reports, and the
 * result is judged after the request returns. Failures travel as texts, which the last two
 * functions sort into passing and lasting ones.
 */
#include "common/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <vector>

#include "common/fd.hpp"
#include "common/file_io.hpp"
#include "common/file_ops.hpp"
#include "common/json.hpp"
#include "common/os_error.hpp"
#include "common/sha256.hpp"
#include "common/url_host.hpp"
#include "common/user_error.hpp"

namespace vellumly::common::download {

namespace {

using Clock = std::chrono::steady_clock;

bool is_loopback(const url::Host& host) {
  if (const auto* name = std::get_if<std::string>(&host.value)) return *name == "localhost";
  if (const auto* v4 = std::get_if<url::Ipv4>(&host.value)) return (*v4 >> 24) == 127;
  const auto& v6 = std::get<url::Ipv6>(host.value);
  return v6 == url::Ipv6{0, 0, 0, 0, 0, 0, 0, 1};
}

// Plain http may only be followed between loopback addresses (the stand-ins); everything that
// starts on https stays on https.
std::string redirect_protocols(std::string_view url) {
  // An address that does not parse falls through to the strict answer, https only.
  auto parsed = url::parse_http_url(url);
  if (parsed && parsed->scheme == "http" && is_loopback(parsed->host)) return "http,https";
  return "https";
}

http::Request base_request(const DownloadSettings& settings, std::string url) {
  http::Request r;
  // Must come before the next line, which moves `url` away.
  r.redirect_protocols = redirect_protocols(url);
  r.url = std::move(url);
  r.follow_redirects = true;
  r.idle_timeout = settings.idle_timeout;
  r.extra_ca_file = settings.ca_file;
  return r;
}

// Callers join with a leading "/", so slashes at the end of the base would otherwise be doubled.
std::string trimmed_base(const DownloadSettings& settings) {
  std::string base = settings.model_host_base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// is_transient_download_error looks for "error sending request" and "body error" in these texts; a
// change of wording here changes what counts as worth retrying.
std::string send_error_text(const http::Error& e) { return "error sending request: " + e.message; }
std::string body_error_text(const http::Error& e) { return "request or response body error: " + e.message; }

// The wait doubles with each attempt: n = 1 waits 2 units, n = 2 waits 4. The caller skips it for
// n = 0.
void wait_before_attempt(const DownloadSettings& settings, int n) {
  std::this_thread::sleep_for(settings.retry_unit * (1 << n));
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// One lookup attempt's failure: `final` ends the loop at once.
struct LookupFailure {
  std::string text;
  bool final = false;
};

std::optional<std::uint64_t> non_negative_integer(const json::Value* v) {
  if (v && v->is_uint()) return v->as_uint();
  return std::nullopt;
}

// Only a missing entry is final, as the host has answered that it does not know the file. A
// malformed answer may be a passing fault and leaves the lookup free to try again.
RemoteFileInfo parse_paths_info(std::string_view body, std::string_view file) {
  json::Value root;
  try {
    root = json::parse(body);
  } catch (const json::Error& e) {
    throw LookupFailure{"bad paths-info: " + std::string(e.what())};
  }
  if (!root.is_array()) throw LookupFailure{"paths-info is not an array"};
  for (const auto& item : root.as_array()) {
    if (!item.is_object()) continue;
    const json::Value* path = item.find("path");
    if (!path || !path->is_string() || path->as_string() != file) continue;
    const json::Value* lfs = item.find("lfs");
    const json::Value* oid = lfs && lfs->is_object() ? lfs->find("oid") : nullptr;
    // Past this check `lfs` is known to be an object, because `oid` can only be found inside one;
    // the size lookup below relies on that.
    if (!oid || !oid->is_string()) throw LookupFailure{"paths-info entry missing lfs.oid"};
    // The size stored with the digest is preferred, and the entry's own size is the fallback.
    auto size = non_negative_integer(lfs->find("size"));
    if (!size) size = non_negative_integer(item.find("size"));
    if (!size) throw LookupFailure{"paths-info entry missing size"};
    return RemoteFileInfo{*size, oid->as_string()};
  }
  throw LookupFailure{"paths-info has no entry for " + std::string(file), true};
}

RemoteFileInfo lookup_once(const DownloadSettings& settings, std::string_view repo, std::string_view file) {
  http::Request r = base_request(settings, paths_info_url(settings, repo));
  r.method = "POST";
  r.headers = {{"Content-Type", "application/json"}};
  r.body = json::Json{{"paths", json::Json::array({std::string(file)})}}.dump();
  r.max_body = kLookupMaxBody;
  http::Result res = http::perform(r);
  if (!res.ok()) {
    throw LookupFailure{res.error.head_received ? body_error_text(res.error) : send_error_text(res.error)};
  }
  const int status = res.response.head.status;
  if (status >= 200 && status <= 299) return parse_paths_info(res.response.body, file);
  // A client error such as 404 will not change by asking again, so it is final; 429 asks for
  // patience, and it is retried like 503.
  const bool final = status >= 400 && status <= 499 && status != 429;
  throw LookupFailure{"HTTP " + http::status_text(status), final};
}

// Everything one transfer shares with its callbacks.
struct TransferState {
  const DownloadSettings* settings = nullptr;
  const ResumableRequest* request = nullptr;
  std::filesystem::path part;
  // Bytes of the part file being kept. It falls back to 0 when the server sends the whole file
  // instead of the rest.
  std::uint64_t resume = 0;
  std::unique_ptr<Sha256> digest;
  // Size of the whole file, not of this transfer; none while neither the caller nor the server has
  // told it.
  std::optional<std::uint64_t> total;
  // Opened only once a usable head has arrived, so an error answer never touches the part file.
  Fd out;
  std::uint64_t bytes_done = 0;
  Clock::time_point last_report;
  int status = 0;
  std::optional<std::string> failure;  // our own reason to stop (a write failed, a cancel)

  void report(std::uint64_t done, std::uint64_t total_bytes, double percent) const {
    if (request->on_progress) request->on_progress(Progress{done, total_bytes, percent});
  }
  double percent_of(std::uint64_t done) const {
    // An unknown or zero total gives 0 percent and avoids a division by zero.
    return total && *total > 0 ? static_cast<double>(done) / static_cast<double>(*total) * 100.0 : 0.0;
  }
};

// Line breaks are refused because they would end the header line early and start another.
bool printable_header(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) { return c == '\t' || (c >= ' ' && c <= '~'); });
}

std::optional<std::uint64_t> parse_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v never wraps. With v = 1844674407370955161, a last digit of 5
    // gives exactly UINT64_MAX and passes, while 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Feeds the first `length` bytes of the part file to the digest (resuming without stored state).
void rebuild_digest(const std::filesystem::path& part, std::uint64_t length, Sha256& digest) {
  // Reads exactly `length` bytes. A file that ends sooner is an error, since the digest would then
  // cover fewer bytes than the resume offset claims.
  Fd in(::open(part.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) throw OsError(errno);
  ::posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  std::vector<char> buffer(kDigestRebuildChunk);
  std::uint64_t left = length;
  while (left > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
    const ssize_t n = ::read(in.get(), buffer.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw OsError(errno);
    }
    if (n == 0) throw UserError("failed to fill whole buffer");
    digest.update(buffer.data(), static_cast<std::size_t>(n));
    left -= static_cast<std::uint64_t>(n);
  }
}

std::uint64_t file_length(const std::filesystem::path& path) {
  struct stat st {};
  // A missing part file has length 0, which makes a first download and a resumed one the same
  // path.
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

void sync_folder_of(const std::filesystem::path& path) {
  const auto dir = path.parent_path();
  Fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Some file systems refuse fsync on folders; the rename itself has already happened.
  if (fd.valid()) file_ops::fsync(fd.get());
}

// The part file holds the whole file: check the digest, sync, rename into place, sync the folder.
void complete(TransferState& t, std::uint64_t n) {
  // The digest is checked before the rename, so mismatched bytes never appear under the
  // destination's name. The bad part is removed, or the next call would resume from it and fail
  // again.
  const std::string digest = t.digest->hex_digest();
  if (!sha256_matches(t.request->expected_sha256, digest)) {
    std::error_code ignored;
    std::filesystem::remove(t.part, ignored);
    throw UserError(kDigestMismatch);
  }
  {
    // Reopened because this is also reached with no transfer at all, when the part was already
    // whole. fsync acts on the file's data, whichever descriptor wrote it.
    Fd fd(::open(t.part.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) throw OsError(errno);
    if (file_ops::fsync(fd.get()) != 0) throw OsError(errno);
  }
  if (file_ops::rename(t.part.c_str(), t.request->destination.c_str()) != 0) throw OsError(errno);
  sync_folder_of(t.request->destination);
  t.report(n, n, 100.0);
}

// Returning false stops the transfer; the reason is then in `failure`, or in `status` for an error
// answer.
bool on_transfer_head(TransferState& t, const http::Head& head) {
  t.status = head.status;
  const ResumableRequest& req = *t.request;
  if (req.expected_size) {
    t.total = req.expected_size;
  } else if (head.status == 206 || head.status == 416) {
    const std::string range = head.header("Content-Range");
    if (!range.empty() && printable_header(range)) t.total = parse_content_range_total(range);
  } else if (auto length = parse_unsigned(head.header("Content-Length"))) {
    t.total = length;
  }
  // Stops before the part file is opened, so the bytes from earlier runs survive an error answer.
  if (head.status == 416 || (head.status >= 400 && head.status <= 599)) return false;
  if (t.resume > 0 && head.status != 206) {
    // The server sent the whole file: start over.
    t.resume = 0;
    // The digest already holds the old part's bytes and must be emptied together with the file,
    // which O_TRUNC does below.
    t.digest = std::make_unique<Sha256>();
  }
  const int mode = t.resume > 0 ? O_APPEND : O_TRUNC;
  t.out = Fd(file_ops::open(t.part.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | mode, 0644));
  if (!t.out.valid()) {
    t.failure = os_error_text(errno);
    return false;
  }
  t.bytes_done = t.resume;
  t.last_report = Clock::now();
  // Reported at once, so a resumed download shows its earlier bytes before new ones arrive. An
  // unknown total is passed on as 0.
  t.report(t.bytes_done, t.total.value_or(0), t.percent_of(t.bytes_done));
  return true;
}

bool on_transfer_body(TransferState& t, std::string_view piece) {
  // Checked before each piece is written. The part file stays, so a cancelled download can be
  // resumed.
  if (t.request->cancel && t.request->cancel->load()) {
    t.failure = kCancelled;
    return false;
  }
  std::size_t written = 0;
  while (written < piece.size()) {
    const ssize_t n = file_ops::write(t.out.get(), piece.data() + written, piece.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      t.failure = os_error_text(errno);
      return false;
    }
    if (n == 0) {
      t.failure = "failed to write whole buffer";
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  // Updated only after the whole piece is written, which keeps the digest, bytes_done and the file
  // in step.
  t.digest->update(piece);
  t.bytes_done += piece.size();
  const auto now = Clock::now();
  if (now - t.last_report >= t.settings->progress_interval) {
    // Capped because the digest and the rename are still to come when the last bytes flow in.
    t.report(t.bytes_done, t.total.value_or(0), std::min(t.percent_of(t.bytes_done), kFlowingPercentCap));
    t.last_report = now;
  }
  return true;
}

}  // namespace

bool is_acceptable_url(std::string_view url) {
  auto parsed = url::parse_http_url(url);
  if (!parsed) return false;
  return parsed->scheme == "https" || is_loopback(parsed->host);
}

std::string paths_info_url(const DownloadSettings& settings, std::string_view repo) {
  return trimmed_base(settings) + "/api/models/" + std::string(repo) + "/paths-info/main";
}

std::string file_url(const DownloadSettings& settings, std::string_view repo, std::string_view file) {
  return trimmed_base(settings) + "/" + std::string(repo) + "/resolve/main/" + std::string(file);
}

RemoteFileInfo download_model_file(const DownloadSettings& settings, std::string_view repo, std::string_view file,
                                   const std::atomic<bool>* cancel) {
  std::string last;
  for (int n = 0; n < kLookupAttempts; ++n) {
    if (n > 0) {
      wait_before_attempt(settings, n);
      // Read after the wait, so a cancel made during it prevents the next request.
      if (cancel && cancel->load()) throw UserError(kCancelled);
    }
    try {
      return lookup_once(settings, repo, file);
    } catch (const LookupFailure& f) {
      // The words "refused the download" mark this as lasting for is_transient_download_error.
      if (f.final) throw UserError("The model host refused the download (" + f.text + "). Try again in a few minutes.");
      last = f.text;
    }
  }
  throw UserError("The model download could not start after " + std::to_string(kLookupAttempts) + " attempts (" + last +
                  "). Check your internet connection and try again.");
}

http::Request& add_range_header(http::Request& request, std::string_view value) {
  if (!printable_header(value)) throw UserError("builder error: invalid Range header value");
  request.headers.push_back({"Range", std::string(value)});
  return request;
}

std::optional<std::uint64_t> parse_content_range_total(std::string_view value) {
  const auto slash = value.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return parse_unsigned(value.substr(slash + 1));
}

std::string normalize_digest(std::string_view digest) {
  while (!digest.empty() && is_space(digest.front())) digest.remove_prefix(1);
  while (!digest.empty() && is_space(digest.back())) digest.remove_suffix(1);
  std::string out(digest);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Here a missing digest is an error, while sha256_matches lets one pass. The digest is required in
// this check and optional in that one.
void check_expected_sha256(std::string_view expected, std::string_view computed) {
  const std::string want = normalize_digest(expected);
  if (want.empty()) throw UserError("engine checksum missing from catalog");
  if (want != normalize_digest(computed)) throw UserError("engine download was corrupt; please retry");
}

bool sha256_matches(const std::optional<std::string>& expected, std::string_view computed) {
  if (!expected) return true;
  const std::string want = normalize_digest(*expected);
  return want.empty() || want == normalize_digest(computed);
}

// The part sits in the destination's folder, so the final rename does not cross file systems. The
// extension is replaced, not added, so files downloaded into one folder need names that differ
// before it.
std::filesystem::path part_path(const std::filesystem::path& destination) {
  return std::filesystem::path(destination).replace_extension(kPartExtension);
}

void download_resumable(const DownloadSettings& settings, const ResumableRequest& request) {
  TransferState t;
  t.settings = &settings;
  t.request = &request;
  t.part = part_path(request.destination);
  const std::uint64_t part_length = file_length(t.part);
  // A part longer than the whole file cannot be its beginning, so it is dropped and the download
  // starts from zero.
  if (request.expected_size && part_length > *request.expected_size) {
    std::error_code ignored;
    std::filesystem::remove(t.part, ignored);
    t.resume = 0;
  } else {
    t.resume = part_length;
  }
  t.digest = std::make_unique<Sha256>();
  // No digest state is stored between runs, so the kept bytes are read once more; a large part
  // takes a while before the request goes out.
  if (t.resume > 0) rebuild_digest(t.part, t.resume, *t.digest);
  // The part is already whole, left by a run that stopped before the rename; it is finished with
  // no request.
  if (request.expected_size && *request.expected_size == t.resume) {
    t.bytes_done = t.resume;
    complete(t, t.resume);
    return;
  }

  http::Request r = base_request(settings, request.url);
  // Offsets count from 0, so a part of 400 bytes asks for "bytes=400-", the first byte it lacks.
  if (t.resume > 0) add_range_header(r, "bytes=" + std::to_string(t.resume) + "-");
  r.cancel = request.cancel;
  r.on_head = [&t](const http::Head& head) { return on_transfer_head(t, head); };
  r.on_body = [&t](std::string_view piece) { return on_transfer_body(t, piece); };
  http::Result res = http::perform(r);

  // Our own reason comes first: a callback that stopped the transfer also makes the request fail,
  // and that error would hide the cause.
  if (t.failure) throw UserError(*t.failure);
  if (!res.ok()) {
    if (res.error.kind == http::Failure::Cancelled) throw UserError(kCancelled);
    if (!res.error.head_received) {
      throw UserError("The model download failed (" + send_error_text(res.error) +
                      "). Check your internet connection and try again.");
    }
    // A stop with no failure set comes from on_transfer_head turning down an error status, which
    // is dealt with below.
    if (res.error.kind != http::Failure::Stopped) throw UserError(body_error_text(res.error));
  }
  if (t.status == 416) {
    // Nothing lies past the resume offset. If the total equals it, the part is the whole file;
    // otherwise the part does not fit the remote file and is removed, so the next call starts
    // over.
    if (t.total && *t.total == t.resume) {
      t.bytes_done = t.resume;
      complete(t, t.resume);
      return;
    }
    std::error_code ignored;
    std::filesystem::remove(t.part, ignored);
    throw UserError(kRangeRejected);
  }
  if (t.status >= 400 && t.status <= 599) {
    const std::string kind = t.status < 500 ? "HTTP status client error (" : "HTTP status server error (";
    throw UserError("The model host refused the download (" + kind + http::status_text(t.status) + ") for url (" +
                    request.url + ")). Try again in a few minutes.");
  }
  if (!t.out.valid()) throw UserError("request or response body error: the answer ended before its head");
  // Flushed and closed before the length on disk is compared with the total.
  if (file_ops::fsync(t.out.get()) != 0) throw OsError(errno);
  t.out = Fd();
  if (t.total) {
    const std::uint64_t on_disk = file_length(t.part);
    if (on_disk != *t.total) {
      // The part is kept here, so a later call can fetch what a short transfer missed.
      throw UserError("size mismatch: got " + std::to_string(on_disk) + ", expected " + std::to_string(*t.total));
    }
  }
  complete(t, t.total.value_or(t.bytes_done));
}

// The lasting causes are tested first and win: a refusal that also mentions a timeout is not
// retried. Text that matches neither list counts as lasting.
bool is_transient_download_error(std::string_view text) {
  if (text == kCancelled) return false;
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  auto has = [&](std::string_view needle) { return lower.find(needle) != std::string::npos; };
  for (std::string_view word : {"refused the download", "checksum", "no space", "permission denied"}) {
    if (has(word)) return false;
  }
  for (std::string_view word : {"decoding response body", "error sending request", "connection", "timed out", "timeout",
                                "download failed", "resume range rejected", "unexpected end of file", "body error"}) {
    if (has(word)) return true;
  }
  return false;
}

// Only passing failures are reworded with the number of tries; a cancel and a lasting failure keep
// their text, so the user sees the real cause.
std::string final_download_error(const std::string& text, int attempts) {
  if (text == kCancelled) return text;
  if (is_transient_download_error(text)) {
    return "The connection kept dropping while downloading (tried " + std::to_string(attempts) +
           " times). The download resumes where it left off - press Download again when your connection is "
           "steadier. VPNs and proxies are the usual cause.";
  }
  return text;
}

}  // namespace vellumly::common::download
