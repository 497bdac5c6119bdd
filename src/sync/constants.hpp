#pragma once

#include <string_view>

namespace vellumly::sync {

// The list of sync roots of every account ever signed in here, in the application data folder.
inline constexpr std::string_view kVaultFileName = "sync-vault.json";
// Honoured only with --test-hooks: this account counts as signed in.
inline constexpr std::string_view kTestAccountVariable = "VELLUMLY_TEST_SYNC_ACCOUNT";

}  // namespace vellumly::sync
