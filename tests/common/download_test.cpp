// Resumable transfers and the size lookup against the model host stand-in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "common/download.hpp"
#include "common/sha256.hpp"
#include "common/user_error.hpp"
#include "support/model_host.hpp"
#include "support/temp_home.hpp"

namespace vellumly::common::download {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;

// The table below spells out numbers derived from this size: half is 150000, two extra bytes give
// 300002 and ten extra give 300010. Change it and those literals must change too.
constexpr std::size_t kFileSize = 300'000;
constexpr auto kRequestArrival = 10s;  // a loaded machine may be slow to send the request
constexpr auto kPoll = 5ms;
const std::string kRepo = "acme/models";

// Serves one patterned file from a local host and points the settings at it. A test builds a
// request with request(), passes it to run() and then compares the returned text, the files on
// disk, the requests the host saw and the recorded progress events.
class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bytes_ = testing::patterned_bytes(kFileSize);
    digest_ = sha256_hex(bytes_);
    host_.put(kRepo + "/m.gguf", bytes_);
    settings_.model_host_base_url = host_.base_url();
    // Millisecond retry waits keep the retrying tests short, and a zero interval keeps progress
    // events from being thinned out by time.
    settings_.retry_unit = 1ms;
    settings_.progress_interval = 0ms;
    dest_ = home_.root() / "out" / "m.gguf";
    fs::create_directories(dest_.parent_path());
  }

  // The failure text, or "" on success.
  std::string run(const ResumableRequest& r) {
    // Only UserError becomes text. Any other exception escapes and fails the test, so an
    // unexpected type is not mistaken for an expected message.
    try {
      download_resumable(settings_, r);
      return "";
    } catch (const UserError& e) {
      return e.what();
    }
  }
  ResumableRequest request(std::optional<std::uint64_t> size, std::optional<std::string> digest) {
    ResumableRequest r;
    r.url = file_url(settings_, kRepo, "m.gguf");
    r.destination = dest_;
    r.expected_size = size;
    r.expected_sha256 = std::move(digest);
    // The callback holds a pointer to the fixture, so a request must not outlive it. The lock is
    // needed because one test runs the transfer on a second thread.
    r.on_progress = [this](const Progress& p) {
      std::lock_guard lock(mutex_);
      events_.push_back(p);
    };
    return r;
  }
  std::vector<Progress> events() {
    // Hands back a copy, so a test can walk the events without holding the lock.
    std::lock_guard lock(mutex_);
    return events_;
  }

  // Declared before host_, whose initializer uses its root. Destruction runs in reverse, so the
  // host is gone before the home folder's object is.
  testing::TempHome home_;
  testing::ModelHost host_{home_.root() / "host"};
  DownloadSettings settings_;
  std::string bytes_, digest_;
  fs::path dest_;
  std::mutex mutex_;
  std::vector<Progress> events_;
};

TEST_F(DownloadTest, TransfersResumeCheckAndFailAsTheTableSays) {
  struct Case {
    std::string name;
    std::optional<std::string> part;  // the part file before the call
    json knobs;
    int give_size;                    // 0: no size; 1: the file's; 2: ten bytes more
    std::string digest;               // "" none, "good", "GOOD " (upper case, blank), or a wrong one
    std::string error;                // "" success
    std::optional<std::string> range; // the blob request's Range; none: no blob request at all
    bool part_stays;                  // after a failure
  };
  const std::string half = bytes_.substr(0, kFileSize / 2);
  // With half a file present the part holds 150000 bytes, so the request asks for "bytes=150000-".
  // When no size is given, a whole part still has to ask, from 300000, and the 416 answer counts
  // as completion. The same 416 for a part of 300002 bytes is an error, since that part is longer
  // than the file.
  const std::vector<Case> cases = {
      {"part as long as the size: no request", bytes_, json::object(), 1, "good", "", std::nullopt, false},
      {"fresh download", std::nullopt, json::object(), 1, "good", "", "", false},
      {"resume from half", half, json::object(), 1, "good", "", "bytes=150000-", false},
      {"part longer than the size starts over without Range", bytes_ + "xx", json::object(), 1, "good", "", "", false},
      {"200 to a Range starts over", half, {{"ignore_range", true}}, 1, "good", "", "bytes=150000-", false},
      {"416 on a whole part completes", bytes_, json::object(), 0, "good", "", "bytes=300000-", false},
      {"416 on a part that is not whole", bytes_ + "xx", json::object(), 0, "", std::string(kRangeRejected),
       "bytes=300002-", false},
      {"digest in upper case with blanks", std::nullopt, json::object(), 1, "GOOD ", "", "", false},
      {"blank digest counts as none", std::nullopt, json::object(), 1, "  ", "", "", false},
      {"digest mismatch removes the part", std::nullopt, json::object(), true, std::string(64, 'a'),
       std::string(kDigestMismatch), "", false},
      {"flipped byte is a digest mismatch", half, {{"flip_byte", 200000}}, 1, "good", std::string(kDigestMismatch),
       "bytes=150000-", false},
      {"size mismatch keeps the part", std::nullopt, json::object(), 2, "good", "size mismatch: got 300000, expected 300010",
       "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A successful row leaves the destination behind and the size mismatch row leaves its part.
    // Either would change what the next row does.
    fs::remove(dest_);
    fs::remove(part_path(dest_));
    if (c.part) testing::write_file(part_path(dest_), *c.part);
    host_.knobs(c.knobs);
    host_.forget_requests();
    std::optional<std::string> digest;
    // "GOOD " becomes the upper-case digest with a blank and a tab before it and a newline after
    // it. An empty string leaves the optional unset, while the row with two blanks passes them on
    // as they are, which tests a digest that is present but blank.
    if (c.digest == "good") digest = digest_;
    else if (c.digest == "GOOD ") digest = " \t" + [&] { std::string u = digest_; for (char& ch : u) ch = static_cast<char>(std::toupper(ch)); return u; }() + "\n";
    else if (!c.digest.empty()) digest = c.digest;
    // give_size 2 asks for 300010 bytes, which the 300000 byte file can't satisfy. 0 turns into no
    // size at all, so the transfer must learn the total from the host.
    const std::string error = run(request(c.give_size ? std::optional<std::uint64_t>(kFileSize + (c.give_size == 2 ? 10 : 0)) : std::nullopt, digest));
    EXPECT_EQ(error, c.error);
    const auto blobs = host_.requests_to("/blobs/");
    if (c.range) {
      // Exactly one request also shows that a single call does not try again by itself: starting
      // over after a 200 reuses the answer already received, and neither a 416 nor a mismatch
      // leads to a second request.
      ASSERT_EQ(blobs.size(), 1u);
      EXPECT_EQ(blobs[0]["range"], *c.range);
    } else {
      EXPECT_TRUE(blobs.empty());
    }
    if (c.error.empty()) {
      EXPECT_EQ(testing::read_file(dest_), bytes_);
      EXPECT_FALSE(fs::exists(part_path(dest_)));
      ASSERT_FALSE(events().empty());
      // The final event reports 100 percent and 300000 bytes even in the row that sends no
      // request, so a listener needs no special case for a part that was already complete.
      EXPECT_EQ(events().back().percent, 100.0);
      EXPECT_EQ(events().back().bytes_done, kFileSize);
      EXPECT_EQ(events().back().total_bytes, kFileSize);
    } else {
      // A failed transfer must not leave anything under the final name, because a file there is
      // taken to be complete. Only the size mismatch row expects its part to remain.
      EXPECT_FALSE(fs::exists(dest_));
      EXPECT_EQ(fs::exists(part_path(dest_)), c.part_stays);
    }
    std::lock_guard lock(mutex_);
    // Cleared so that the next row's events().back() can't be an event from this one.
    events_.clear();
  }
}

TEST_F(DownloadTest, RefusalsAndBrokenBodiesTellTheAttemptLoopWhetherToGoOn) {
  // An HTTP refusal is final for the body transfer, even with a 503. The size lookup treats the
  // same status differently and retries it.
  host_.knobs({{"status", {{"blob", {503}}}}});
  std::string e = run(request(kFileSize, digest_));
  EXPECT_THAT(e, ::testing::StartsWith("The model host refused the download (HTTP status server error (503 Service Unavailable)"));
  EXPECT_FALSE(is_transient_download_error(e));

  // The host cuts the connection after 100000 of 300000 bytes. The part must keep exactly those
  // bytes, since a later attempt resumes from the part's length.
  host_.knobs({{"drop_after", 100000}});
  e = run(request(kFileSize, digest_));
  EXPECT_THAT(e, ::testing::StartsWith("request or response body error"));
  EXPECT_TRUE(is_transient_download_error(e));
  EXPECT_EQ(fs::file_size(part_path(dest_)), 100000u);

  // Nothing is expected to listen on port 1 of the loopback address, so the connection fails
  // before any answer. That counts as transient, unlike the refusal above.
  settings_.model_host_base_url = "http://127.0.0.1:1";
  e = run(request(kFileSize, digest_));
  EXPECT_THAT(e, ::testing::StartsWith("The model download failed (error sending request"));
  EXPECT_TRUE(is_transient_download_error(e));
}

TEST_F(DownloadTest, ProgressStaysBelowTheCapUntilTheFinalEvent) {
  // 300000 bytes in chunks of 16384 make 19 chunks with a pause for each, which leaves room for
  // more than three events.
  host_.knobs({{"throttle_chunk", 16384}, {"throttle_ms", 2}});
  ASSERT_EQ(run(request(kFileSize, digest_)), "");
  auto ev = events();
  ASSERT_GT(ev.size(), 3u);
  EXPECT_EQ(ev.front().bytes_done, 0u);
  // The last event is left out of the loop, because it alone may go above the cap. Byte counts may
  // repeat between events but must not go back.
  for (std::size_t i = 0; i + 1 < ev.size(); ++i) {
    EXPECT_LE(ev[i].percent, kFlowingPercentCap) << i;
    if (i > 0) {
      EXPECT_GE(ev[i].bytes_done, ev[i - 1].bytes_done);
    }
  }
  EXPECT_EQ(ev.back().percent, 100.0);

  // Without any total every event says 0, and the final one the bytes twice.
  fs::remove(dest_);
  // The destination was removed just above so that this second transfer starts fresh. Neither the
  // request nor the host now gives a total.
  host_.knobs({{"omit_length", true}});
  { std::lock_guard lock(mutex_); events_.clear(); }
  ASSERT_EQ(run(request(std::nullopt, std::nullopt)), "");
  ev = events();
  // Neither value is negative, so a sum of zero means that both are zero.
  for (std::size_t i = 0; i + 1 < ev.size(); ++i) EXPECT_EQ(ev[i].total_bytes + ev[i].percent, 0.0);
  EXPECT_EQ(ev.back().bytes_done, kFileSize);
  EXPECT_EQ(ev.back().total_bytes, kFileSize);
}

TEST_F(DownloadTest, ACancelOrASilentServerEndsATransferThatReceivesNothing) {
  // The host holds the body back for 20 seconds, far beyond every limit below, so the transfer can
  // end in time only through the cancel or the idle timeout.
  host_.knobs({{"stall_ms", 20000}});
  std::atomic<bool> cancel{false};
  auto r = request(kFileSize, digest_);
  r.cancel = &cancel;
  auto started = std::chrono::steady_clock::now();
  // Older entries would satisfy the wait loop below before this transfer had asked for anything.
  host_.forget_requests();
  // The call blocks, so it runs on its own thread. r and cancel are captured by reference and are
  // declared before the future, whose destructor waits for the task, so they outlive it even when
  // an assertion returns early.
  auto done = std::async(std::launch::async, [&] { return run(r); });
  // Cancelled only once the host holds the body back: a cancel before the request would not show
  // that a transfer waiting for bytes notices it.
  const auto asked_by = std::chrono::steady_clock::now() + kRequestArrival;
  while (host_.requests_to("/blobs/").empty() && std::chrono::steady_clock::now() < asked_by) std::this_thread::sleep_for(kPoll);
  ASSERT_FALSE(host_.requests_to("/blobs/").empty()) << "the body was never asked for";
  cancel = true;
  // Checked before get(), which would otherwise block until the transfer ended by itself.
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(done.get(), "cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);

  // The host still stalls, but nobody cancels now. 300 ms without a byte must end the transfer,
  // and the attempt loop may try again after it.
  settings_.idle_timeout = 300ms;
  const std::string e = run(request(kFileSize, digest_));
  EXPECT_THAT(e, HasSubstr("timed out"));
  EXPECT_TRUE(is_transient_download_error(e));
}

TEST_F(DownloadTest, TheSizeLookupRetriesWhatMayPassAndStopsAtRefusals) {
  struct Case {
    json knobs;
    std::string file;
    std::string error;  // "" success
    std::size_t requests;
  };
  const std::string lookup = "/api/models/" + kRepo + "/paths-info/main";
  // Each status in a list answers one lookup. With 503 and 429 the third request gets the real
  // answer, hence 3 requests. Four 429s use up all four attempts. A 404 or a missing entry can't
  // improve by waiting, so both stop after one. The last row drops the size from the LFS data, yet
  // 300000 must still come back.
  const std::vector<Case> cases = {
      {json::object(), "m.gguf", "", 1},
      {{{"status", {{"paths-info", {503, 429}}}}}, "m.gguf", "", 3},
      {{{"status", {{"paths-info", {404}}}}}, "m.gguf",
       "The model host refused the download (HTTP 404 Not Found). Try again in a few minutes.", 1},
      {{{"status", {{"paths-info", {429, 429, 429, 429}}}}}, "m.gguf",
       "The model download could not start after 4 attempts (HTTP 429 Too Many Requests). Check your internet "
       "connection and try again.",
       4},
      {json::object(), "absent.gguf",
       "The model host refused the download (paths-info has no entry for absent.gguf). Try again in a few minutes.", 1},
      {{{"omit_lfs_size", true}}, "m.gguf", "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.knobs.dump() + " " + c.file);
    host_.knobs(c.knobs);
    host_.forget_requests();
    try {
      RemoteFileInfo info = download_model_file(settings_, kRepo, c.file, nullptr);
      // A success where an error was expected fails here. An error where success was expected
      // fails in the handler, since its text is not empty.
      EXPECT_EQ(c.error, "");
      EXPECT_EQ(info.size, kFileSize);
      EXPECT_EQ(info.sha256, digest_);
    } catch (const UserError& e) {
      EXPECT_EQ(e.what(), c.error);
    }
    EXPECT_EQ(host_.requests_to(lookup).size(), c.requests);
  }
  // A cancel is seen after the wait that follows a failed attempt.
  std::atomic<bool> cancel{true};
  host_.knobs({{"status", {{"paths-info", {503}}}}});
  host_.forget_requests();
  // The inner handler checks the text and throws again, so that the outer macro can still check
  // the type.
  EXPECT_THROW(
      {
        try {
          download_model_file(settings_, kRepo, "m.gguf", &cancel);
        } catch (const UserError& e) {
          EXPECT_STREQ(e.what(), "cancelled");
          throw;
        }
      },
      UserError);
  // The flag was set before the call, yet one request goes out: the cancel stops the second
  // attempt, not the first.
  EXPECT_EQ(host_.requests_to(lookup).size(), 1u);
}

TEST(DownloadRules, HeadersDigestsAndErrorWordingFollowTheirTables) {
  struct Range {
    std::string value;
    std::optional<std::uint64_t> total;
  };
  // A plus sign before the total is accepted. The last value has twenty digits and is above the
  // largest 64-bit number, about 1.8e19, so it yields no total instead of a wrapped one.
  for (const Range& c : std::vector<Range>{{"bytes 0-9/10", 10}, {"bytes */+42", 42}, {"bytes */*", std::nullopt},
                                           {"bytes 0-9/", std::nullopt}, {"10", std::nullopt},
                                           {"bytes */99999999999999999999", std::nullopt}}) {
    EXPECT_EQ(parse_content_range_total(c.value), c.total) << c.value;
  }
  struct Text {
    std::string text;
    bool transient;
  };
  // The wording decides, and some phrases outrank others: "connection reset" inside a refusal
  // stays final because the host did answer. Size and digest mismatches are final too, since they
  // say the bytes themselves are wrong.
  for (const Text& c : std::vector<Text>{
           {"cancelled", false},
           {"The model host refused the download (connection reset). Try again in a few minutes.", false},
           {"Disk full: No space left on device (os error 28)", false},
           {"resume range rejected by server; please retry the download", true},
           {"request or response body error: x", true},
           {"no data arrived for 60000 ms (timed out)", true},
           {"size mismatch: got 1, expected 2", false},
           {"sha256 mismatch; file corrupt, removed. please retry", false},
       }) {
    EXPECT_EQ(is_transient_download_error(c.text), c.transient) << c.text;
  }
  // Texts that are not transient pass through unchanged, whatever the attempt count. Only a
  // transient one is replaced by the sentence that names the number of attempts.
  EXPECT_EQ(final_download_error("cancelled", 4), "cancelled");
  EXPECT_EQ(final_download_error("size mismatch: got 1, expected 2", 4), "size mismatch: got 1, expected 2");
  EXPECT_THAT(final_download_error("body error", 4), ::testing::StartsWith("The connection kept dropping while downloading (tried 4 times)."));

  auto sha_error = [](std::string expected, std::string computed) -> std::string {
    try {
      check_expected_sha256(expected, computed);
      return "";
    } catch (const UserError& e) {
      return e.what();
    }
  };
  // This check demands a digest, so a blank one is an error. sha256_matches below treats a missing
  // or blank digest as nothing to compare and returns true.
  EXPECT_EQ(sha_error(" \n", "ab"), "engine checksum missing from catalog");
  EXPECT_EQ(sha_error(" AB\n", "ab"), "");
  EXPECT_EQ(sha_error("ac", "ab"), "engine download was corrupt; please retry");
  EXPECT_TRUE(sha256_matches(std::nullopt, "ab"));
  EXPECT_TRUE(sha256_matches(" ", "ab"));
  EXPECT_FALSE(sha256_matches("ac", "ab"));

  http::Request r;
  EXPECT_EQ(add_range_header(r, "bytes=5-").headers.back().value, "bytes=5-");
  // A line break in the value would end the header and start another one, so it is refused instead
  // of sent.
  EXPECT_THROW(add_range_header(r, "bytes=5-\r\nX: y"), UserError);

  for (auto [url, ok] : std::vector<std::pair<std::string, bool>>{{"https://huggingface.co", true},
                                                                   {"http://127.0.0.1:8080", true},
                                                                   {"http://[::1]:8080", true},
                                                                   {"http://localhost", true},
                                                                   {"http://127.0.0.1@example.com", false},
                                                                   {"http://example.com", false},
                                                                   {"ftp://127.0.0.1", false}}) {
    EXPECT_EQ(is_acceptable_url(url), ok) << url;
  }
  // The last extension is replaced, not added to, and a name without one simply gains ".part".
  EXPECT_EQ(part_path("/m/a.gguf"), fs::path("/m/a.part"));
  EXPECT_EQ(part_path("/m/a"), fs::path("/m/a.part"));
}

TEST(DownloadTls, RedirectsStayOnHttps) {
  testing::TempHome home;
  const auto cert = home.root() / "cert.pem", key = home.root() / "key.pem";
  const std::string make = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1"
                           " -addext subjectAltName=IP:127.0.0.1 -keyout " + key.string() + " -out " + cert.string() +
                           " 2>/dev/null";
  ASSERT_EQ(std::system(make.c_str()), 0);
  testing::ModelHost tls(home.root() / "tls", {cert.string(), key.string()});
  testing::ModelHost plain(home.root() / "plain");
  const std::string bytes = testing::patterned_bytes(1000);
  tls.put(kRepo + "/m.gguf", bytes);
  // The plain host has the same file at the path the redirect will name. Following the redirect
  // would therefore succeed, and only the change from https to http can make the call fail.
  plain.put("blobs/" + kRepo + "/m.gguf", bytes);
  DownloadSettings s;
  s.model_host_base_url = tls.base_url("https");
  // The certificate signed itself, so it also serves as the authority to check it against.
  s.ca_file = cert.string();
  ResumableRequest r;
  r.url = file_url(s, kRepo, "m.gguf");
  r.destination = home.root() / "m.gguf";
  // This transfer must work first; otherwise the failure below could come from a broken TLS setup.
  download_resumable(s, r);
  EXPECT_EQ(testing::read_file(r.destination), bytes);

  fs::remove(r.destination);
  tls.knobs({{"redirect_to", plain.base_url() + "/blobs/" + kRepo + "/m.gguf"}});
  EXPECT_THROW(download_resumable(s, r), UserError);
  EXPECT_FALSE(fs::exists(r.destination));
  // No request at all reached the plain host, so the redirect was refused before anything was
  // asked over http.
  EXPECT_TRUE(plain.requests().empty());
}

}  // namespace
}  // namespace vellumly::common::download
