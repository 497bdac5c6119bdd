// The engine's durable knowledge, rebuilt from the journal at every run, and the one door
// through which a run changes it: append the record, then apply it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vault/context.hpp"
#include "vault/entry.hpp"
#include "vault/journal.hpp"

namespace vellumly::vault {

struct IndexEntry {
  crypto::Bytes wrapped_ck;
  std::string blob_ref;
  Uuid file_id{};
  std::uint64_t version = 0;
  Hash32 sha{};
  std::uint64_t ct_size = 0;
  bool operator==(const IndexEntry&) const = default;
};

struct Committed {
  std::uint64_t seq = 0;
  bool forked = false;
  bool operator==(const Committed&) const = default;
};

struct PendingOp {
  std::string path;
  std::string blob_ref;
  crypto::Bytes wrapped_ck;
  std::optional<std::string> old_path;
  std::optional<Committed> committed;
  Uuid op_id{};
  Uuid file_id{};
  std::uint64_t version = 0;
  std::uint64_t parent_version = 0;
  Hash32 sha{};
  std::uint64_t ct_size = 0;
  std::uint64_t mtime = 0;
  std::uint32_t chunks_done = 0;
  bool tombstone = false;
  bool upload_blob = false;
  bool verified = false;
  bool root_removal = false;
};

struct KdfPinned {
  std::array<std::uint8_t, 16> salt{};
  std::uint32_t m_cost_kib = 0;
  std::uint32_t t_cost = 0;
  std::uint32_t p_cost = 0;
};

struct JournalState {
  std::vector<PendingOp> pending_ops;
  std::optional<KdfPinned> pinned_kdf;
  std::set<Hash32> known_hashes;
  std::map<Uuid, std::string> file_paths;
  std::map<Uuid, std::uint64_t> deleted_versions;
  std::set<std::string> conflict_moved;
  Uuid device_id{};
  Uuid account_id{};
  std::uint64_t head_seq = 0;
  Hash32 head_hash{};
  std::map<std::string, IndexEntry> path_index;  // std::string orders by bytes
  bool initialised = false;
};

// Shared with whoever may stop the run; absent means no limit.
class StepBudget {
 public:
  void set(std::optional<std::uint64_t> steps) {
    std::lock_guard lock(mutex_);
    remaining_ = steps;
  }
  // Consumes one step; false when none was left.
  bool take();

 private:
  std::mutex mutex_;
  std::optional<std::uint64_t> remaining_;
};

struct RunReport {
  std::vector<std::string> too_large;
  std::vector<std::string> alerts;
  std::uint32_t uploaded = 0;
  std::uint32_t downloaded = 0;
  std::uint32_t renamed = 0;
  std::uint32_t deleted = 0;
  std::uint32_t conflict_copies = 0;
};

struct EngineContext {
  EngineConfig config;
  LedgerClient client;
  JournalState state;
  std::vector<Route> path_routes;
  std::shared_ptr<StepBudget> budget = std::make_shared<StepBudget>();
  JournalWriter journal;
};

// The engine's own folder in a store, its staging folder and the journal.
std::filesystem::path engine_folder(const std::filesystem::path& store);
std::filesystem::path staging_folder(const std::filesystem::path& store);
std::filesystem::path journal_path(const std::filesystem::path& store);
// The staged blob of an op: "{blob_ref}.ct" in the staging folder.
std::string staged_blob_name(std::string_view blob_ref);

// Pure in memory; a failed check leaves the state as it was.
SyncResult<Done> apply_journal_record(JournalState& state, const Record& record);
SyncResult<Done> append_and_apply(EngineContext& context, const Record& record);
SyncResult<Done> finish_op(EngineContext& context, const PendingOp& op);
SyncResult<Done> finish_committed_op(EngineContext& context, const PendingOp& op, RunReport& report);
SyncResult<Done> step_budget(StepBudget& budget);

}  // namespace vellumly::vault
