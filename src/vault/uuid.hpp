// UUIDs as the sync engine reads and writes them: any standard text form in, the lower-case
// hyphenated form out.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vellumly::vault {

using Uuid = std::array<std::uint8_t, 16>;
// The nil id names the vault index's own folder.
inline constexpr Uuid kNilUuid{};

// A UUID written as 32 hex digits, the hyphenated 8-4-4-4-12 form, that form in braces, or that
// form behind "urn:uuid:"; hex digits of either case. None for anything else.
std::optional<Uuid> parse_uuid(std::string_view text);
// The lower-case hyphenated form.
std::string uuid_text(const Uuid& id);
// A random version-4 UUID.
Uuid new_uuid_v4();
// True for the lower-case hyphenated text of a version-4 UUID and nothing else.
bool is_v4_uuid_text(std::string_view text);

}  // namespace vellumly::vault
