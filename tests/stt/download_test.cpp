// The model and engine downloads against a host stand-in on 127.0.0.1: resume, refusals,
// digests, cancel during a stall, the bundle's unpacking.
#include <archive.h>
#include <archive_entry.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <future>

#include "common/sha256.hpp"
#include "stt/state.hpp"
#include "stt_support.hpp"
#include "support/commands.hpp"

namespace vellumly::stt {
namespace {

namespace fs = std::filesystem;

using ::testing::HasSubstr;
using testing::SttApp;
using ::vellumly::testing::expect_error;
using ::vellumly::testing::expect_ok;
using ::vellumly::testing::read_file;
using ::vellumly::testing::write_file;

// The model host and the engine host in one: paths-info, resolve with Range, the bundle.
class Host {
 public:
  std::string model = std::string(300'000, 'm');  // compared by size and digest, never printed
  // A test sets this to make the lookup publish a digest that differs from the served bytes, or
  // the right one in another spelling.
  std::string published_digest;  // empty: the model's own
  bool ignore_range = false;
  int resolve_status = 0;        // an error status for the file, or 0
  bool stall = false;  // file requests get no answer until this is cleared (`unstall`)
  std::string bundle;
  // 0 serves the bundle; any other value is sent as the bare status, with no bundle.
  int bundle_status = 0;
  int lookup_status = 0;  // an error status for paths-info, or 0
  // Guarded by mutex_, since server threads append while a test polls; seen_ranges() hands out a
  // copy.
  std::vector<std::string> ranges;  // the Range header of each GET ("" when none)
  // Atomic because a test thread reads it without mutex_ while the server's threads count.
  std::atomic<int> lookups{0};

  // Routes are registered and the port is bound before the thread starts, so url() is right as
  // soon as the constructor returns. The closing wait makes sure the server is running before a
  // test sends a request or the destructor calls stop().
  Host() {
    server_.Post(R"(/api/models/(.+)/paths-info/main)", [this](const httplib::Request& req, httplib::Response& res) {
      ++lookups;
      if (lookup_status) {
        res.status = lookup_status;
        return;
      }
      auto body = nlohmann::json::parse(req.body);
      const std::string path = body["paths"][0];
      // Worked out for each lookup, so it follows whatever model and published_digest hold at that
      // moment.
      const std::string oid = published_digest.empty() ? common::sha256_hex(model) : published_digest;
      // The outer size is 1 on purpose and differs from the lfs size of 300000. The progress test
      // expects total_bytes 300000, so a client that took the outer size would fail there.
      res.set_content(nlohmann::json::array({{{"path", path}, {"size", 1}, {"lfs", {{"oid", oid}, {"size", model.size()}}}}}).dump(),
                      "application/json");
    });
    server_.Get(R"(/(.+)/resolve/main/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      {
        // Recorded before any refusal or stall, so a test can see that a request has arrived while
        // its answer is still held back. The lock ends with this block because the wait further
        // down takes the same mutex.
        std::lock_guard lock(mutex_);
        ranges.push_back(req.get_header_value("Range"));
      }
      if (resolve_status) {
        res.status = resolve_status;
        return;
      }
      // cpp-httplib serves the asked range of the whole file itself (206); a host that ignores
      // ranges answers the whole file with 200.
      if (ignore_range) const_cast<httplib::Request&>(req).ranges.clear();
      {
        // A stalled host answers nothing at all until it is let go.
        std::unique_lock lock(mutex_);
        // The predicate is checked before sleeping and after each wake, so an unstall() that comes
        // before the wait is not lost. stopping_ ends the wait too, or a handler still stalled
        // would keep the server from finishing.
        cv_.wait(lock, [this] { return stopping_ || !stall; });
      }
      res.set_content(model, "application/octet-stream");
    });
    // The release tag in this path is the one the install tests expect to find in
    // stt-lib-release.txt, so the two change together.
    server_.Get("/engine/b10075.1/parakeet-linux-x64.tar.gz", [this](const httplib::Request&, httplib::Response& res) {
      if (bundle_status) {
        res.status = bundle_status;
        return;
      }
      res.set_content(bundle, "application/gzip");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The order matters: stopping_ is set and announced first, so stalled handlers return; then
  // stop() ends the accept loop and join() can finish. The flag is changed under the mutex so that
  // a handler about to sleep cannot miss it.
  ~Host() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Lets the held requests go on to their answer and leaves later ones unheld. The notify is
  // needed because waiting handlers look at stall again only when woken.
  void unstall() {
    {
      std::lock_guard lock(mutex_);
      stall = false;
    }
    cv_.notify_all();
  }
  std::vector<std::string> seen_ranges() {
    std::lock_guard lock(mutex_);
    return ranges;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false;
};

// One archive member: type is a libarchive file type, a regular file unless given, and link is the
// target when the member is a symbolic link.
struct Entry {
  std::string name;
  std::string content;
  mode_t type = AE_IFREG;
  std::string link;
};

// Builds a gzip-compressed tar in memory: libarchive hands each finished block to the write
// callback, which appends it to out. Names go in unchanged, so a test can pack paths such as
// "../escaped.so".
std::string tar_gz(const std::vector<Entry>& entries) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* data, const void* buffer, size_t length) -> la_ssize_t {
        static_cast<std::string*>(data)->append(static_cast<const char*>(buffer), length);
        // libarchive takes the return value as the number of bytes consumed, so the full length
        // reports a complete write.
        return static_cast<la_ssize_t>(length);
      },
      nullptr);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, e.type == AE_IFDIR ? 0755 : 0644);
    // The size has to be set before the header is written, because tar stores it there and
    // libarchive accepts only that many data bytes for the entry.
    archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
    if (!e.link.empty()) archive_entry_set_symlink(entry, e.link.c_str());
    archive_write_header(a, entry);
    if (!e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  // Closing writes the tar's end and flushes what the gzip filter still holds; out is complete
  // only after this.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

class SttDownloads : public ::testing::Test {
 protected:
  // Makes the app on first use and returns the same one afterwards. engine_sha and stall_limit_
  // count only at that moment, so a test that changes them must do so before the first call or
  // after app_.reset(). Nothing guards the creation, so two threads must not make the first call
  // together.
  SttApp& app(const std::string& engine_sha = "") {
    if (!app_) {
      app_ = std::make_unique<SttApp>(
          [&](SttSettings& s) {
            s.engine_host = host_.url();
            s.engine_sha256 = engine_sha;
          },
          [&](common::download::DownloadSettings& d) {
            d.model_host_base_url = host_.url();
            // No minimum time between progress events, so the number a test sees does not hang on
            // the clock.
            d.progress_interval = std::chrono::milliseconds(0);
            d.idle_timeout = stall_limit_;
            d.retry_unit = std::chrono::milliseconds(100);
          });
    }
    return *app_;
  }
  fs::path final_path() { return app().data() / "stt" / "tdt-0.6b-v3-q8_0.gguf"; }
  fs::path partial() { return app().data() / "stt" / "tdt-0.6b-v3-q8_0.part"; }
  core::Json download() { return expect_ok(app().app(), "download_stt_model", {{"tierId", "multilingual"}}); }
  std::string download_error() { return expect_error(app().app(), "download_stt_model", {{"tierId", "multilingual"}}); }
  bool same_as_model(const fs::path& p) {
    return fs::exists(p) && common::sha256_hex(read_file(p)) == common::sha256_hex(host_.model);
  }
  std::vector<core::Json> progress() { return app().events().named("stt-model-download-progress"); }

  // Long enough that a busy machine never mistakes a test's pause for a stall.
  std::chrono::milliseconds stall_limit_{30'000};
  Host host_;
  // Declared after host_ and so destroyed before it: the app is gone by the time the host shuts
  // down.
  std::unique_ptr<SttApp> app_;
};

TEST_F(SttDownloads, AFreshDownloadLandsVerifiedWithThrottledProgress) {
  EXPECT_EQ(download(), nullptr);
  EXPECT_TRUE(same_as_model(final_path()));
  EXPECT_FALSE(fs::exists(partial()));
  auto events = progress();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front(), (core::Json{{"tier_id", "multilingual"}, {"bytes_done", 0}, {"total_bytes", 300000}, {"percent", 0.0}}));
  EXPECT_EQ(events.back(), (core::Json{{"tier_id", "multilingual"}, {"bytes_done", 300000}, {"total_bytes", 300000}, {"percent", 100.0}}));
  // Leaves out the first and last events. Those between stay at or below 99.9, so 100 is reported
  // only by the final one.
  for (std::size_t i = 1; i + 1 < events.size(); ++i) EXPECT_LE(events[i]["percent"].get<double>(), 99.9);
  // Exactly one GET, sent without a Range header.
  EXPECT_EQ(host_.seen_ranges(), std::vector<std::string>{""});
  // Installed: the next call neither looks up nor sends an event.
  const int lookups = host_.lookups;
  EXPECT_EQ(download(), nullptr);
  EXPECT_EQ(host_.lookups, lookups);
  EXPECT_EQ(progress().size(), events.size());
}

TEST_F(SttDownloads, APartialFileIsResumedOrRestartedByWhatItHolds) {
  struct Case {
    std::string partial;
    bool ignore_range;
    std::string range;
    std::size_t gets;
  } cases[] = {
      {host_.model.substr(0, 1000), false, "bytes=1000-", 1},   // resumed
      {host_.model + "extra", false, "", 1},                     // longer than the file: from 0
      {host_.model, false, "", 0},                               // complete: verified, no GET
      {host_.model.substr(0, 1000), true, "bytes=1000-", 1},     // a 200 answer: rewritten from 0
  };
  for (const auto& c : cases) {
    // A new app for each case, so progress() holds that case's events alone.
    app_.reset();
    host_.ranges.clear();
    host_.ignore_range = c.ignore_range;
    // An installed model would be answered without any download, so the final path has to be empty
    // for the partial file to matter.
    fs::remove(final_path());
    write_file(partial(), c.partial);
    EXPECT_EQ(download(), nullptr);
    EXPECT_TRUE(same_as_model(final_path()));
    auto ranges = host_.seen_ranges();
    ASSERT_EQ(ranges.size(), c.gets);
    if (c.gets) EXPECT_EQ(ranges[0], c.range);
    auto events = progress();
    // With nothing left to fetch there is a single event, not the usual start and end.
    if (c.gets == 0) EXPECT_EQ(events.size(), 1u);
    // The 1000 bytes on disk must not be counted once the host sends the whole file again, so
    // progress starts at 0.
    if (c.ignore_range) EXPECT_EQ(events.front()["bytes_done"], 0);
  }
}

// A refused range (416) and a wrong digest both remove the partial file, since trying again with
// it would fail the same way. A 404 says nothing against the bytes already there, so they stay for
// a later resume.
TEST_F(SttDownloads, RefusalsAndBadDigestsSayWhatBecameOfThePartialFile) {
  struct Case {
    int status;
    std::string digest;
    std::string error;
    bool partial_kept;
  } cases[] = {
      {416, "", "resume range rejected by server; please retry the download", false},
      {404, "", "HTTP status client error (404 Not Found) for url (", true},
      {0, std::string(64, '0'), "sha256 mismatch; file corrupt, removed. please retry", false},
  };
  for (const auto& c : cases) {
    app_.reset();
    host_.resolve_status = c.status;
    host_.published_digest = c.digest;
    write_file(partial(), host_.model.substr(0, 10));
    // Matched by a part of the text, because the 404 message goes on with the URL, whose port
    // differs from run to run.
    EXPECT_THAT(download_error(), HasSubstr(c.error));
    EXPECT_EQ(fs::exists(partial()), c.partial_kept) << c.error;
    EXPECT_FALSE(fs::exists(final_path()));
  }
}

TEST_F(SttDownloads, APublishedDigestInCapitalsStillMatches) {
  std::string upper = common::sha256_hex(host_.model);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The blank before and the line end after mean the digest must be trimmed as well as compared
  // without regard to case.
  host_.published_digest = " " + upper + "\n";
  EXPECT_EQ(download(), nullptr);
  EXPECT_TRUE(fs::exists(final_path()));
}

TEST_F(SttDownloads, CancelDuringAStallEndsAtOnceAndTheNextDownloadResumes) {
  // Besides leaving 100,000 bytes to resume from, the call to partial() makes the app on this
  // thread, before the second thread can reach app().
  write_file(partial(), host_.model.substr(0, 100'000));
  host_.stall = true;
  auto running = std::async(std::launch::async, [&] { return download_error(); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The cancel must come while the request is held by the host, so wait until its range has been
  // recorded.
  while (host_.seen_ranges().empty()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A second download of the same tier would write the same partial file.
  EXPECT_EQ(download_error(), "This model is already downloading.");
  EXPECT_EQ(expect_ok(app().app(), "cancel_stt_download", {{"tierId", "multilingual"}}), nullptr);
  // The stall lasts 30 s; the cancel is seen at once.
  ASSERT_EQ(running.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(running.get(), "cancelled");
  // Neither the cancelled download nor the refused second one changed the partial file.
  EXPECT_EQ(fs::file_size(partial()), 100'000u);
  host_.unstall();
  EXPECT_EQ(download(), nullptr);
  // Two equal ranges: the stalled GET and the resumed one. The refused second download sent none.
  EXPECT_EQ(host_.seen_ranges(), (std::vector<std::string>{"bytes=100000-", "bytes=100000-"}));
  EXPECT_TRUE(same_as_model(final_path()));
}

TEST_F(SttDownloads, ACancelBetweenLookupAttemptsEndsAfterThatWait) {
  host_.lookup_status = 503;
  auto running = std::async(std::launch::async, [&] { return download_error(); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The first lookup also proves that the other thread has finished making the app, so calling
  // app() from here afterwards is sound.
  while (host_.lookups < 1) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(expect_ok(app().app(), "cancel_stt_download", {{"tierId", "multilingual"}}), nullptr);
  EXPECT_EQ(running.get(), "cancelled");
  // Another attempt may slip in between the first lookup and the cancel, so the test sets an upper
  // bound, not an exact count.
  EXPECT_LT(host_.lookups, 4);
  host_.lookup_status = 404;
  EXPECT_THAT(download_error(), HasSubstr("The model host refused the download (HTTP 404 Not Found)"));
}

TEST_F(SttDownloads, AStalledTransferTimesOutAndKeepsItsBytes) {
  stall_limit_ = std::chrono::milliseconds(1'500);  // before the app is made
  write_file(partial(), host_.model.substr(0, 50'000));
  host_.stall = true;
  EXPECT_THAT(download_error(), HasSubstr("timed out"));
  EXPECT_EQ(fs::file_size(partial()), 50'000u);
  host_.unstall();
}

TEST_F(SttDownloads, DeleteAndCancelAnswerForKnownAndUnknownTiers) {
  EXPECT_EQ(expect_ok(app().app(), "delete_stt_model", {{"tierId", "multilingual"}}), nullptr);
  EXPECT_EQ(expect_error(app().app(), "delete_stt_model", {{"tierId", "English"}}), "unknown STT tier: English");
  EXPECT_EQ(expect_error(app().app(), "download_stt_model", {{"tierId", "English"}}), "unknown STT tier: English");
  // Cancelling a tier that does not exist succeeds quietly, unlike deleting or downloading one.
  EXPECT_EQ(expect_ok(app().app(), "cancel_stt_download", {{"tierId", "never"}}), nullptr);
  write_file(final_path(), "GGUF");
  write_file(partial(), "GG");
  EXPECT_EQ(expect_ok(app().app(), "delete_stt_model", {{"tierId", "multilingual"}}), nullptr);
  EXPECT_FALSE(fs::exists(final_path()));
  EXPECT_FALSE(fs::exists(partial()));
  // A folder in the model's place makes the removal fail, which shows that the system's error
  // reaches the caller.
  fs::create_directories(final_path());
  EXPECT_EQ(expect_error(app().app(), "delete_stt_model", {{"tierId", "multilingual"}}),
            "cannot delete STT model: Is a directory (os error 21)");
}

// ---- The engine library ----

class SttEngineInstall : public SttDownloads {
 protected:
  // Uses app_ directly, not app(), which would make an app with an empty engine digest.
  // use_bundle() or app(digest) must therefore have run first.
  fs::path lib() { return app_->data() / "stt" / "lib"; }
  std::string install_error() { return expect_error(app_->app(), "download_stt_engine"); }
  // The archive is built first because its digest is a setting of the app, fixed when the app is
  // made; the old app is dropped so that the new digest takes effect.
  void use_bundle(const std::vector<Entry>& entries) {
    host_.bundle = tar_gz(entries);
    app_.reset();
    app(common::sha256_hex(host_.bundle));
  }
  std::size_t engine_events() { return app_->events().named("stt-engine-download-progress").size(); }
};

TEST_F(SttEngineInstall, TheBundleIsUnpackedCheckedAndMarked) {
  use_bundle({{"lib/", "", AE_IFDIR}, {"libparakeet.so", "ELF engine"}, {"lib/libggml.so", "ELF ggml"}});
  // Leftover bytes must be replaced, not added to: with them in front, the bundle would not match
  // its digest.
  write_file(lib() / "bundle.tar.gz.part", "an old partial bundle");
  EXPECT_EQ(expect_ok(app_->app(), "download_stt_engine"), nullptr);
  EXPECT_EQ(read_file(lib() / "libparakeet.so"), "ELF engine");
  EXPECT_EQ(read_file(lib() / "lib" / "libggml.so"), "ELF ggml");
  EXPECT_EQ(read_file(lib() / "stt-lib-release.txt"), "b10075.1");
  EXPECT_FALSE(fs::exists(lib() / "bundle.tar.gz.part"));
  EXPECT_EQ(app_->events().named("stt-engine-download-progress"), (std::vector<core::Json>{{{"percent", 100}}}));
  // Installed (a line end after the tag is fine): no request, one more event.
  write_file(lib() / "stt-lib-release.txt", "b10075.1\n");
  // Any request for the bundle would now fail, so the success below shows that none was made.
  host_.bundle_status = 500;
  EXPECT_EQ(expect_ok(app_->app(), "download_stt_engine"), nullptr);
  EXPECT_EQ(engine_events(), 2u);
}

TEST_F(SttEngineInstall, ABundleOfTheOtherNameOrAnOldReleaseIsPutRight) {
  use_bundle({{"parakeet.so", "ELF new"}});
  write_file(lib() / "libparakeet.so", "ELF old");
  write_file(lib() / "stt-lib-release.txt", "b9000.1");
  EXPECT_EQ(expect_ok(app_->app(), "download_stt_engine"), nullptr);
  EXPECT_EQ(read_file(lib() / "libparakeet.so"), "ELF new");
  EXPECT_FALSE(fs::exists(lib() / "parakeet.so"));
  EXPECT_EQ(read_file(lib() / "stt-lib-release.txt"), "b10075.1");
  // The marker right but the library a folder: downloaded again.
  fs::remove(lib() / "libparakeet.so");
  // Trusting the marker alone would make the next call succeed. The expected error shows that the
  // library must be a regular file to count as installed.
  fs::create_directories(lib() / "libparakeet.so");
  EXPECT_THAT(install_error(), HasSubstr("stt bundle"));
}

TEST_F(SttEngineInstall, NothingLandsOutsideTheLibraryFolderAndNoLinkIsMade) {
  use_bundle({{"libparakeet.so", "ELF engine"}, {"evil-link", "", AE_IFLNK, "/etc/passwd"}});
  EXPECT_EQ(expect_ok(app_->app(), "download_stt_engine"), nullptr);
  struct stat st {};
  // lstat looks at the link itself, where fs::exists would follow it to its target.
  EXPECT_NE(::lstat((lib() / "evil-link").c_str(), &st), 0);
  fs::remove(lib() / "stt-lib-release.txt");
  // A link is skipped and the rest installed, but a name that climbs out of the folder fails the
  // whole unpacking, even with a good library next in the archive.
  use_bundle({{"../escaped.so", "ELF"}, {"libparakeet.so", "ELF engine"}});
  EXPECT_THAT(install_error(), HasSubstr("stt bundle could not be unpacked: "));
  // This is where "../escaped.so" would land if it were joined to the library folder unchecked.
  EXPECT_FALSE(fs::exists(lib().parent_path() / "escaped.so"));
  EXPECT_FALSE(fs::exists(lib() / "stt-lib-release.txt"));
}

TEST_F(SttEngineInstall, FailuresLeaveTheMarkerAsItWas) {
  struct Case {
    std::vector<Entry> bundle;
    std::string digest;  // empty: the bundle's own
    int status;
    std::string error;
  } cases[] = {
      {{{"other.so", "x"}}, "", 0, "stt bundle did not contain libparakeet.so"},
      {{{"libparakeet.so", "x"}}, std::string(64, 'a'), 0, "engine download was corrupt; please retry"},
      {{{"libparakeet.so", "x"}}, " ", 0, "engine checksum missing from catalog"},
      {{{"libparakeet.so", "x"}}, "", 404, "The dictation engine host refused the download (HTTP status client error (404 Not Found) for url ("},
  };
  for (const auto& c : cases) {
    host_.bundle = tar_gz(c.bundle);
    host_.bundle_status = c.status;
    app_.reset();
    // An empty digest in the table stands for the bundle's real one, so the missing-checksum case
    // uses a single blank instead, which the app must treat as no digest.
    app(c.digest.empty() ? common::sha256_hex(host_.bundle) : c.digest);
    write_file(lib() / "stt-lib-release.txt", "old");
    EXPECT_THAT(install_error(), HasSubstr(c.error));
    EXPECT_EQ(read_file(lib() / "stt-lib-release.txt"), "old");
    // The engine's progress event is sent on success alone.
    EXPECT_EQ(engine_events(), 0u);
  }
}

// The page offers the engine download only where it can succeed: with a host and a published
// digest. Where it says so, the download does succeed.
TEST_F(SttEngineInstall, TheStatusSaysWhetherTheEngineCanBeDownloaded) {
  host_.bundle = tar_gz({{"libparakeet.so", "ELF engine"}});
  const std::string digest = common::sha256_hex(host_.bundle);
  struct Case {
    bool host;
    std::string digest;
    bool downloadable;
  } cases[] = {{true, digest, true}, {true, "", false}, {true, "  ", false}, {false, digest, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.digest + (c.host ? " with a host" : " without a host"));
    // Each case has its own app because the fixture's app() always sets a host, and one case needs
    // none.
    testing::SttApp probe([&](SttSettings& s) {
      s.engine_host = c.host ? host_.url() : "";
      s.engine_sha256 = c.digest;
    });
    const core::Json status = expect_ok(probe.app(), "stt_engine_status");
    EXPECT_EQ(status, (core::Json{{"installed", false}, {"downloadable", c.downloadable}}));
    if (c.downloadable) {
      EXPECT_EQ(expect_ok(probe.app(), "download_stt_engine"), nullptr);
    } else {
      EXPECT_THAT(expect_error(probe.app(), "download_stt_engine"), HasSubstr("engine"));
    }
  }
}

}  // namespace
}  // namespace vellumly::stt
