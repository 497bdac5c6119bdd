// Which sync roots belong to the account signed in on this device. Until the sync client runs
// here nobody is signed in, except that with --test-hooks the setting
// VELLUMLY_TEST_SYNC_ACCOUNT makes its account count as signed in.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/app.hpp"
#include "sync/vault_roots.hpp"

namespace vellumly::sync {

struct SyncSettings {
  // The account that counts as signed in (set only under --test-hooks); its text as given.
  std::optional<std::string> test_account;
  // The account and sync service's address; empty when none is configured.
  std::string base_url;
};

// The service address a setting may name: https anywhere, plain http only to this machine
// (tokens and key-exchange messages must not cross a network in the clear). None otherwise.
std::optional<std::string> accepted_sync_url(std::string_view text);

// The signed-in account's id in lower-case hyphenated form; none when nobody is signed in or the
// id is not a UUID. With --test-hooks the test account wins over the sync manager's.
std::optional<std::string> signed_in_account_id(const core::App& app);

// The entries of `sync-vault.json` whose accountId is byte-equal to the signed-in account's id,
// in list order; empty when nobody is signed in.
std::vector<vault::VaultRoot> account_roots(const core::App& app);

// The local folders of the signed-in account's roots that are enabled and not removed, in list
// order. Empty switches the study mirror off.
std::vector<std::filesystem::path> active_sync_roots(const core::App& app);

}  // namespace vellumly::sync
