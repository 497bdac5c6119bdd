/*
 * Fetches a catalogue voice over https into an unnamed temporary file, unpacks it into a staging
 * folder beside the target and moves that folder into place with one rename. The command handler
 * looks the voice up and builds a request; the download streams the body, rewinds the file and
 * passes its descriptor to the unpacker. The target stays untouched until the model and token
 * files have been found non-empty. Destructors release the temporary file and the staging folder,
 * so a throw at any step needs no cleanup of its own.
 */
#include "tts/download.hpp"
#include "common/unpack.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "common/atomic_file.hpp"
#include "common/fd.hpp"
#include "common/http_client.hpp"
#include "common/os_error.hpp"
#include "common/user_error.hpp"
#include "common/utf8.hpp"
#include "core/app.hpp"
#include "tts/catalog.hpp"
#include "tts/constants.hpp"
#include "tts/settings.hpp"
#include "tts/voice.hpp"
#include "platform/private_files.hpp"

namespace vellumly::tts {

namespace fs = std::filesystem;
namespace http = common::http;

namespace {

[[noreturn]] void fail(std::string text) { throw common::UserError(std::move(text)); }

// "Content-Length" as an unsigned decimal (a leading "+" allowed); none when it does not read.
std::optional<std::uint64_t> content_length(std::string_view text) {
  // from_chars accepts no plus sign, so one is dropped first: "+512" reads as 512, while "++512"
  // still fails.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text has to be digits that fit 64 bits; "12, 12" stops at the comma and counts as no
  // length.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A file in the system's temporary folder that has no name at all, so it is gone when closed
// whatever happens to this process.
common::Fd create_temp_file() {
  const char* dir = std::getenv("TMPDIR");
  const std::string folder = dir && *dir ? dir : "/tmp";
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // These errors mean that the folder's file system or the kernel does not support O_TMPFILE. The
  // fallback makes a named file and unlinks it at once, and the open descriptor keeps the data
  // alive. Other errors, such as a missing folder, go straight to the failure below.
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    std::string name = folder + "/vellumly-voice-XXXXXX";
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(name.c_str());
  }
  if (fd < 0) fail("cannot create temp file: " + common::last_os_error());
  return common::Fd(fd);
}

// A write may take only part of the data, so the loop advances until nothing is left and repeats a
// call interrupted by a signal. On false, errno is still that of the failed write, for the caller
// to read.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Removes the staging folder on every way out but the final move.
struct StagingFolder {
  fs::path path;
  bool keep = false;
  ~StagingFolder() {
    if (keep || path.empty()) return;
    // The error_code form keeps file system errors from throwing out of a destructor that may run
    // during unwinding.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// mkdir tests and claims a name in one step, so two downloads cannot share a folder. Only a name
// already taken leads to another attempt; other errors end the search at once.
fs::path make_staging_folder(const fs::path& voices_root) {
  for (int attempt = 0; attempt < kStagingNameAttempts; ++attempt) {
    const fs::path candidate = voices_root / common::atomic_temp_name(kStagingPrefix);
    if (::mkdir(candidate.c_str(), 0700) == 0) return candidate;
    if (errno != EEXIST) fail("cannot create staging dir: " + common::last_os_error());
  }
  fail("cannot create staging dir: too many temporary files exist");
}

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};

std::string archive_text(archive* a) {
  // libarchive may have no message to give, and a std::string must not be built from null.
  const char* e = archive_error_string(a);
  return e ? e : "unknown archive error";
}

// The name an entry is written under in the voice folder, or none for an entry we skip.
std::optional<std::string> output_name(std::string_view entry_path, const std::string& folder_name) {
  // Only the part after the last slash counts, so "a/b/tokens.txt" lands as "tokens.txt" directly
  // in the voice folder. A model is renamed after the folder, whatever the archive calls it, and
  // that is the name checked after unpacking.
  const std::size_t slash = entry_path.rfind('/');
  const std::string_view file = slash == std::string_view::npos ? entry_path : entry_path.substr(slash + 1);
  if (!common::is_valid_utf8(file)) return std::nullopt;
  if (file.ends_with(kModelSuffix)) return folder_name + std::string(kModelSuffix);
  if (file == kTokensFile || file == kSpeakerFile) return std::string(file);
  return std::nullopt;
}

// A redirect's target: absolute, or a path on the same origin ("/x"), or relative to the
// current path.
std::string resolve_location(const std::string& current, const std::string& location) {
  if (location.find("://") != std::string::npos) return location;
  const std::size_t scheme_end = current.find("://");
  // The search starts behind "://" so that the slashes of the scheme are not taken for the start
  // of the path.
  const std::size_t path_start = current.find('/', scheme_end + 3);
  const std::string origin = path_start == std::string::npos ? current : current.substr(0, path_start);
  // This test must precede the single slash test, which would match as well. Such a target names
  // its own host and borrows only the scheme with its colon.
  if (location.starts_with("//")) return current.substr(0, scheme_end + 1) + location;
  if (location.starts_with("/")) return origin + location;
  const std::string path = path_start == std::string::npos ? "/" : current.substr(path_start);
  // Everything up to the last slash is kept: path "/a/b.tar" with location "c.tar" gives
  // "/a/c.tar".
  return origin + path.substr(0, path.rfind('/') + 1) + location;
}

bool has_bytes(const fs::path& file) {
  struct stat st{};
  return ::stat(file.c_str(), &st) == 0 && st.st_size > 0;
}

}  // namespace

void unpack_voice_archive(int fd, const std::string& folder_name, const fs::path& target) {
  if (!target.has_parent_path()) fail("voice dir " + target.string() + " has no parent");
  const fs::path voices_root = target.parent_path();
  std::error_code ec;
  ec = platform::create_private_dirs(voices_root);
  if (ec) fail("cannot create voices dir " + voices_root.string() + ": " + common::os_error_text(ec.value()));
  // Staging inside the voices folder keeps both names on one file system, which the closing rename
  // needs.
  StagingFolder staging{make_staging_folder(voices_root)};

  std::unique_ptr<archive, ArchiveCloser> reader(archive_read_new());
  archive_read_support_filter_bzip2(reader.get());
  archive_read_support_format_tar(reader.get());
  // Reading starts at the descriptor's current offset, so the caller has to rewind first. The
  // descriptor stays the caller's to close.
  if (archive_read_open_fd(reader.get(), fd, kStreamPiece) != ARCHIVE_OK) fail("corrupt tar entry: " + archive_text(reader.get()));

  const std::string model_name = folder_name + std::string(kModelSuffix);
  bool wrote_model = false;
  bool wrote_tokens = false;
  // Only the voice's own files, each under its name in the voice folder; links, folders, devices
  // and paths that would lead out carry nothing we could use.
  common::UnpackRules rules;
  rules.absolute = rules.dotdot = rules.link_inside = rules.link_outside = rules.hard_link = rules.special =
      common::EntryVerdict::Skip;
  rules.keep_modes = false;
  try {
    // The callback picks the output name of an entry, and none leaves it out. Folders are left out
    // because the files are laid flat in the staging folder. The flags record that a name was
    // seen, not that bytes were written, hence the size checks further down.
    common::unpack_archive(reader.get(), staging.path, rules,
                           [&](const fs::path& relative, bool folder) -> std::optional<fs::path> {
                             if (folder) return std::nullopt;
                             const auto name = output_name(relative.string(), folder_name);
                             if (name && *name == model_name) wrote_model = true;
                             if (name && *name == kTokensFile) wrote_tokens = true;
                             return name ? std::optional<fs::path>(*name) : std::nullopt;
                           });
  } catch (const common::UnpackError& e) {
    fail("corrupt tar entry: " + std::string(e.what()));
  }
  // The flags tell a file missing from the archive from one that is present but empty. The speaker
  // file has no such check, so a voice without it is accepted.
  if (!wrote_model) fail("bundle for '" + folder_name + "' did not contain " + model_name);
  if (!wrote_tokens) fail("bundle for '" + folder_name + "' did not contain tokens.txt");
  if (!has_bytes(staging.path / model_name)) fail("extracted " + model_name + " is empty");
  if (!has_bytes(staging.path / kTokensFile)) fail("extracted tokens.txt is empty");

  // Swap the new folder in with one rename, so the old voice stays whole until the new one is
  // in place; the old one is then removed from where the new one stood.
  struct stat st{};
  // lstat also sees a dangling link at the target. The exchange needs both names to exist, so a
  // first installation takes the plain rename below.
  if (::lstat(target.c_str(), &st) == 0) {
    if (::renameat2(AT_FDCWD, staging.path.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0) {
      fail("cannot move voice into place at " + target.string() + ": " + common::last_os_error());
    }
    return;  // `staging` now names the old voice, which its destructor removes
  }
  if (::rename(staging.path.c_str(), target.c_str()) != 0) {
    fail("cannot move voice into place at " + target.string() + ": " + common::last_os_error());
  }
  common::flush_folder(voices_root);
  // After the rename the staging path no longer exists, so the destructor has nothing to remove.
  staging.keep = true;
}

void download_voice_archive(const VoiceDownload& request) {
  const std::string& name = request.folder_name;
  auto refuse_scheme = [&] { fail("download of '" + name + "' failed: only https addresses are allowed"); };
  if (!request.url.starts_with("https://")) refuse_scheme();

  common::Fd temp;
  // The two sizes differ in purpose: `total` may fall back to the catalogue's figure and only
  // drives the percentage, while `expected` is set only from the server's header and decides
  // whether the download is complete.
  std::uint64_t total = 0;
  std::optional<std::uint64_t> expected;
  std::uint64_t received = 0;
  std::optional<int> last_percent;
  std::string write_error;
  std::string url = request.url;
  std::optional<std::string> location;

  http::Request r;
  r.extra_ca_file = request.ca_file;
  r.idle_timeout = request.idle_limit;
  // Redirects are followed here rather than by the client, so that every hop is held to https
  // and refused in the user's words.
  r.follow_redirects = false;
  r.on_head = [&](const http::Head& head) {
    // Returning false declines the body, so neither a redirect page nor an error page reaches the
    // temporary file.
    if (head.status >= 300 && head.status < 400 && !head.header("Location").empty()) {
      location = head.header("Location");
      return false;
    }
    if (head.status >= 400) return false;
    const auto length = content_length(head.header("Content-Length"));
    // A length of zero is treated like a missing one.
    total = length && *length != 0 ? *length : request.catalog_size;
    if (length && *length != 0) expected = *length;
    temp = create_temp_file();
    return true;
  };
  r.on_body = [&](std::string_view piece) {
    received += piece.size();
    if (total != 0) {
      // The minimum caps the result at 100 when the catalogue's size is too small: 1500 bytes of
      // 1000 give 100, and 333 give 33. Only a changed percentage is reported, so small pieces do
      // not flood the listener.
      const int percent = static_cast<int>(std::min(received, total) * 100 / total);
      if (!last_percent || *last_percent != percent) {
        last_percent = percent;
        if (request.progress) request.progress(percent);
      }
    }
    if (!write_all(temp.get(), piece.data(), piece.size())) {
      // Saved at once, because later calls may overwrite errno.
      write_error = common::last_os_error();
      return false;
    }
    return true;
  };

  auto check_length = [&] {
    // Without an announced length there is nothing to compare. With 1000 announced, 600 received
    // bytes fail, and so would 1001.
    if (expected && received != *expected) {
      fail("incomplete download: got " + std::to_string(received) + " of " + std::to_string(*expected) +
           " bytes; please retry");
    }
  };

  http::Result result;
  for (int hop = 0;; ++hop) {
    r.url = url;
    // Cleared before each request, so that a location left from the previous hop is not followed
    // again.
    location.reset();
    result = http::perform(r);
    if (!location) break;
    if (hop >= http::kMaxRedirects) fail("download of '" + name + "' failed: too many redirects");
    // Resolved against the address just requested, not the first one, and held to https before the
    // next request goes out.
    url = resolve_location(url, *location);
    if (!url.starts_with("https://")) refuse_scheme();
  }
  // The most specific cause is reported first: the server's status, then a local write error, then
  // a connection that never produced a head, then a short body.
  if (!result.ok()) {
    const int status = result.response.head.status;
    if (status >= 400) fail("download of '" + name + "' failed: HTTP status " + http::status_text(status));
    if (!write_error.empty()) fail("download stream of '" + name + "' failed: " + write_error);
    if (!result.error.head_received) fail("download of '" + name + "' failed: " + result.error.message);
    // A body that broke off short of its announced length says so in the usual words.
    check_length();
    fail("download stream of '" + name + "' failed: " + result.error.message);
  }
  // If no head was accepted, an empty file still gives the steps below a valid descriptor.
  if (!temp.valid()) temp = create_temp_file();
  check_length();
  // Writing left the offset at the end of the file, where the archive reader would find nothing.
  if (::lseek(temp.get(), 0, SEEK_SET) != 0) fail("cannot rewind temp file: " + common::last_os_error());
  unpack_voice_archive(temp.get(), name, request.target);
}

core::Reply download_voice(core::Call& call) {
  const auto voice_id = call.arg<std::string>("voiceId");
  const TtsPaths paths = resolve_tts_paths(call.app());
  const auto catalog = load_voice_catalog(paths);
  const auto entry = std::find_if(catalog.begin(), catalog.end(), [&](const CatalogVoice& v) { return v.id == voice_id; });
  if (entry == catalog.end()) fail("voice '" + voice_id + "' is not in the catalog");
  const std::string folder_name = parse_voice_id(voice_id).first;
  // Checked before any path is built from it: ".." would name the data folder itself.
  if (!is_plain_folder_name(folder_name)) fail("voice '" + voice_id + "' is not a valid voice name");

  core::App& app = call.app();
  const auto& settings = app.settings().get<TtsSettings>();
  // The references stay valid because the download runs to its end inside this function.
  auto emit = [&app, &voice_id](int percent) {
    app.emit("voice-download-progress", core::Json{{"voice_id", voice_id}, {"percent", percent}});
  };
  VoiceDownload request{entry->url, folder_name, paths.app_data_dir / kVoicesFolder / folder_name, entry->size_bytes,
                        settings.ca_file, settings.download_idle_limit, emit};
  try {
    download_voice_archive(request);
  } catch (const common::UserError&) {
    throw;
  } catch (const std::exception& e) {
    fail(std::string("download thread panicked: ") + e.what());
  }
  // Without a known size no percentage was sent, and a catalogue size that is too large stops
  // short of 100. This final report comes only once the voice is in place.
  emit(100);
  return core::Json(nullptr);
}

}  // namespace vellumly::tts
