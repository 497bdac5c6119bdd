// vellumly-sync-run: one sync run (or one reclaim of a removed root) of a store folder, for tests
// and benchmarks. Secrets come from a file only its owner can read, never from the command line:
//
//   vellumly-sync-run --store DIR --roots sync-vault.json --home DIR --url URL --account UUID
//                     --secrets FILE [--reclaim ROOT_ID]
//
// FILE is JSON {"kek": base64 of 32 bytes, "bundle": base64 sealed key bundle, "token": text}.
// The outcome is printed as the status JSON. VELLUMLY_TEST_JOURNAL_KILL_AT=N kills the process
// with SIGKILL after exactly N journal bytes.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>

#include "common/file_io.hpp"
#include "common/json.hpp"
#include "account/base64.hpp"
#include "vault/engine.hpp"
#include "vault/vault_store.hpp"

namespace vs = vellumly::vault;
namespace json = vellumly::json;

namespace {

int usage(const std::string& why) {
  std::cerr << "vellumly-sync-run: " << why << "\n";
  return 2;
}

std::string member(const json::Value& doc, std::string_view key) {
  const json::Value* v = doc.find(key);
  if (!v || !v->is_string()) throw std::runtime_error("secrets file lacks \"" + std::string(key) + "\"");
  return v->as_string();
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i];
    if (!key.starts_with("--")) return usage("unexpected argument " + key);
    args[key.substr(2)] = argv[i + 1];
  }
  for (const char* need : {"store", "roots", "home", "url", "account", "secrets"}) {
    if (!args.count(need)) return usage(std::string("missing --") + need);
  }
  const auto account = vs::parse_uuid(args["account"]);
  if (!account) return usage("--account is not a UUID");

  struct stat st{};
  if (::stat(args["secrets"].c_str(), &st) != 0) return usage("cannot read the secrets file");
  if ((st.st_mode & 077) != 0) return usage("the secrets file must be readable by its owner only (0600)");
  vellumly::crypto::SecretKey kek;
  vellumly::crypto::Bytes bundle;
  std::string token;
  try {
    const json::Value doc = json::parse(vellumly::common::read_whole_file(args["secrets"]));
    const auto key = vellumly::account::base64_decode(member(doc, "kek"));
    if (!key || key->size() != 32) return usage("\"kek\" must be 32 bytes");
    std::copy(key->begin(), key->end(), kek.data());
    const auto sealed = vellumly::account::base64_decode(member(doc, "bundle"));
    if (!sealed) return usage("\"bundle\" is not base64");
    bundle = *sealed;
    token = member(doc, "token");
  } catch (const std::exception& e) {
    return usage(e.what());
  }

  vs::RunOptions options;
  std::vector<std::string> alerts;
  options.alerts = &alerts;
  if (const char* kill = std::getenv("VELLUMLY_TEST_JOURNAL_KILL_AT")) {
    vs::set_journal_kill_at(std::strtoull(kill, nullptr, 10));
  }

  // The caller's root list, read as the sync client keeps it.
  vs::RootStore store;
  store.vault_path = args["roots"];
  if (auto text = vellumly::common::read_whole_file_if_readable(args["roots"])) {
    try {
      const json::Value doc = json::parse(*text);
      for (const auto& item : doc.as_array()) {
        vs::VaultRoot r;
        r.root_id = vs::parse_root_id(*item.find("rootId"));
        r.display_name = item.find("displayName")->as_string();
        r.local_path = item.find("localPath")->as_string();
        r.enabled = item.find("enabled")->as_bool();
        r.hydrated = item.find("hydrated")->as_bool();
        r.removed = item.find("removed")->as_bool();
        r.version = item.find("version")->as_uint();
        if (const auto* a = item.find("accountId"); a && a->is_string()) r.account_id = a->as_string();
        store.roots.push_back(std::move(r));
      }
    } catch (const std::exception& e) {
      return usage(std::string("unreadable root list: ") + e.what());
    }
  }

  vs::SyncOutcome outcome;
  if (args.count("reclaim")) {
    const auto root = vs::parse_uuid(args["reclaim"]);
    if (!root) return usage("--reclaim is not a UUID");
    outcome = vs::reclaim_removed_root(*root, vs::read_root_markers(store.roots, *account), args["store"],
                                         vs::hydrated_root_ids(store.roots), *account, kek, bundle, args["url"],
                                         token, options);
  } else {
    vs::RootList list("root list", std::move(store));
    outcome = vs::run_sync(list, args["store"], args["home"], *account, kek, bundle, args["url"], token, options);
  }
  for (const auto& a : alerts) std::cerr << "alert: " << a << "\n";
  std::cout << vs::outcome_json(outcome) << std::endl;
  return 0;
}
