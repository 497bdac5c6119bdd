// Devices of one account for the sync run's tests: each with its own store, roots and root list,
// all against one stand-in service; runs in this process or through vellumly-sync-run.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "fake_sync_service.hpp"
#include "support.hpp"
#include "test_files.hpp"
#include "account/base64.hpp"
#include "crypto/keys.hpp"
#include "vault/vault_store.hpp"

namespace vellumly::vault::testing {

namespace fs = std::filesystem;


// The keys come from fixed bytes and are the same in every account; the id and the token are drawn
// anew. The token selects the ledger on the test service, so accounts do not see one another's
// entries.
struct Account {
  Uuid id = new_uuid_v4();
  std::string token = "acct-" + uuid_text(new_uuid_v4());
  crypto::KeyBundle keys;
  crypto::SecretKey kek;
  crypto::Bytes bundle;
  Account() {
    keys.aux_key = crypto::SecretKey(crypto::testing::key_of(1));
    keys.signing_key = crypto::SigningKey::from_seed(crypto::testing::key_of(2));
    keys.data_key = crypto::SecretKey(crypto::testing::key_of(3));
    kek = crypto::SecretKey(crypto::testing::key_of(9));
    // Sealed last, because the bundle takes in the three keys above and is locked with `kek`.
    // Replacing `kek` afterwards leaves a bundle the new key cannot open, which one test relies
    // on.
    bundle = crypto::seal_key_bundle_v2(keys, kek);
  }
};

// A file tree below a folder: relative path to bytes; dot names and `skip` left out.
inline std::map<std::string, std::string> tree(const fs::path& folder, const fs::path& skip = {}) {
  std::map<std::string, std::string> out;
  // A folder that was never made compares equal to an empty one.
  if (!fs::exists(folder)) return out;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(".") || (!skip.empty() && it->path() == skip)) {
      // Skipping the entry alone is not enough: the iterator would still descend into the folder
      // on its next step. This call has to come before that step.
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) out[it->path().lexically_relative(folder).string()] = slurp(it->path());
  }
  return out;
}

// Holds the account by reference, so the account must outlive the device. The alerts pile up over
// all runs of one device and are not cleared between them.
struct Device {
  fs::path base;
  const Account& account;
  std::string url;
  RootList roots{"root list"};
  std::vector<std::string> alerts;

  Device(fs::path b, const Account& a, std::string u) : base(std::move(b)), account(a), url(std::move(u)) {
    fs::create_directories(base);
    // The list has to know its file before add_root saves to it.
    roots.with([&](RootStore& s) { s.vault_path = base / "sync-vault.json"; });
  }
  fs::path store() const { return base / "store"; }
  fs::path home() const { return base / "Vellumly Sync"; }

  void add_root(const Uuid& id, const std::string& name, const fs::path& folder, bool hydrated = true) {
    // The marker ties the folder to the root and the account, and the runs find their folders
    // through it. Device B's folders do not exist yet at this point, so writing the marker also
    // has to create them.
    EXPECT_TRUE(write_root_marker(folder, id, account.id).ok());
    roots.with([&](RootStore& s) {
      VaultRoot r;
      r.root_id = id;
      r.display_name = name;
      r.local_path = folder.string();
      r.enabled = true;
      r.hydrated = hydrated;
      r.version = 1;
      r.account_id = uuid_text(account.id);
      s.roots.push_back(r);
      EXPECT_TRUE(save_vault_roots(s).ok());
    });
  }

  SyncOutcome sync(RunOptions options = {}) {
    // Overrides whatever the caller put there, so alerts always end up in this device's list.
    options.alerts = &alerts;
    return run_sync(roots, store(), home(), account.id, account.kek, account.bundle, url, account.token, options);
  }

  // Through the driver, as a separate process. The status and standard output.
  std::pair<int, std::string> sync_process(std::optional<std::uint64_t> kill_at = std::nullopt) {
    // Written on the first call and reused later, with access for the owner only. Changing the
    // account after that would not reach the driver.
    const fs::path secrets = base / "secrets.json";
    if (!fs::exists(secrets)) {
      json::Json j = json::Json::object();
      j["kek"] = account::base64_encode(account.kek);
      j["bundle"] = account::base64_encode(account.bundle);
      j["token"] = account.token;
      put(secrets, j.dump());
      fs::permissions(secrets, fs::perms::owner_read | fs::perms::owner_write);
    }
    std::vector<std::string> argv = {"/usr/bin/env"};
    // Set through env, so the variable reaches only this one child and not the test process or
    // later runs.
    if (kill_at) argv.push_back("VELLUMLY_TEST_JOURNAL_KILL_AT=" + std::to_string(*kill_at));
    // The driver works from the saved root list, not from `roots` in memory. Changes made in
    // memory must be saved before this call.
    for (const std::string& a :
         {std::string(SYNC_RUN), std::string("--store"), store().string(), std::string("--roots"),
          (base / "sync-vault.json").string(), std::string("--home"), home().string(), std::string("--url"), url,
          std::string("--account"), uuid_text(account.id), std::string("--secrets"), secrets.string()}) {
      argv.push_back(a);
    }
    auto run = crypto::testing::run_program(argv);
    return {run.status, run.out};
  }
};

}  // namespace vellumly::vault::testing
