// The sync roots of this device as `sync-vault.json` keeps them, and the rules by which the file
// is read: any fault anywhere makes the whole list empty.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vault/vault_store.hpp"

namespace vellumly::sync {

// The list in a file's text; empty for any fault (syntax, type, a missing or repeated key, a bad
// rootId, characters after the array).
std::vector<vault::VaultRoot> parse_vault_roots(std::string_view text);

// The list in the file; empty when the file is missing or unreadable.
std::vector<vault::VaultRoot> load_vault_roots(const std::filesystem::path& file);

// The start-up load: the list as above, and whether a file was there that could not be used, so
// that the first save keeps it aside instead of silently writing over it.
vault::RootStore load_root_store(const std::filesystem::path& file);

}  // namespace vellumly::sync
