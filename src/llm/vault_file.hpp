// The key vault's file: "PARTI", the version bytes 3 and 0, then an age file whose payload is
// the LZ4 block of the store's sections and records.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vellumly::llm {

// Section name → record name → value; std::map keeps both in ascending byte order.
using VaultSections = std::map<std::string, std::map<std::string, std::string>>;

inline constexpr std::size_t kVaultMaxPlain = 16u << 20;

std::string serialize_vault_sections(const VaultSections& sections);
std::optional<VaultSections> parse_vault_sections(std::string_view bytes);

std::string seal_vault_file(const VaultSections& sections, std::span<const std::uint8_t> password, int log_n);
// None when the password is wrong or the file is damaged.
std::optional<VaultSections> open_vault_file(std::string_view file, std::span<const std::uint8_t> password);

// Overwrites every value's bytes before the map lets them go.
void wipe_vault_sections(VaultSections& sections);

}  // namespace vellumly::llm
