// Sync roots on this device: the marker file that names a folder's root and account, and the
// scan that brings the device's root list in line with the account's vault index.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "crypto/bytes.hpp"
#include "vault/errors.hpp"
#include "vault/uuid.hpp"

namespace vellumly::vault {

inline constexpr std::string_view kMarkerName = ".vellumly-root";
// Display names longer than this (in UTF-8 bytes) never name a folder.
inline constexpr std::size_t kMaxDisplayNameBytes = 200;

struct VaultRoot {
  Uuid root_id{};
  std::string display_name;
  std::string local_path;
  bool enabled = false;
  bool hydrated = false;
  bool removed = false;
  std::uint64_t version = 0;
  std::optional<std::string> account_id;  // lower-case hyphenated; none for an entry without owner
  bool operator==(const VaultRoot&) const = default;
};

struct RootMeta {
  std::string display_name;
  std::uint64_t version = 0;
};

// The roots of the vault and those removed from it; a std::map of byte arrays orders root ids
// as unsigned big-endian numbers.
struct VaultIndex {
  std::map<Uuid, RootMeta> roots;
  std::map<Uuid, std::uint64_t> removed;
};

// A root id held as a JSON string in any UUID form; "invalid rootId uuid" otherwise. The first
// reads a member's value, the second the element at `index` of an array.
Uuid parse_root_id(const json::Value& value);
Uuid parse_marker_fields(const json::Array& items, std::size_t index);

crypto::Result<crypto::Done, SyncError> write_root_marker(const std::filesystem::path& folder, const Uuid& root_id,
                                                          const Uuid& account_id);
bool read_root_marker(const std::filesystem::path& folder, const Uuid& root_id, const Uuid& account_id);

bool display_name_usable(std::string_view name);

// The root ids hydrated by this scan in their order, or the text of the failure. Changes made
// before a failure stay in `roots`.
crypto::Result<std::vector<Uuid>, std::string> scan_roots(std::vector<VaultRoot>& roots, const VaultIndex& index,
                                                         const std::filesystem::path& hydration_folder,
                                                         const std::filesystem::path& unrouted_folder,
                                                         const Uuid& account_id);

// Moves every file below `source` to the same place below `destination` (relative to `base`).
// A user's file of different content is never replaced: the arriving one goes beside it.
crypto::Result<crypto::Done, std::string> move_folder_contents(const std::filesystem::path& base,
                                                               const std::filesystem::path& source,
                                                               const std::filesystem::path& destination);

}  // namespace vellumly::vault
