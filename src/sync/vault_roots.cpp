#include "sync/vault_roots.hpp"

#include "common/file_io.hpp"
#include "common/json.hpp"

namespace vellumly::sync {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<Uuid> parse_plain_hex(std::string_view hex) {
  if (hex.size() != 32) return std::nullopt;
  Uuid out{};
  for (std::size_t i = 0; i < 16; ++i) {
    int hi = hex_value(hex[2 * i]);
    int lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

std::optional<Uuid> parse_hyphenated(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::string hex;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_place != (text[i] == '-')) return std::nullopt;
    if (!dash_place) hex.push_back(text[i]);
  }
  return parse_plain_hex(hex);
}

}  // namespace

std::optional<Uuid> parse_uuid(std::string_view text) {
  static constexpr std::string_view kUrnPrefix = "urn:uuid:";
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
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[id[i] >> 4]);
    out.push_back(kHex[id[i] & 0xF]);
  }
  return out;
}

}  // namespace vellumly::sync

namespace vellumly::json {

// A root id as the file holds it: a string in one of the UUID forms.
template <>
struct Decode<sync::Uuid> {
  static sync::Uuid decode(const Value& v) {
    if (!v.is_string()) invalid_type(v, "a string");
    auto id = sync::parse_uuid(v.as_string());
    if (!id) fail_at(v, "invalid rootId uuid");
    return *id;
  }
};

template <>
struct Record<sync::VaultRoot> {
  static constexpr std::string_view name = "VaultRoot";
  static constexpr auto fields = std::make_tuple(
      field("rootId", &sync::VaultRoot::root_id), field("displayName", &sync::VaultRoot::display_name),
      field("localPath", &sync::VaultRoot::local_path), field("enabled", &sync::VaultRoot::enabled),
      field("hydrated", &sync::VaultRoot::hydrated), field("removed", &sync::VaultRoot::removed),
      field("version", &sync::VaultRoot::version), field("accountId", &sync::VaultRoot::account_id));
};

}  // namespace vellumly::json

namespace vellumly::sync {

std::vector<VaultRoot> parse_vault_roots(std::string_view text) {
  try {
    return json::from_text<std::vector<VaultRoot>>(text);
  } catch (const json::Error&) {
    return {};
  }
}

std::vector<VaultRoot> load_vault_roots(const std::filesystem::path& file) {
  std::string text;
  try {
    text = common::read_whole_file(file.string());
  } catch (const common::UserError&) {
    return {};
  }
  return parse_vault_roots(text);
}

}  // namespace vellumly::sync
