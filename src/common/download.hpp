// Large-file downloads from the model host, shared by every subsystem that fetches models or
// engines (language models, dictation models and engines, voices).
//
// What lives here:
// - `DownloadSettings`: the model host's base address (VELLUMLY_MODEL_HOST_URL), an extra trusted
//   authority for HTTPS stand-ins, and the waits, which tests shorten;
// - `download_model_file`: the size and SHA-256 digest of one file of a repository, asked of the
//   host's paths-info endpoint, up to 4 attempts with waits of 2, 4 and 8 units between them;
// - `add_range_header`: the "Range" header of a resumed transfer ("bytes=N-");
// - `check_expected_sha256` (engine archives: a blank expected digest is an error) and
//   `sha256_matches` (model files: a blank expected digest means "none given"); both trim and
//   lower-case before comparing, since hosts and users write digests either way;
// - `download_resumable`: one transfer into "name.part" beside the destination, resumed from the
//   part file's length with a running digest, checked for size and digest, synced and renamed
//   into place; progress goes to a callback at most every `progress_interval`;
// - `is_transient_download_error` / `final_download_error`: the attempt loop's rules.
//
// Every failure is a `UserError` whose text is the one the user reads. Transfers never hold the
// file in memory, see a cancel within the HTTP client's poll interval even while no byte
// arrives, and fail "... (timed out)" (transient) after `idle_timeout` without a byte.
// Redirects are followed to https only; plain http is accepted only for loopback addresses.
//
//   common::download::RemoteFileInfo info = download_model_file(settings, repo, file, &cancel);
//   download_resumable(settings, {.url = file_url(settings, repo, file), .destination = path,
//                                 .expected_size = info.size, .expected_sha256 = info.sha256,
//                                 .cancel = &cancel, .on_progress = emit});
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/http_client.hpp"

namespace vellumly::common::download {

using namespace std::chrono_literals;

inline constexpr const char* kDefaultModelHost = "https://huggingface.co";
inline constexpr int kLookupAttempts = 4;
// The wait before attempt n (n > 0) is this unit times 2^n: 2, 4 and 8 seconds.
inline constexpr std::chrono::milliseconds kRetryUnit = 1s;
inline constexpr std::chrono::milliseconds kProgressInterval = 200ms;
inline constexpr std::chrono::milliseconds kIdleTimeout = 60s;
inline constexpr std::size_t kDigestRebuildChunk = 1u << 20;
inline constexpr std::size_t kLookupMaxBody = 4u << 20;
inline constexpr double kFlowingPercentCap = 99.9;
inline constexpr const char* kPartExtension = "part";

struct DownloadSettings {
  std::string model_host_base_url = kDefaultModelHost;
  std::string ca_file;  // extra trusted authority (VELLUMLY_CA_FILE)
  std::chrono::milliseconds retry_unit = kRetryUnit;
  std::chrono::milliseconds progress_interval = kProgressInterval;
  std::chrono::milliseconds idle_timeout = kIdleTimeout;
};

// True for an https address, or an http one whose host is a loopback address (stand-ins).
bool is_acceptable_url(std::string_view url);

// The base without trailing "/", then "/api/models/{repo}/paths-info/main".
std::string paths_info_url(const DownloadSettings& settings, std::string_view repo);
// The base, then "/{repo}/resolve/main/{file}" (nothing escaped).
std::string file_url(const DownloadSettings& settings, std::string_view repo, std::string_view file);

struct RemoteFileInfo {
  std::uint64_t size = 0;
  std::string sha256;  // as the host wrote it
};

// Throws UserError: "cancelled", "The model host refused the download ({}). Try again in a few
// minutes." or "The model download could not start after 4 attempts ({}). Check your internet
// connection and try again.". The cancel flag is looked at after each wait, not before the first
// attempt.
RemoteFileInfo download_model_file(const DownloadSettings& settings, std::string_view repo, std::string_view file,
                                   const std::atomic<bool>* cancel);

// Sets "Range" to `value`. A value holding anything but visible ASCII, space and tab cannot be
// sent: throws UserError "builder error: invalid Range header value".
http::Request& add_range_header(http::Request& request, std::string_view value);
// The number after the last "/" of a Content-Range value (one leading "+" allowed); none when
// that tail is empty or not a number ("*").
std::optional<std::uint64_t> parse_content_range_total(std::string_view value);

// White space trimmed at both ends, ASCII upper case lowered.
std::string normalize_digest(std::string_view digest);
// Engine archives: throws UserError "engine checksum missing from catalog" when `expected` is
// blank, "engine download was corrupt; please retry" when the two differ.
void check_expected_sha256(std::string_view expected, std::string_view computed);
// Model files: true when `expected` is none or blank, or equals `computed` once both are
// normalised.
bool sha256_matches(const std::optional<std::string>& expected, std::string_view computed);

struct Progress {
  std::uint64_t bytes_done = 0;
  std::uint64_t total_bytes = 0;  // 0: unknown
  double percent = 0;             // at most 99.9 while data flows; 100 in the last report
};

struct ResumableRequest {
  std::string url;
  std::filesystem::path destination;
  std::optional<std::uint64_t> expected_size;
  std::optional<std::string> expected_sha256;
  const std::atomic<bool>* cancel = nullptr;
  std::function<void(const Progress&)> on_progress;  // may be empty
};

// The destination with its extension replaced by "part".
std::filesystem::path part_path(const std::filesystem::path& destination);

inline constexpr const char* kCancelled = "cancelled";
inline constexpr const char* kDigestMismatch = "sha256 mismatch; file corrupt, removed. please retry";
inline constexpr const char* kRangeRejected = "resume range rejected by server; please retry the download";

// Throws UserError with the user's text (see the header comment and the failure texts above).
void download_resumable(const DownloadSettings& settings, const ResumableRequest& request);

bool is_transient_download_error(std::string_view text);
std::string final_download_error(const std::string& text, int attempts);

}  // namespace vellumly::common::download
