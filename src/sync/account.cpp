#include "sync/account.hpp"

#include "sync/constants.hpp"

namespace vellumly::sync {

std::optional<std::string> signed_in_account_id(const core::App& app) {
  const auto& test_account = app.settings().get<SyncSettings>().test_account;
  if (!test_account) return std::nullopt;
  auto id = parse_uuid(*test_account);
  if (!id) return std::nullopt;
  return uuid_text(*id);
}

std::vector<VaultRoot> account_roots(const core::App& app) {
  auto account = signed_in_account_id(app);
  if (!account || !app.data_dir()) return {};
  std::vector<VaultRoot> mine;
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

}  // namespace vellumly::sync
