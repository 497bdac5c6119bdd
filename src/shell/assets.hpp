// The front end's files, compiled into the executable as Brotli streams and found through a
// perfect hash built when the program is built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vellumly::shell {

struct AssetRecord {
  const char* path;       // URL path, "/index.html"
  const char* mime;       // Content-Type
  std::size_t offset;     // into the blob
  std::size_t compressed; // Brotli stream length
  std::size_t size;       // decompressed length
};

struct PageHashes {
  const char* page;
  std::span<const char* const> hashes;
};

// The table handed to the application context.
struct FrontEndAssets {
  std::span<const AssetRecord> files;
  std::span<const char* const> script_hashes;  // "'sha256-...'" of every script file
  std::span<const PageHashes> page_hashes;     // inline scripts and styles per HTML page

  const AssetRecord* find(std::string_view path) const;
  // The file's bytes, decompressed; none when the stream is damaged.
  std::optional<std::string> read(const AssetRecord& record) const;
  std::span<const char* const> hashes_for_page(std::string_view page) const;
};

// The table compiled into this executable.
const FrontEndAssets& embedded_assets();

// The lookup hash (FNV-1a 64 with a seed); shared with the build-time generator.
constexpr std::uint64_t asset_hash(std::string_view key, std::uint64_t seed) {
  std::uint64_t h = 0xcbf29ce484222325ull ^ (seed * 0x9e3779b97f4a7c15ull);
  for (unsigned char c : key) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  h ^= h >> 29;
  h *= 0xbf58476d1ce4e5b9ull;
  h ^= h >> 32;
  return h;
}

}  // namespace vellumly::shell
