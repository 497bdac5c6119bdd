// The signed-in account's sync roots as the page lists and changes them. Every root command changes the list under the root list lock and saves
// `sync-vault.json` before it lets go; none holds that lock across a call to the service.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/command.hpp"
#include "sync/manager.hpp"

namespace vellumly::sync {

// Two local folders are the same when their "/"-separated components are, once repeated "/",
// a trailing "/" and "." components are dropped. "\" is part of a name on Linux.
bool same_local_path(std::string_view a, std::string_view b);

// Copies of the entries whose accountId is byte-equal to `account`, in list order.
std::vector<vault::VaultRoot> roots_of_account(vault::RootList& list, std::string_view account);

// One root as the page sees it: the eight keys in their order.
core::Json root_json(const vault::VaultRoot& root);

// The short code a failed reclaim answers with.
std::string outcome_error_code(const vault::SyncOutcome& outcome);

// Retires the active entries of other accounts and ownerless ones, then publishes the vault index.
Outcome<Done> publish_account_roots(SyncManager& m, const vault::Uuid& account);
// Records a reclaimed root as removed and publishes the vault index.
Outcome<Done> mark_root_removed(SyncManager& m, const vault::Uuid& root_id, const vault::Uuid& account,
                                const std::filesystem::path& store);
// Brings the list in line with the vault index and the folders on disk, then saves it.
Outcome<Done> refresh_roots(const std::filesystem::path& index_folder, SyncManager& m,
                            const std::filesystem::path& sync_home, const std::filesystem::path& unrouted,
                            const vault::Uuid& account);

core::Reply sync_list_roots(core::Call& call);
core::Reply sync_add_root(core::Call& call);
core::Reply sync_adopt_root(core::Call& call);
core::Reply sync_remove_root(core::Call& call);
core::Reply sync_set_root_enabled(core::Call& call);

}  // namespace vellumly::sync
