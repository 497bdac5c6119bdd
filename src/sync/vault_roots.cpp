/*
 * Turns JSON text into vault roots through the Decode and Record specialisations, which
 * json::from_text uses for the list's elements. Two of the readers answer bad JSON with an empty
 * list. The start-up reader decodes for itself, because it must tell an empty list from a file it
 * could not use.
 */
#include "sync/vault_roots.hpp"

#include "common/file_io.hpp"
#include "common/json.hpp"

namespace vellumly::json {

// A root id as the file holds it: a string in one of the UUID forms.
template <>
struct Decode<vault::Uuid> {
  static vault::Uuid decode(const Value& v) {
    return vault::parse_root_id(v);
  }
};

template <>
struct Record<vault::VaultRoot> {
  static constexpr std::string_view name = "VaultRoot";
  static constexpr auto fields = std::make_tuple(
      field("rootId", &vault::VaultRoot::root_id), field("displayName", &vault::VaultRoot::display_name),
      field("localPath", &vault::VaultRoot::local_path), field("enabled", &vault::VaultRoot::enabled),
      field("hydrated", &vault::VaultRoot::hydrated), field("removed", &vault::VaultRoot::removed),
      field("version", &vault::VaultRoot::version), field("accountId", &vault::VaultRoot::account_id));
};

}  // namespace vellumly::json

namespace vellumly::sync {

std::vector<vault::VaultRoot> parse_vault_roots(std::string_view text) {
  try {
    return json::from_text<std::vector<vault::VaultRoot>>(text);
  } catch (const json::Error&) {
    return {};
  }
}

std::vector<vault::VaultRoot> load_vault_roots(const std::filesystem::path& file) {
  std::string text;
  try {
    text = common::read_whole_file(file.string());
  } catch (const common::UserError&) {
    return {};
  }
  return parse_vault_roots(text);
}

vault::RootStore load_root_store(const std::filesystem::path& file) {
  vault::RootStore store;
  store.vault_path = file;
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as present: the read below
  // then fails and sets the flag.
  if (!std::filesystem::exists(std::filesystem::symlink_status(file, ec))) return store;
  try {
    // Assigned only once the whole array has decoded: the text "[]" leaves the flag false, while a
    // cut-off "[" sets it and roots stays empty.
    store.roots = json::from_text<std::vector<vault::VaultRoot>>(common::read_whole_file(file.string()));
  } catch (const std::exception&) {
    store.unreadable_on_load = true;
  }
  return store;
}

}  // namespace vellumly::sync
