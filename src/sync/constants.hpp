#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vault/context.hpp"  // kClientVersion

namespace vellumly::sync {

// The list of sync roots of every account ever signed in here, in the application data folder.
inline constexpr std::string_view kVaultFileName = "sync-vault.json";
// Honoured only with --test-hooks: this account counts as signed in.
inline constexpr std::string_view kTestAccountVariable = "VELLUMLY_TEST_SYNC_ACCOUNT";
// The account and sync service's address; empty means no service.
inline constexpr std::string_view kSyncUrlVariable = "VELLUMLY_SYNC_URL";

inline constexpr std::string_view kKekFileName = "sync-kek.bin";
inline constexpr std::string_view kSessionFileName = "sync-session.bin";
inline constexpr std::string_view kSyncStateFolderName = "sync-state";
inline constexpr std::string_view kAccountsFolderName = "accounts";
inline constexpr std::string_view kSyncHomeFolderName = "Vellumly Sync";
// A folder path holding a NUL byte would name another folder at the system call.
inline constexpr std::string_view kInvalidPathText = "That file path is not valid.";
inline constexpr std::string_view kPendingResetFileName = "pending-reset.json";
// Folders an older layout kept directly in the sync-state folder.
inline constexpr std::string_view kLegacyStoreFolders[] = {".vellumly-sync", "vault-index", "Unrouted"};

inline constexpr std::string_view kWrapSecretUser = "sync-kek-wrap-secret";
inline constexpr std::string_view kDefaultDeviceName = "Vellumly Desktop";
inline constexpr unsigned kKekSchema = 2;

// A sign-in waiting for its second factor (or for its key file) is abandoned after this.
inline constexpr std::chrono::seconds kPendingSignInLimit{900};
// A kept access token is refreshed once it expires within this margin.
inline constexpr std::chrono::seconds kAccessTokenMargin{60};
// The longest token life the clock is asked to add; a larger `expires_in` is cut to it.
inline constexpr std::chrono::seconds kMaxTokenLife{std::chrono::hours(24 * 365 * 10)};

// New passphrase keys: Argon2id cost and the ceilings a service answer may ask at sign-in.
inline constexpr std::uint32_t kSignInMaxMemoryKib = 1'048'576;
inline constexpr std::uint32_t kSignInMaxPasses = 10;
inline constexpr std::uint32_t kSignInMaxLanes = 8;
// Characters (Unicode scalar values) a new passphrase needs at least.
inline constexpr std::size_t kMinPassphraseChars = 10;

}  // namespace vellumly::sync
