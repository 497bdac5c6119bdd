/*
 * Fetches the dictation models and the engine library, and carries the commands that start, cancel
 * and undo a model download. Both transfers write to a partial file while hashing the same bytes,
 * and nothing is put in use before size or digest checks pass. A model download can resume from
 * its partial file and takes its final name by rename; the engine bundle starts over each time, is
 * unpacked, and is recorded by a marker written last. Starting and cancelling meet in
 * `SttTierDownloadState`, which holds one cancel flag and a running mark per tier.
 */
#include "stt/download.hpp"
#include "common/unpack.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "common/atomic_file.hpp"
#include "common/download.hpp"
#include "common/fd.hpp"
#include "common/file_io.hpp"
#include "common/os_error.hpp"
#include "common/sha256.hpp"
#include "common/user_error.hpp"
#include "stt/catalog.hpp"
#include "stt/common.hpp"
#include "stt/settings.hpp"
#include "stt/state.hpp"
#include "platform/private_files.hpp"

namespace vellumly::stt {

namespace fs = std::filesystem;
namespace http = common::http;
namespace download = common::download;
using common::UserError;

namespace {

constexpr const char* kCancelled = download::kCancelled;

[[noreturn]] void fail(std::string text) { throw UserError(std::move(text)); }

[[noreturn]] void fail_os(int err) { fail(common::os_error_text(err)); }

// "HTTP status client error (404 Not Found) for url (URL)": the client's text for an error status.
std::string status_error_text(int status, const std::string& url) {
  // Callers pass statuses from 400 up, so whatever is below 500 is the client's: 404 reads
  // "client", 503 reads "server".
  const char* kind = status >= 500 ? "server" : "client";
  return std::string("HTTP status ") + kind + " error (" + http::status_text(status) + ") for url (" + url + ")";
}

// A missing file counts as length 0, so an absent partial and an empty one both lead to a download
// from the first byte.
std::uint64_t file_length(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

void remove_quietly(const fs::path& path) { ::unlink(path.c_str()); }

// A zero total gives 0 instead of a division by zero; 235165920 of 940663680 bytes gives 25.
double percent_of(std::uint64_t done, std::uint64_t total) {
  return total == 0 ? 0.0 : static_cast<double>(done) / static_cast<double>(total) * 100.0;
}

// Progress is only informative, so an exception from the event is dropped here and cannot end a
// running download.
void emit_stt_model_progress(core::App& app, const std::string& tier_id, std::uint64_t done, std::uint64_t total,
                             double percent) {
  try {
    app.emit("stt-model-download-progress",
             core::Json{{"tier_id", tier_id}, {"bytes_done", done}, {"total_bytes", total}, {"percent", percent}});
  } catch (...) {
  }
}

// Feeds the first `length` bytes of the file to the digest in 1 MiB reads.
void hash_prefix(const fs::path& path, std::uint64_t length, common::Sha256& digest) {
  common::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) fail_os(errno);
  std::vector<char> buffer(kResumeHashChunk);
  std::uint64_t left = length;
  while (left > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
    const ssize_t got = ::read(fd.get(), buffer.data(), want);
    if (got < 0) {
      if (errno == EINTR) continue;
      fail_os(errno);
    }
    // The file ended before `length` bytes were read; without this exit the loop would spin on
    // empty reads forever.
    if (got == 0) break;
    digest.update(buffer.data(), static_cast<std::size_t>(got));
    left -= static_cast<std::uint64_t>(got);
  }
}

// Marks the tier's download as running for as long as it lives.
class RunningDownload {
 public:
  RunningDownload(SttTierDownloadState& state, std::string tier_id) : state_(state), tier_id_(std::move(tier_id)) {
    cancel_ = std::make_shared<std::atomic<bool>>(false);
    bool busy = false;
    try {
      state_.downloads.with([&](auto& map) {
        // Looking up the entry and claiming it happen in one `with` call; split in two, another
        // start could claim the tier in between. A refusal is only noted here and thrown after the
        // call has returned.
        auto& entry = map[tier_id_];
        if (entry.running) {
          busy = true;
          return;
        }
        // Each run installs a fresh flag, so a cancel aimed at an earlier run of the tier cannot
        // stop this one.
        entry = SttTierDownloadState::Entry{cancel_, true};
      });
    } catch (const common::Poisoned& e) {
      fail(e.what());
    }
    // Two writers would interleave the same partial file.
    if (busy) fail("This model is already downloading.");
    registered_ = true;
  }
  ~RunningDownload() {
    if (!registered_) return;
    try {
      state_.downloads.with([&](auto& map) {
        // The entry stays in the map and only its mark is cleared. Comparing the flags makes sure
        // a run clears its own mark and not that of another run.
        auto it = map.find(tier_id_);
        if (it != map.end() && it->second.cancel == cancel_) it->second.running = false;
      });
    } catch (...) {
    }
  }
  const std::atomic<bool>& cancel() const { return *cancel_; }

 private:
  SttTierDownloadState& state_;
  std::string tier_id_;
  std::shared_ptr<std::atomic<bool>> cancel_;
  bool registered_ = false;
};

// A file being written piece by piece; every failure is the operating system's text.
class PartialWriter {
 public:
  void open(const fs::path& path, bool truncate) {
    // Appending keeps the bytes of an earlier attempt for a resume, while truncating discards
    // them. A failed open does not throw: callers must test `is_open` and read `error`.
    fd_ = common::Fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : O_APPEND), 0644));
    if (!fd_.valid()) error_ = errno;
  }
  bool write(std::string_view piece) {
    if (int err = common::write_all(fd_.get(), piece)) {
      error_ = err;
      return false;
    }
    return true;
  }
  void finish() {
    // The data must reach the disk before the caller renames or unpacks the file, or a crash could
    // leave a finished name on incomplete content. Replacing the descriptor closes it, so
    // `is_open` is false afterwards.
    if (::fsync(fd_.get()) != 0) fail_os(errno);
    fd_ = common::Fd();
  }
  bool is_open() const { return fd_.valid(); }
  int error() const { return error_; }

 private:
  common::Fd fd_;
  int error_ = 0;
};

// Works in the order claim, resume, transfer, verify, rename. The claim is an object on the stack,
// so every return or failure below releases the tier.
void download_stt_tier_file(core::App& app, SttTierDownloadState& downloads, const std::string& tier_id) {
  const auto tier = find_stt_tier(tier_id);
  if (!tier) fail("unknown STT tier: " + tier_id);
  RunningDownload running(downloads, tier_id);
  const fs::path data_dir = require_data_dir(app);
  const fs::path final_path = stt_tier_model_path(data_dir, tier->filename);
  std::error_code ec;
  ec = platform::create_private_dirs(final_path.parent_path());
  if (ec) fail("cannot create stt model dir: " + common::os_error_text(ec.value()));
  // Existence is enough here, because this function gives a file its final name only after the
  // digest has matched. No progress event is sent in this case.
  if (path_exists(final_path)) return;

  const fs::path partial = download::part_path(final_path);
  const auto& settings = app.settings().get<download::DownloadSettings>();
  const download::RemoteFileInfo remote =
      download::download_model_file(settings, tier->hf_repo, tier->filename, &running.cancel());

  std::uint64_t bytes_done = file_length(partial);
  // A partial longer than the published size cannot be the beginning of the file, so it is dropped
  // and the download starts at zero.
  if (bytes_done > remote.size) {
    remove_quietly(partial);
    bytes_done = 0;
  }
  auto digest = std::make_unique<common::Sha256>();
  // The digest has to cover the whole file, so the bytes already on disk are fed in before new
  // ones arrive.
  if (bytes_done > 0) hash_prefix(partial, bytes_done, *digest);

  // A partial that already has the full size needs no request and goes straight to the digest
  // check, as after a run that stopped between the last write and the rename.
  if (bytes_done != remote.size) {
    http::Request request;
    request.url = download::file_url(settings, tier->hf_repo, tier->filename);
    request.connect_timeout = std::chrono::milliseconds(0);
    request.idle_timeout = settings.idle_timeout;
    request.follow_redirects = true;
    request.extra_ca_file = settings.ca_file;
    request.cancel = &running.cancel();
    // Fixed before the transfer, because the head callback may set `bytes_done` back to 0 and
    // still has to know what was asked for. With 1000 bytes on disk the request is "bytes=1000-",
    // offsets counting from 0, so byte 1000 is the first one missing.
    const bool ranged = bytes_done > 0;
    if (ranged) download::add_range_header(request, "bytes=" + std::to_string(bytes_done) + "-");

    PartialWriter writer;
    std::optional<std::string> stop_text;
    int status = 0;
    auto last_event = std::chrono::steady_clock::now();
    request.on_head = [&](const http::Head& head) {
      status = head.status;
      if (status >= 400) return false;
      // Any status but 206 means the body is not the requested range but starts from the
      // beginning. Count and digest restart before the open below, which then truncates; appending
      // would put a whole file behind the old prefix.
      if (ranged && status != 206) {
        bytes_done = 0;
        digest = std::make_unique<common::Sha256>();
      }
      writer.open(partial, bytes_done == 0);
      if (!writer.is_open()) {
        stop_text = common::os_error_text(writer.error());
        return false;
      }
      emit_stt_model_progress(app, tier_id, bytes_done, remote.size, percent_of(bytes_done, remote.size));
      last_event = std::chrono::steady_clock::now();
      return true;
    };
    request.on_body = [&](std::string_view piece) {
      if (running.cancel().load()) {
        stop_text = kCancelled;
        return false;
      }
      if (!writer.write(piece)) {
        stop_text = common::os_error_text(writer.error());
        return false;
      }
      digest->update(piece);
      bytes_done += piece.size();
      const auto now = std::chrono::steady_clock::now();
      // Events are spaced by the configured interval rather than sent per piece. The cap at 99.9
      // keeps 100 for the event after the digest check and rename, so the page does not see a
      // finished download that may still fail.
      if (now - last_event >= settings.progress_interval) {
        emit_stt_model_progress(app, tier_id, bytes_done, remote.size,
                                std::min(percent_of(bytes_done, remote.size), 99.9));
        last_event = now;
      }
      return true;
    };
    http::Result result = http::perform(request);
    // The partial is removed because the server would refuse the same range again; the next try
    // then begins at zero. This test must precede the general one for error statuses, which leaves
    // the partial in place.
    if (status == 416) {
      remove_quietly(partial);
      fail("resume range rejected by server; please retry the download");
    }
    if (status >= 400) fail(status_error_text(status, request.url));
    // The callbacks' own reason comes before the client's result, so a full disk is reported as
    // such and not as a broken transfer.
    if (stop_text) fail(*stop_text);
    if (!result.ok()) fail(result.error.kind == http::Failure::Cancelled ? kCancelled : result.error.message);
    if (!writer.is_open()) {
      // A body-less answer never reached the head callback's open; make the file as it would.
      writer.open(partial, bytes_done == 0);
      if (!writer.is_open()) fail_os(writer.error());
    }
    writer.finish();
    const std::uint64_t length = file_length(partial);
    // A short file is left in place so that the next call can resume it, and one that is too long
    // is dropped by the length test at that call's start.
    if (length != remote.size) {
      fail("size mismatch: got " + std::to_string(length) + ", expected " + std::to_string(remote.size));
    }
  }

  // Published digests are compared trimmed and lower-cased: a host that writes capitals must
  // not cost the user a good download. A blank one checks nothing, so it never matches.
  if (download::normalize_digest(remote.sha256).empty() || !download::sha256_matches(remote.sha256, digest->hex_digest())) {
    remove_quietly(partial);
    fail("sha256 mismatch; file corrupt, removed. please retry");
  }
  // The rename makes the model visible in one step, so readers find either no model or a complete
  // one. Flushing the folder afterwards is what makes the new name last through a crash.
  if (::rename(partial.c_str(), final_path.c_str()) != 0) fail_os(errno);
  common::flush_folder(final_path.parent_path());
  emit_stt_model_progress(app, tier_id, remote.size, remote.size, 100.0);
}

// ---- The engine library ----

std::mutex& engine_install_mutex() {
  static std::mutex m;
  return m;
}

// Unlike `is_regular` this does not follow links, so a symbolic link under the library's name does
// not count as the library.
bool is_plain_file(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// On text that is all white space the first erase empties the string; the second search then finds
// nothing, and npos + 1 wraps to 0, which is a valid erase position.
std::string trim_ascii(std::string s) {
  const char* ws = " \t\r\n\f\v";
  s.erase(0, s.find_first_not_of(ws));
  s.erase(s.find_last_not_of(ws) + 1);
  return s;
}

struct ArchiveReader {
  archive* a = archive_read_new();
  ~ArchiveReader() { archive_read_free(a); }
};

std::string archive_text(archive* a) {
  // libarchive returns null when it has recorded no error, and a std::string must not be built
  // from null.
  const char* s = archive_error_string(a);
  return s ? s : "unknown error";
}

}  // namespace

// Returns an empty string on success and otherwise the reason as text. The descriptor is declared
// before the reader, so the reader is freed before the file is closed.
std::string unpack_stt_bundle(const fs::path& bundle, const fs::path& lib_dir, const std::string& library_name) {
  common::Fd fd(::open(bundle.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return "open stt bundle: " + common::last_os_error();
  const std::string unpack_failed = "stt bundle could not be unpacked: ";
  ArchiveReader in;
  archive_read_support_filter_gzip(in.a);
  archive_read_support_format_tar(in.a);
  if (archive_read_open_fd(in.a, fd.get(), kBundleReadBlock) != ARCHIVE_OK) return unpack_failed + archive_text(in.a);
  // Which of the two library names this bundle holds: a library left by an older release must
  // never pass for the new one.
  const std::string other =
      library_name.rfind("lib", 0) == 0 ? library_name.substr(3) : "lib" + library_name;
  bool held_library = false, held_other = false;
  // Nothing may land outside the library folder and no link is made: an absolute or ".." path
  // fails the bundle, links and devices are passed over.
  common::UnpackRules rules;
  rules.link_inside = rules.link_outside = rules.hard_link = rules.special = common::EntryVerdict::Skip;
  rules.keep_modes = false;
  try {
    common::unpack_archive(in.a, lib_dir, rules, [&](const fs::path& relative, bool folder) {
      if (!folder) {
        // Only an entry at the top of the bundle matches, since the whole relative path is
        // compared: "lib/libparakeet.so" would not count.
        held_library = held_library || relative == library_name;
        held_other = held_other || relative == other;
      }
      return std::optional<fs::path>(relative);
    });
  } catch (const common::UnpackError& e) {
    if (e.kind() == common::EntryKind::Absolute) return unpack_failed + "absolute path in archive: " + e.entry();
    if (e.kind() == common::EntryKind::DotDot) return unpack_failed + "path with .. in archive: " + e.entry();
    return unpack_failed + e.what();
  }
  // Both halves are needed: the flag shows that the name came from this bundle, and the disk test
  // shows that a plain file was really written, not a skipped link.
  if (held_library && is_plain_file(lib_dir / library_name)) return {};
  if (held_other && is_plain_file(lib_dir / other)) {
    if (::rename((lib_dir / other).c_str(), (lib_dir / library_name).c_str()) != 0) {
      return "stt bundle library could not be renamed: " + common::last_os_error();
    }
    return {};
  }
  return "stt bundle did not contain " + library_name;
}

// The digest is tested in its normalised form, so one made of blanks counts as missing, just as in
// the install itself.
bool stt_engine_downloadable(const SttSettings& settings) {
  return !settings.engine_host.empty() && !download::normalize_digest(settings.engine_sha256).empty();
}

namespace {

void install_stt_engine(core::App& app) {
  const fs::path data_dir = require_data_dir(app);
  const fs::path lib_dir = data_dir / "stt" / "lib";
  std::error_code ec;
  ec = platform::create_private_dirs(lib_dir);
  if (ec) fail("cannot create stt engine dir: " + common::os_error_text(ec.value()));
  // A second install waits for the first, then finds the library installed.
  std::lock_guard serial(engine_install_mutex());
  const fs::path library = lib_dir / kParakeetLibraryFile;
  const fs::path marker = lib_dir / kSttEngineMarker;
  std::string marker_text;
  if (auto text = common::read_whole_file_if_readable(marker.string())) marker_text = *text;
  // The library alone is not enough: with a marker from another release, or none, the bundle is
  // fetched again. Trimming lets a marker with a trailing newline still match.
  const bool installed = is_plain_file(library) && trim_ascii(marker_text) == kSttEngineRelease;
  if (!installed) {
    const auto& settings = app.settings().get<SttSettings>();
    const auto& transfers = app.settings().get<download::DownloadSettings>();
    // With no published digest, nothing unchecked is ever fetched.
    if (download::normalize_digest(settings.engine_sha256).empty()) download::check_expected_sha256("", "");
    const fs::path partial = lib_dir / kSttEnginePartial;
    http::Request request;
    request.url = settings.engine_host + kSttEngineBundlePath;
    request.connect_timeout = std::chrono::milliseconds(0);
    request.idle_timeout = transfers.idle_timeout;
    request.follow_redirects = true;
    request.extra_ca_file = transfers.ca_file;
    PartialWriter writer;
    common::Sha256 digest;
    std::optional<std::string> stop_text;
    int status = 0;
    request.on_head = [&](const http::Head& head) {
      status = head.status;
      if (status >= 400) return false;
      // Always truncates, so leftovers of a failed attempt are overwritten and the digest, which
      // starts empty, covers exactly what is in the file.
      writer.open(partial, true);
      if (!writer.is_open()) {
        stop_text = common::os_error_text(writer.error());
        return false;
      }
      return true;
    };
    request.on_body = [&](std::string_view piece) {
      if (!writer.write(piece)) {
        stop_text = common::os_error_text(writer.error());
        return false;
      }
      digest.update(piece);
      return true;
    };
    http::Result result = http::perform(request);
    if (status >= 400) fail("The dictation engine host refused the download (" + status_error_text(status, request.url) + ").");
    if (stop_text) fail(*stop_text);
    if (!result.ok()) {
      // The advice to check the connection is given only when no response head arrived; after that
      // the host was reachable, and the client's own message is passed on.
      if (!result.error.head_received) {
        fail("The dictation engine download failed (" + result.error.message + "). Check your connection and try again.");
      }
      fail(result.error.message);
    }
    if (!writer.is_open()) {
      writer.open(partial, true);
      if (!writer.is_open()) fail_os(writer.error());
    }
    writer.finish();
    // Has to stay ahead of the unpacking, which writes into the live library folder.
    download::check_expected_sha256(settings.engine_sha256, digest.hex_digest());
    if (std::string why = unpack_stt_bundle(partial, lib_dir, kParakeetLibraryFile); !why.empty()) fail(why);
    remove_quietly(partial);
    try {
      // Written last, so an install that breaks off earlier does not record this release as
      // installed and the next call tries again.
      common::write_file_atomic(marker, kSttEngineRelease);
    } catch (const common::AtomicWriteError& e) {
      fail_os(e.error_number());
    }
  }
  try {
    // Sent also when the library was already there, so a waiting page gets its 100 either way.
    app.emit("stt-engine-download-progress", core::Json{{"percent", 100}});
  } catch (...) {
  }
}

}  // namespace

core::Reply download_stt_model(core::Call& call) {
  const auto tier_id = call.arg<std::string>("tierId");
  download_stt_tier_file(call.app(), call.state<SttTierDownloadState>("state"), tier_id);
  return core::Json(nullptr);
}

// Only raises the flag and returns without waiting; the download stops when it next looks. A tier
// with no entry is not an error, and after a finished run the flag has no effect.
core::Reply cancel_stt_download(core::Call& call) {
  const auto tier_id = call.arg<std::string>("tierId");
  auto& state = call.state<SttTierDownloadState>("state");
  try {
    state.downloads.with([&](auto& map) {
      if (auto it = map.find(tier_id); it != map.end()) it->second.cancel->store(true);
    });
  } catch (const common::Poisoned& e) {
    fail(e.what());
  }
  return core::Json(nullptr);
}

core::Reply delete_stt_model(core::Call& call) {
  const auto tier_id = call.arg<std::string>("tierId");
  const auto tier = find_stt_tier(tier_id);
  if (!tier) fail("unknown STT tier: " + tier_id);
  const fs::path final_path = stt_tier_model_path(require_data_dir(call.app()), tier->filename);
  // A model that is not there is no failure, so the call can also be used to clear a leftover
  // partial. Failing to remove the model is reported, failing to remove the partial is not.
  if (path_exists(final_path) && ::unlink(final_path.c_str()) != 0) {
    fail("cannot delete STT model: " + common::last_os_error());
  }
  const fs::path partial = download::part_path(final_path);
  if (path_exists(partial)) remove_quietly(partial);
  return core::Json(nullptr);
}

core::Reply download_stt_engine(core::Call& call) {
  install_stt_engine(call.app());
  return core::Json(nullptr);
}

}  // namespace vellumly::stt
