// The shell's updater: asks the update host for a newer signed release, downloads its package,
// checks the signature before anything is unpacked, and swaps the new files into the install
// folder.
//
// The manifest is JSON {version, notes, pub_date, platforms: {"linux-x86_64": {url,
// signature}}}, the signature being the base64 of a minisign signature file. HTTP 204, or a
// version not newer than the running one, means no update. The package is a gzip tar of the
// install folder's files (`vellumly`, `vellum-convert`, `resources/`). It is unpacked into a new
// folder beside the install folder, refusing the whole package when an entry would land
// outside it; then each top-level entry is exchanged with the installed one by rename. Any
// failure puts back what was exchanged and removes the new folder, so the installed copy stays
// byte for byte as it was.
//
// With no signing key configured (every build made without an update host) no request is ever
// sent: `check` fails with kNotAvailable.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/command.hpp"

namespace vellumly::shell {

inline constexpr std::string_view kNotAvailable = "Updates are not available for this build of Vellumly.";
inline constexpr std::string_view kUpdateTarget = "linux";
inline constexpr std::string_view kUpdateArch = "x86_64";
inline constexpr std::string_view kUpdatePlatform = "linux-x86_64";
inline constexpr std::size_t kManifestMaxBytes = 1u << 20;
inline constexpr std::uint64_t kPackageMaxBytes = 1ull << 30;
inline constexpr std::chrono::milliseconds kUpdateConnectTimeout{10'000};
inline constexpr std::chrono::milliseconds kManifestTimeout{30'000};
inline constexpr std::chrono::milliseconds kUpdateIdleTimeout{60'000};
inline constexpr std::size_t kUpdateUnpackBuffer = 1u << 16;
// The program file a package must hold at its top.
inline constexpr std::string_view kProgramFile = "vellumly";

struct UpdaterSettings {
  std::string endpoint;            // with {{target}}, {{arch}} and {{current_version}}
  std::string pubkey;              // empty: updates are off
  std::string current_version;
  std::filesystem::path install_dir;
  std::string ca_file;             // extra trusted authority (HTTPS stand-ins)
  std::chrono::milliseconds connect_timeout = kUpdateConnectTimeout;
  std::chrono::milliseconds manifest_timeout = kManifestTimeout;
  std::chrono::milliseconds idle_timeout = kUpdateIdleTimeout;
};

struct UpdateManifest {
  std::string version;
  std::string notes;
  std::string pub_date;
  std::string url;
  std::string signature;  // base64 of the signature file
  std::string raw_json;
};

// Semantic-version order (major.minor.patch, a pre-release sorts before its release, build
// metadata ignored); none when either is not a version. A leading "v" is allowed.
std::optional<int> compare_versions(std::string_view a, std::string_view b);
// Throws UserError "The update information is not valid: ...".
UpdateManifest parse_update_manifest(std::string_view text);
// The endpoint with its placeholders filled (the version percent-encoded).
std::string manifest_url(std::string_view endpoint, std::string_view current_version);

// Unpacks a gzip tar into `target` (which must exist and be empty). Throws UserError "The update
// package could not be unpacked: ..." and refuses the whole package for an absolute path, a ".."
// component, a link that leads outside, a device or a FIFO.
void unpack_update_package(const std::filesystem::path& package, const std::filesystem::path& target);
// Exchanges every top-level entry of `staged` with the same name in `install_dir` (or moves it
// in when there is none). On failure everything exchanged so far is exchanged back. Afterwards
// `staged` holds the replaced files.
void swap_into(const std::filesystem::path& staged, const std::filesystem::path& install_dir);

// Progress of a download: the length when known, then each piece's size.
struct DownloadEvents {
  std::function<void(std::optional<std::uint64_t>)> started;
  std::function<void(std::uint64_t)> progress;
  std::function<void()> finished;
};

class Updater {
 public:
  explicit Updater(UpdaterSettings settings) : settings_(std::move(settings)) {}
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // Null when there is no update, else {rid, currentVersion, version, date, body, rawJson}.
  core::Json check();
  // Downloads and verifies the package of update `rid`; it waits in a folder beside the install
  // folder for install().
  void download(std::uint64_t rid, const DownloadEvents& events, const std::atomic<bool>* cancel = nullptr);
  void install(std::uint64_t rid);
  void download_and_install(std::uint64_t rid, const DownloadEvents& events, const std::atomic<bool>* cancel = nullptr);

 private:
  struct Pending {
    UpdateManifest manifest;
    std::filesystem::path staging;  // holds "package.tar.gz" once downloaded
  };
  Pending pending(std::uint64_t rid);
  void forget_staging(const std::filesystem::path& staging);

  UpdaterSettings settings_;
  std::mutex mutex_;
  std::map<std::uint64_t, Pending> updates_;
  std::uint64_t next_rid_ = 1;
  // One download or install at a time.
  std::mutex work_;
};

}  // namespace vellumly::shell
