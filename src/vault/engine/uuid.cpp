/*
 * Converts UUIDs between 16 raw bytes and text, and makes random ones. Parsing accepts several
 * spellings and reduces each to 32 hex digits, while writing yields just the lower-case hyphenated
 * form, so text that went through both is normalised.
 */
#include "vault/uuid.hpp"

#include "crypto/primitives.hpp"

namespace vellumly::vault {

namespace {

int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Needs exactly 32 characters, which the callers ensure by checking the length first. The pair
// "a7" becomes 10 << 4 | 7, or 167.
std::optional<Uuid> parse_plain_hex(std::string_view hex) {
  Uuid out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = nibble(hex[2 * i]);
    const int lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

bool is_hyphen_position(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

std::optional<Uuid> parse_hyphenated(std::string_view text) {
  std::string hex;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_hyphen_position(i)) {
      if (text[i] != '-') return std::nullopt;
    } else {
      hex.push_back(text[i]);
    }
  }
  return parse_plain_hex(hex);
}

}  // namespace

std::optional<Uuid> parse_uuid(std::string_view text) {
  static constexpr std::string_view kUrnPrefix = "urn:uuid:";
  // The length alone picks the form: 38 is 36 plus two braces, 45 is 36 plus the nine-character
  // prefix, which must be lower case.
  switch (text.size()) {
    case 32:
      return parse_plain_hex(text);
    case 36:
      return parse_hyphenated(text);
    case 38:
      if (text.front() != '{' || text.back() != '}') return std::nullopt;
      return parse_hyphenated(text.substr(1, 36));
    case 45:
      if (text.substr(0, kUrnPrefix.size()) != kUrnPrefix) return std::nullopt;
      return parse_hyphenated(text.substr(kUrnPrefix.size()));
    default:
      return std::nullopt;
  }
}

std::string uuid_text(const Uuid& id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < id.size(); ++i) {
    // Hyphens before these bytes land at text positions 8, 13, 18 and 23, as the parser expects.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[id[i] >> 4]);
    out.push_back(kHex[id[i] & 0xF]);
  }
  return out;
}

Uuid new_uuid_v4() {
  Uuid id{};
  crypto::random_bytes(id);
  // Overwrites the version and variant bits and keeps the rest random: 0xB7 becomes 0x47 here, and
  // 0xE5 becomes 0xA5 in byte 8.
  id[6] = static_cast<std::uint8_t>((id[6] & 0x0F) | 0x40);
  id[8] = static_cast<std::uint8_t>((id[8] & 0x3F) | 0x80);
  return id;
}

// Stricter than parse_uuid: upper-case digits, braces and the prefix are refused.
bool is_v4_uuid_text(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (is_hyphen_position(i) ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  const char variant = text[19];
  return text[14] == '4' && (variant == '8' || variant == '9' || variant == 'a' || variant == 'b');
}

}  // namespace vellumly::vault
