// One whole sync run of an account, the account's root list as this device keeps it, and the
// vault index through which the devices of an account agree on their roots.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/guarded.hpp"
#include "crypto/bytes.hpp"
#include "vault/context.hpp"
#include "vault/errors.hpp"
#include "vault/roots.hpp"
#include "vault/uuid.hpp"

namespace vellumly::vault {

struct RunReport;
class StepBudget;

inline constexpr std::string_view kVaultIndexName = "index.json";
inline constexpr std::string_view kIndexConflictPrefix = "index (conflict from ";
// Set aside once, before the first save over a file the start-up read could not use.
inline constexpr std::string_view kUnreadableSuffix = ".unreadable";

// The device's roots of every account and the file they are saved to. Guarded as a whole by the
// root list lock.
struct RootStore {
  std::filesystem::path vault_path;
  std::vector<VaultRoot> roots;
  // The file existed at start-up but could not be read: the first save keeps it aside.
  bool unreadable_on_load = false;
};
using RootList = common::Guarded<RootStore>;

// Replaces the file with the list (pretty JSON, flushed, folder flushed). The caller holds the
// root list lock. The error is the system's text.
crypto::Result<crypto::Done, std::string> save_vault_roots(RootStore& store);
// The routes of the enabled, not removed roots whose marker names that root and this account.
std::vector<Route> read_root_markers(const std::vector<VaultRoot>& roots, const Uuid& account_id);
// Every root id with `hydrated` set, whatever its account or removal.
std::set<Uuid> hydrated_root_ids(const std::vector<VaultRoot>& roots);

// Never fails: unreadable files are skipped; copies named "index (conflict from …).json" merge in.
VaultIndex load_vault_index(const std::filesystem::path& index_folder);
// Writes the account's roots as "index.json" of the store's vault-index folder when its bytes
// change, and deletes the conflict copies. The error is a text.
crypto::Result<crypto::Done, std::string> publish_vault_index(RootList& roots, const std::filesystem::path& store,
                                                              const Uuid& account_id);
// The compact written form.
std::string vault_index_json(const VaultIndex& index);

struct SyncOutcome {
  enum class Kind { Success, LedgerAlert, AuthFailed, Offline, RateLimited, QuotaExceeded, UpgradeRequired, Failed };
  Kind kind = Kind::Success;
  // Success
  std::uint32_t uploaded = 0;
  std::uint32_t downloaded = 0;
  std::uint32_t renamed = 0;
  std::uint32_t deleted = 0;
  std::uint32_t conflict_copies = 0;
  std::uint32_t skipped_too_large = 0;
  bool fork = false;                            // LedgerAlert
  std::optional<std::uint64_t> retry_after;     // RateLimited
  std::optional<std::string> min_version;       // UpgradeRequired
  std::string code;                             // Failed
  // Failed: what happened, when the code alone does not say it (a file, a status).
  std::string message;
  // Any kind: what the run could not do for a file, and why, one sentence each.
  std::vector<std::string> warnings;
  bool operator==(const SyncOutcome&) const = default;

  static SyncOutcome failed(std::string code);
};

// The status form: "kind" first, then the variant's keys in their order; "message" and
// "warnings" follow only when they hold something.
std::string outcome_json(const SyncOutcome& outcome);
// A warning with its quoted vault paths written as this device's local paths, where they map.
std::string readable_warning(const EngineConfig& config, std::string_view text);

SyncOutcome sync_error_outcome(const RunReport& report);
SyncOutcome sync_error_outcome(const SyncError& error);

// What tests and the benchmark change; a release run uses the defaults.
struct RunOptions {
  std::uint64_t per_file_cap = kPerFileCap;
  // Shared with whoever may stop the run; none means no limit.
  std::shared_ptr<StepBudget> budget;
  // Where the journal writer kills the process, for the crash tests of the driver.
  std::optional<std::uint64_t> journal_kill_at;
  // Also receives the run's alerts, as the engine wrote them (the outcome's warnings show them
  // with local paths).
  std::vector<std::string>* alerts = nullptr;
};

// One run: roots scanned and saved, the vault index published, the journal replayed, then up to
// four passes of pull, upload of pending ops and push. Every failure is an outcome. The key is
// wiped before it returns.
SyncOutcome run_sync(RootList& roots, const std::filesystem::path& store, const std::filesystem::path& sync_home,
                     const Uuid& account_id, crypto::SecretKey kek, const crypto::Bytes& sealed_bundle,
                     std::string_view base_url, std::string_view access_token, const RunOptions& options = {});

// Commits a deletion of every file of a removed root that the ledger still holds, from a device
// on which the root is present and hydrated.
SyncOutcome reclaim_removed_root(const Uuid& root_id, const std::vector<Route>& marked_roots,
                                 const std::filesystem::path& store, const std::set<Uuid>& hydrated,
                                 const Uuid& account_id, crypto::SecretKey kek, const crypto::Bytes& sealed_bundle,
                                 std::string_view base_url, std::string_view access_token,
                                 const RunOptions& options = {});

}  // namespace vellumly::vault
