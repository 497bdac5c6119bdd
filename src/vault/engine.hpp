// The moves of a pass: bring the ledger's changes in, carry pending ops out, turn local changes
// into new ops; and the file work under them (blob files, placement, conflict copies, the walk).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vault/ledger_client.hpp"
#include "vault/state.hpp"

namespace vellumly::vault {

// ---- Vault paths to local paths ----

// The local path of a vault path: the route's folder (or Unrouted/<root id>) joined with the
// rest. "/" and "\" both separate; absolute rests, drives, "..", a leading "." or separator, NUL
// and an empty rest are refused as Journal errors.
SyncResult<std::filesystem::path> namespace_path(const EngineConfig& config, std::string_view vault_path);
// The route folder a vault path lands under, when it has a route.
std::optional<std::filesystem::path> route_folder_of(const EngineConfig& config, std::string_view vault_path);
// True when a component below the route folder, the last one included, is a symbolic link: the
// engine never writes, moves or deletes through one.
bool lies_under_link(const EngineConfig& config, std::string_view vault_path, const std::filesystem::path& local);

// ---- Blob files ----

inline constexpr std::uint64_t kBlobV1MaxPlain = 8u << 20;
inline constexpr std::size_t kSegmentPlain = 1u << 20;
inline constexpr std::size_t kSegmentMax = kSegmentPlain + 16;
inline constexpr std::size_t kBlobV2Header = 52;
inline constexpr std::string_view kCapExceeded = "blob exceeds authenticated size cap";

using AssociatedData = std::array<std::uint8_t, 40>;
AssociatedData blob_associated_data(const Uuid& account_id, const Uuid& file_id, std::uint64_t version);

// The size of the blob the writer makes for a file of `plain` bytes.
std::uint64_t blob_size_for(std::uint64_t plain);
// Encrypts `plaintext` into `staged` (version 1 up to 8 MiB, else version 2), flushed; returns
// the staged size.
SyncResult<std::uint64_t> write_blob_file(const std::filesystem::path& plaintext, crypto::KeyView content_key,
                                          const AssociatedData& ad, const std::filesystem::path& staged);
// Verifies and decrypts a blob file into `plaintext`, flushed.
SyncResult<Done> read_blob_file(const std::filesystem::path& ciphertext, crypto::KeyView content_key,
                                const AssociatedData& ad, const std::filesystem::path& plaintext);

// Refuses a piece that would take the file past its cap, and writes nothing of it.
class SizeCappedWriter {
 public:
  SizeCappedWriter(int fd, std::uint64_t cap) : fd_(fd), cap_(cap) {}
  SyncResult<Done> write_all(std::string_view bytes);
  std::uint64_t written() const { return written_; }

 private:
  int fd_;
  std::uint64_t cap_;
  std::uint64_t written_ = 0;
};

// ---- Placement, conflict copies, remote deletes ----

SyncResult<Hash32> hash_local_file(const std::filesystem::path& file);
// "{stem} (conflict from {8 hex}, YYYY-MM-DD){ext}" in the same folder, then " 2", " 3"… until
// one is free on disk.
SyncResult<std::string> conflict_copy_name(const EngineConfig& config, std::string_view vault_path,
                                           const Uuid& device_id, std::uint64_t seconds);
// Moves a local file to a free conflict-copy name of `vault_path`; never over a file that took
// the name meanwhile.
SyncResult<Done> move_local_aside(EngineContext& context, std::string_view vault_path,
                                  const std::filesystem::path& local, RunReport& report);
SyncResult<Done> settle_conflicting_op(EngineContext& context, const PendingOp& op, RunReport& report);
SyncResult<Done> place_file(const std::filesystem::path& plaintext, const std::filesystem::path& destination);
SyncResult<Done> apply_remote_delete(EngineContext& context,
                                     const std::vector<std::pair<WireEntry, std::string>>& deletes,
                                     RunReport& report);

// ---- Pull ----

std::map<Uuid, std::uint64_t> current_versions(const JournalState& state);
struct FastForwards {
  std::map<Uuid, WireEntry> winners;  // by file id
  std::set<Uuid> op_ids;
  std::set<Uuid> fast_forwarded;  // every entry that extended its file, superseded or not
};
FastForwards select_fast_forwards(const std::vector<WireEntry>& batch, std::map<Uuid, std::uint64_t> current);
struct Upsert {
  WireEntry entry;
  std::string path;
  std::optional<std::string> old_path;
};
struct Delete {
  WireEntry entry;
  std::string path;
};
using PlannedChange = std::variant<Upsert, Delete>;
std::vector<PlannedChange> plan_changes(const JournalState& state,
                                        const std::vector<std::pair<WireEntry, std::string>>& winners);

SyncResult<Done> pull_changes(EngineContext& context, RunReport& report);

// ---- Upload ----

// Whether the ledger refused a commit because this device's head is stale.
struct Stale {
  bool stale = false;
};
// Carries the op at `index` of the pending list as far as it can.
SyncResult<Stale> upload_op(EngineContext& context, std::size_t index, RunReport& report);
// Journals a tombstone op for every indexed file of a removed root that has no op pending; the
// root must be present, marked and hydrated here.
SyncResult<Done> queue_root_tombstones(EngineContext& context, const Uuid& root_id);

// ---- Walk and push ----

struct LocalFile {
  Hash32 sha{};
  std::uint64_t size = 0;
  std::uint64_t mtime = 0;
};
using LocalListing = std::map<std::string, LocalFile>;
// Names other devices could not use; reported, never listed.
using WalkAlerts = std::vector<std::string>;
SyncResult<Done> walk_root(const std::filesystem::path& folder, const Uuid& root_id, LocalListing& listing,
                           const std::vector<std::filesystem::path>& excluded, WalkAlerts* alerts = nullptr);

struct PushChange {
  enum class Kind { Added, Modified, Renamed, Deleted };
  Kind kind = Kind::Added;
  std::string path;
  std::string old_path;  // Renamed
  bool operator==(const PushChange&) const = default;
};
// Added, modified and renamed files in path order, then the deleted ones in path order.
std::vector<PushChange> detect_changes(const LocalListing& local, const std::map<std::string, Hash32>& indexed);

enum class RootStatus { Skipped = 0, Partial = 1, Full = 2 };
std::map<Uuid, RootStatus> root_statuses(const EngineContext& context);

// Stale set: push stopped so that another pass pulls first.
SyncResult<Stale> push_changes(EngineContext& context, RunReport& report);

// ---- Crash tests ----

// The journal writer kills the process with SIGKILL once this many bytes were appended (in this
// process), cutting the line that crosses the mark. For the test driver only.
void set_journal_kill_at(std::optional<std::uint64_t> bytes);

}  // namespace vellumly::vault
