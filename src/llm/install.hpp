// Installing the inference server: the engine catalogue resource, the download of the archive
// for this platform with its digest check, the unpack into a staging folder beside the engine
// folder and the swap, and the engine and GPU status commands.
//
// The old engine stays exactly as it was until a complete new one (with `llama-server` as a
// regular file at the top) is ready; the two folders are then exchanged in one step. Archive
// entries that would land outside the folder, devices and FIFOs are skipped; links that stay
// inside are kept (libraries come as links); execute bits are kept, set-id bits and owners never.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/app.hpp"
#include "core/command.hpp"

namespace vellumly::llm {

inline constexpr const char* kEngineTriple = "x86_64-unknown-linux-gnu";
inline constexpr std::size_t kEngineReadBuffer = 65536;
inline constexpr std::size_t kUnpackBuffer = 32768;
inline constexpr std::chrono::milliseconds kEngineIdleTimeout{60000};

inline constexpr const char* kNoEngineBuild = "no engine build for this platform";

struct EngineCatalogEntry {
  std::string triple;
  std::string url;
  std::uint64_t size_bytes = 0;
  std::string sha256;
  std::string release;
};

// The first entry for this platform; throws "engine catalog is invalid" or "no engine build for
// this platform".
EngineCatalogEntry parse_engine_catalog(std::string_view text);
bool engine_needs_install(const std::filesystem::path& engine_folder, const std::string& release);
// The whole percent of `done` of `total` (0 when total is 0), never above 100.
std::uint32_t whole_percent(std::uint64_t done, std::uint64_t total);

// Unpacks a gzip-compressed tar file into `target` (which must exist), skipping unsafe entries.
// Throws UserError "engine could not be unpacked: ...".
void unpack_engine_archive(const std::filesystem::path& archive, const std::filesystem::path& target);

core::Reply download_engine(core::Call& call);
core::Reply engine_status(core::Call& call);
core::Reply gpu_status(core::Call& call);

}  // namespace vellumly::llm
