// Fixed names, waits and limits of the note index.
#pragma once

#include <cstddef>
#include <string_view>

namespace vellumly::index {

// The index file inside the application data folder.
inline constexpr std::string_view kIndexDbFileName = "index.db";

// How long a statement that meets another connection's lock keeps retrying before it fails.
inline constexpr int kBusyTimeoutMs = 5000;

// Index files a thread keeps a connection to; the program uses one, tests use many.
inline constexpr std::size_t kMaxKeptConnectionsPerThread = 4;

// The SQLite refusal that tells an ALTER TABLE the column is already there.
inline constexpr std::string_view kDuplicateColumn = "duplicate column name";

}  // namespace vellumly::index
