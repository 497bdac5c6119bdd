// Fixed names, waits and limits of semantic note search.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace vellumly::rag {

inline constexpr std::string_view kVectorsDbName = "vectors.db";
// How long a statement waits for another connection's lock before it fails with SQLite's busy text.
inline constexpr std::chrono::milliseconds kBusyTimeout{5000};
// How much of vectors.db a connection reads in place (memory-mapped) instead of through its
// page cache.
inline constexpr std::int64_t kMapBytes = std::int64_t{1} << 30;
// An indexing-run lock held longer than this passes to the next taker.
inline constexpr std::uint64_t kStaleLockMs = 599999;

// The vector extension: its file beside the executable, its entry point and the one version we
// ship and test against.
inline constexpr std::string_view kVec0FileName = "vec0.so";
inline constexpr std::string_view kVec0EntryPoint = "sqlite3_vec_init";
inline constexpr std::string_view kVec0Version = "v0.1.9";

}  // namespace vellumly::rag
