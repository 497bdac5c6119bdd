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

namespace vellumly::sync {

using Uuid = std::array<std::uint8_t, 16>;

// A UUID written as 32 hex digits, the hyphenated 8-4-4-4-12 form, that form in braces, or that
// form behind "urn:uuid:"; hex digits of either case. None for anything else.
std::optional<Uuid> parse_uuid(std::string_view text);
// The lower-case hyphenated form.
std::string uuid_text(const Uuid& id);

struct VaultRoot {
  Uuid root_id{};
  std::string display_name;
  std::string local_path;
  bool enabled = false;
  bool hydrated = false;
  bool removed = false;
  std::uint64_t version = 0;
  std::optional<std::string> account_id;  // lower-case hyphenated; none for an entry without owner
};

// The list in a file's text; empty for any fault (syntax, type, a missing or repeated key, a bad
// rootId, characters after the array).
std::vector<VaultRoot> parse_vault_roots(std::string_view text);

// The list in the file; empty when the file is missing or unreadable.
std::vector<VaultRoot> load_vault_roots(const std::filesystem::path& file);

}  // namespace vellumly::sync
