// The device's root list on disk and the two views of it a run needs.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/atomic_file.hpp"
#include "common/json.hpp"
#include "vault/vault_store.hpp"

namespace vellumly::vault {

namespace fs = std::filesystem;

namespace {

std::string roots_text(const std::vector<VaultRoot>& roots) {
  json::Json list = json::Json::array();
  for (const auto& r : roots) {
    json::Json entry = json::Json::object();
    entry["rootId"] = uuid_text(r.root_id);
    entry["displayName"] = r.display_name;
    entry["localPath"] = r.local_path;
    entry["enabled"] = r.enabled;
    entry["hydrated"] = r.hydrated;
    entry["removed"] = r.removed;
    entry["version"] = r.version;
    entry["accountId"] = r.account_id ? json::Json(*r.account_id) : json::Json(nullptr);
    list.push_back(std::move(entry));
  }
  // Names and paths are the user's: keep invalid bytes rather than fail the save.
  return list.dump(2, ' ', false, json::Json::error_handler_t::replace);
}

std::string errno_text(int err) { return std::strerror(err); }

}  // namespace

// With unreadable_on_load set, the file on disk is moved aside before anything is written, since
// the save would replace the only copy of what could not be read. ENOENT counts as done because
// there is nothing to keep. After any other rename error it returns unsaved with the flag still
// set, so the next save tries the move again.
crypto::Result<crypto::Done, std::string> save_vault_roots(RootStore& store) {
  const fs::path& target = store.vault_path;
  if (store.unreadable_on_load) {
    fs::path aside = target;
    aside += kUnreadableSuffix;
    if (::rename(target.c_str(), aside.c_str()) == 0 || errno == ENOENT) {
      std::fprintf(stderr, "sync: %s could not be read; kept as %s\n", target.c_str(), aside.c_str());
      store.unreadable_on_load = false;
    } else {
      return errno_text(errno);
    }
  }
  try {
    // Only AtomicWriteError becomes a returned text. Other exceptions leave this function, and
    // scan_and_save catches them around its call.
    common::write_file_atomic(target, roots_text(store.roots), {.secret = true});
  } catch (const common::AtomicWriteError& e) {
    return std::string(std::strerror(e.error_number()));
  }
  return crypto::Done{};
}

// A root gets a route only if it is enabled, not removed, has a local path and its marker is
// accepted for this root and account. The others are left out without an error.
std::vector<Route> read_root_markers(const std::vector<VaultRoot>& roots, const Uuid& account_id) {
  std::vector<Route> routes;
  for (const auto& r : roots) {
    if (!r.enabled || r.removed || r.local_path.empty()) continue;
    if (read_root_marker(r.local_path, r.root_id, account_id)) routes.push_back(Route{r.local_path, r.root_id});
  }
  return routes;
}

// Disabled and removed roots count here too, so an id in this set need not have a route from
// read_root_markers.
std::set<Uuid> hydrated_root_ids(const std::vector<VaultRoot>& roots) {
  std::set<Uuid> ids;
  for (const auto& r : roots) {
    if (r.hydrated) ids.insert(r.root_id);
  }
  return ids;
}

}  // namespace vellumly::vault
