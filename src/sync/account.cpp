/*
 * Works out whose sync roots count on this device and which service addresses may be used. The
 * account id is found first, then that account's roots, then the folders among them that are in
 * use; without an account the later steps return empty lists. The address check stands apart and
 * works on the text alone.
 */
#include "sync/account.hpp"

#include "sync/constants.hpp"
#include "sync/manager.hpp"
#include "sync/roots.hpp"

namespace vellumly::sync {

std::optional<std::string> signed_in_account_id(const core::App& app) {
  const auto& test_account = app.settings().get<SyncSettings>().test_account;
  if (!test_account) {
    auto* manager = const_cast<core::App&>(app).states().find<SyncManager>();
    if (!manager) return std::nullopt;
    auto id = signed_in_account_uuid(*manager);
    if (!id) return std::nullopt;
    return vault::uuid_text(*id);
  }
  // Both sources end in uuid_text, so the id has one spelling for the byte comparison in
  // account_roots. A test account that is not a UUID gives none and does not fall back to the
  // manager.
  auto id = vault::parse_uuid(*test_account);
  if (!id) return std::nullopt;
  return vault::uuid_text(*id);
}

std::vector<vault::VaultRoot> account_roots(const core::App& app) {
  auto account = signed_in_account_id(app);
  if (!account) return {};
  // The list in memory is the one the root commands change; the file is only read at start.
  if (auto* manager = const_cast<core::App&>(app).states().find<SyncManager>())
    return roots_of_account(*manager->roots, *account);
  if (!app.data_dir()) return {};
  std::vector<vault::VaultRoot> mine;
  for (auto& root : load_vault_roots(*app.data_dir() / kVaultFileName)) {
    if (root.account_id && *root.account_id == *account) mine.push_back(std::move(root));
  }
  return mine;
}

std::vector<std::filesystem::path> active_sync_roots(const core::App& app) {
  std::vector<std::filesystem::path> roots;
  for (const auto& root : account_roots(app)) {
    // A relative folder would put study files wherever the program happens to run.
    std::filesystem::path folder(root.local_path);
    if (root.enabled && !root.removed && folder.is_absolute()) roots.push_back(std::move(folder));
  }
  return roots;
}

std::optional<std::string> accepted_sync_url(std::string_view text) {
  // The prefix is 8 characters long, so something must follow it. The match is case-sensitive: an
  // upper-case scheme is refused.
  if (text.rfind("https://", 0) == 0 && text.size() > 8) return std::string(text);
  constexpr std::string_view kHttp = "http://";
  if (text.rfind(kHttp, 0) != 0) return std::nullopt;
  std::string_view rest = text.substr(kHttp.size());
  std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  // Text before an @ is user information and the real host comes after it, so a loopback name in
  // front would prove nothing.
  if (host.find('@') != std::string_view::npos) return std::nullopt;
  // Cuts off the matched name, 5 or 9 characters, and leaves the rest for the port check. From
  // localhost:8080 remains :8080, which passes; from localhost.test remains .test, which is
  // refused.
  if (host.rfind("[::1]", 0) == 0) host = host.substr(5);
  else if (host.rfind("127.0.0.1", 0) == 0) host = host.substr(9);
  else if (host.rfind("localhost", 0) == 0) host = host.substr(9);
  else return std::nullopt;
  // Only a port may follow the host.
  if (!host.empty() && (host[0] != ':' || host.find_first_not_of("0123456789", 1) != std::string_view::npos))
    return std::nullopt;
  return std::string(text);
}

}  // namespace vellumly::sync
