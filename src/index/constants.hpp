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

// A batch of note records commits after this many notes or this long, whichever comes first:
// one commit per note would make a first index of a large library wait on thousands of log
// writes, and one commit for the whole batch would keep every other writer (a save's upsert)
// waiting for the lock longer than its busy timeout.
inline constexpr std::size_t kUpsertNotesPerCommit = 2000;
inline constexpr int kUpsertCommitIntervalMs = 500;
// The page cache a batch of note records may use, in KiB: the index's leaves are written in no
// order, and a commit of a thousand notes touches most of them. Handed back after the batch.
inline constexpr int kUpsertBatchCacheKiB = 64 * 1024;
inline constexpr int kDefaultCacheKiB = 2000;

// The SQLite refusal that tells an ALTER TABLE the column is already there.
inline constexpr std::string_view kDuplicateColumn = "duplicate column name";

}  // namespace vellumly::index
