/*
 * Keeps this device's list of sync roots in step with the markers in the root folders and with the
 * signed-in account's vault index. A command that changes the list checks its arguments and the
 * account, edits the list inside `with_roots`, and saves it there before the lock is released.
 * Publishing the index is a separate step afterwards, since it takes the same lock itself. Moving
 * a root's files or reclaiming its cloud storage also claims the shared `run_active` flag, so that
 * no sync run works on them until `finish_sync_run` is called.
 */
#include "sync/roots.hpp"

#include <cstdio>

#include "platform/private_files.hpp"
#include "sync/account.hpp"
#include "sync/command_support.hpp"
#include "sync/constants.hpp"
#include "vault/context.hpp"

namespace vellumly::sync {

namespace fs = std::filesystem;

namespace {

using core::Json;

// An error text, or none.
using Failure = std::optional<std::string>;

constexpr std::string_view kNestedAdoptionText =
    "The chosen folder lies inside the root's current folder on this device, or holds it. Choose a folder beside it.";

// The parts are views into the text given to `path_key`, so a key must not outlive that text.
// `absolute` keeps "/a" apart from "a", whose parts are the same.
struct PathKey {
  bool absolute = false;
  std::vector<std::string_view> parts;
  bool operator==(const PathKey&) const = default;
};

// Splits the text alone, without asking the disk: "/a//b/./" gives an absolute key with the parts
// "a" and "b". A ".." is kept as an ordinary part, so "/a/../b" does not equal "/b".
PathKey path_key(std::string_view path) {
  PathKey key;
  key.absolute = !path.empty() && path.front() == '/';
  std::size_t at = 0;
  // `at` may equal the size, after a trailing "/" or for an empty path; `substr` still allows that
  // and gives an empty part, which is dropped. Each pass moves `at` past `end`, so the loop ends.
  while (at <= path.size()) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    const std::string_view part = path.substr(at, end - at);
    if (!part.empty() && part != ".") key.parts.push_back(part);
    at = end + 1;
  }
  return key;
}

// Runs `fn` on the locked list; a lock poisoned by an earlier failure is that failure's text.
template <class Fn>
Failure with_roots(SyncManager& m, Fn&& fn) {
  // `fn` runs with the lock held, so it must not call `publish`, which takes the lock again. Only
  // the poisoned lock becomes a text here; other exceptions go on to the caller.
  try {
    return m.roots->with([&](vault::RootStore& store) -> Failure { return fn(store); });
  } catch (const common::Poisoned& e) {
    return std::string(e.what());
  }
}

// Takes the store rather than the list, so it belongs inside a `with_roots` callback, where the
// lock is already held.
Failure save(vault::RootStore& store) {
  auto saved = vault::save_vault_roots(store);
  if (!saved) return saved.error();
  return std::nullopt;
}

// Publishes the account's vault index from the list; the lock is taken inside.
Failure publish(SyncManager& m, const fs::path& store, const vault::Uuid& account) {
  try {
    auto published = vault::publish_vault_index(*m.roots, store, account);
    if (!published) return published.error();
  } catch (const common::Poisoned& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

Failure failure_of(const Outcome<Done>& done) {
  if (!done) return done.error();
  return std::nullopt;
}

Failure write_marker(const std::string& folder, const vault::Uuid& root_id, const vault::Uuid& account) {
  auto written = vault::write_root_marker(folder, root_id, account);
  if (!written) return vault::format_sync_error(written.error());
  return std::nullopt;
}

// Of several entries with the id the first is returned; null means none. The pointer goes into
// `store.roots`, so use it only under the lock and before entries are added or erased.
vault::VaultRoot* first_with_id(vault::RootStore& store, const vault::Uuid& root_id) {
  for (auto& r : store.roots)
    if (r.root_id == root_id) return &r;
  return nullptr;
}

// The account the root commands act for: the signed-in one (or the test account).
vault::Uuid command_account(core::Call& call) {
  auto text = signed_in_account_id(call.app());
  auto id = text ? vault::parse_uuid(*text) : std::nullopt;
  if (!id) fail("not_signed_in");
  return *id;
}

vault::Uuid root_id_arg(core::Call& call) {
  auto id = vault::parse_uuid(call.arg<std::string>("rootId"));
  if (!id) fail("bad_root_id");
  return *id;
}

// More than a lookup: the accounts folder and the account's own folder inside it are made on the
// way, the outer one first.
fs::path store_of(SyncManager& m, const vault::Uuid& account) {
  fs::path store = account_store_dir(m.sync_state_dir, account);
  // The store holds the account's journal and vault index: private to the user from the start.
  platform::make_private_dir(m.sync_state_dir / kAccountsFolderName);
  platform::make_private_dir(store);
  return store;
}

std::string local_path_arg(core::Call& call) {
  auto path = call.arg<std::string>("localPath");
  // File calls that take C strings stop at a NUL, so a path with one inside would mean a shorter
  // path on disk than the text kept in the list.
  if (path.find('\0') != std::string::npos) fail(kInvalidPathText);
  return path;
}

Json done_or_fail(const Failure& failure) {
  if (failure) fail(*failure);
  return Json(nullptr);
}

}  // namespace

bool same_local_path(std::string_view a, std::string_view b) { return path_key(a) == path_key(b); }

std::vector<vault::VaultRoot> roots_of_account(vault::RootList& list, std::string_view account) {
  std::vector<vault::VaultRoot> mine;
  list.with_or(
      [&](vault::RootStore& store) {
        for (const auto& r : store.roots)
          if (r.account_id && *r.account_id == account) mine.push_back(r);
      },
      [] {});
  return mine;
}

Json root_json(const vault::VaultRoot& r) {
  Json j = Json::object();
  j["rootId"] = vault::uuid_text(r.root_id);
  j["displayName"] = r.display_name;
  j["localPath"] = r.local_path;
  j["enabled"] = r.enabled;
  j["hydrated"] = r.hydrated;
  j["removed"] = r.removed;
  j["version"] = r.version;
  j["accountId"] = r.account_id ? Json(*r.account_id) : Json(nullptr);
  return j;
}

std::string outcome_error_code(const vault::SyncOutcome& outcome) {
  using Kind = vault::SyncOutcome::Kind;
  switch (outcome.kind) {
    case Kind::LedgerAlert: return "ledger";
    case Kind::AuthFailed: return "session_expired";
    case Kind::Offline: return "offline";
    case Kind::RateLimited: return "rate_limited";
    case Kind::QuotaExceeded: return "quota";
    case Kind::UpgradeRequired: return "upgrade_required";
    case Kind::Failed: return outcome.code;
    case Kind::Success: break;
  }
  return "ok";
}

Outcome<Done> publish_account_roots(SyncManager& m, const vault::Uuid& account) {
  const std::string text = vault::uuid_text(account);
  const Failure retired = with_roots(m, [&](vault::RootStore& store) -> Failure {
    bool changed = false;
    for (auto& r : store.roots) {
      // An entry without an account counts as foreign here, just like one of another account.
      // Removed entries are skipped, so their version does not rise on each call.
      if (r.removed || (r.account_id && *r.account_id == text)) continue;
      r.removed = true;
      r.enabled = false;
      ++r.version;
      changed = true;
    }
    return changed ? save(store) : std::nullopt;
  });
  if (retired) return *retired;
  if (auto failed = publish(m, store_of(m, account), account)) return *failed;
  return Done{};
}

// An entry that is missing is no error: the list is saved and the index published all the same. An
// ownerless entry may be marked, while one of another account gives "foreign_root".
Outcome<Done> mark_root_removed(SyncManager& m, const vault::Uuid& root_id, const vault::Uuid& account, const fs::path& store) {
  const std::string text = vault::uuid_text(account);
  const Failure marked = with_roots(m, [&](vault::RootStore& s) -> Failure {
    if (vault::VaultRoot* r = first_with_id(s, root_id)) {
      if (r->account_id && *r->account_id != text) return std::string("foreign_root");
      r->removed = true;
      ++r->version;
    }
    return save(s);
  });
  if (marked) return *marked;
  if (auto failed = publish(m, store, account)) return *failed;
  return Done{};
}

Outcome<Done> refresh_roots(const fs::path& index_folder, SyncManager& m, const fs::path& sync_home,
                            const fs::path& unrouted, const vault::Uuid& account) {
  const vault::VaultIndex index = vault::load_vault_index(index_folder);
  const Failure failed = with_roots(m, [&](vault::RootStore& store) -> Failure {
    auto scanned = vault::scan_roots(store.roots, index, sync_home, unrouted, account);
    if (!scanned) return scanned.error();
    return save(store);
  });
  if (failed) return *failed;
  return Done{};
}

core::Reply sync_list_roots(core::Call& call) {
  Json list = Json::array();
  for (const auto& r : account_roots(call.app())) list.push_back(root_json(r));
  return list;
}

// Adding a folder whose root was removed earlier brings that root back under its old id instead of
// making a second one. Only a folder with no such entry gets a new id.
core::Reply sync_add_root(core::Call& call) {
  const auto display_name = call.arg<std::string>("displayName");
  const auto local_path = local_path_arg(call);
  auto& m = manager(call);
  const vault::Uuid account = command_account(call);
  const std::string text = vault::uuid_text(account);
  const Failure failed = with_roots(m, [&](vault::RootStore& store) -> Failure {
    vault::VaultRoot* back = nullptr;
    for (auto& r : store.roots) {
      if (!r.removed || !same_local_path(r.local_path, local_path)) continue;
      if (r.account_id && *r.account_id != text) continue;
      // The highest version wins; of equal ones, the later entry.
      if (!back || r.version >= back->version) back = &r;
    }
    if (back) {
      // Written before the entry is touched, so a marker that cannot be written leaves the list as
      // it was.
      if (auto bad = write_marker(local_path, back->root_id, account)) return bad;
      back->display_name = display_name;
      back->local_path = local_path;
      back->removed = false;
      back->enabled = true;
      back->account_id = text;
      ++back->version;
    } else {
      const vault::Uuid root_id = vault::new_uuid_v4();
      if (auto bad = write_marker(local_path, root_id, account)) return bad;
      store.roots.push_back(vault::VaultRoot{root_id, display_name, local_path, true, false, false, 1, text});
    }
    return save(store);
  });
  if (failed) fail(*failed);
  return done_or_fail(failure_of(publish_account_roots(m, account)));
}

namespace {

// The folder this device already keeps the root's files in, when the adoption moves it elsewhere.
std::optional<fs::path> folder_to_move(SyncManager& m, const vault::Uuid& root_id, const vault::Uuid& account,
                                       const std::string& local_path) {
  const std::string text = vault::uuid_text(account);
  std::optional<fs::path> old;
  // No folder comes back when the root has no active entry for this account, when the entry
  // already names the chosen folder, or when the old folder lacks this root's marker. The marker
  // check keeps unrelated files at a reused path from being moved.
  with_roots(m, [&](vault::RootStore& store) -> Failure {
    for (const auto& r : store.roots) {
      if (r.root_id != root_id || r.removed || r.account_id != text || same_local_path(r.local_path, local_path))
        continue;
      if (vault::read_root_marker(r.local_path, root_id, account)) old = fs::path(r.local_path);
    }
    return std::nullopt;
  });
  return old;
}

// True for equal folders as well. Links and ".." are resolved first, so two spellings of one
// folder that `same_local_path` keeps apart are still caught here.
bool nested(const fs::path& a, const fs::path& b) {
  auto normal = [](const fs::path& p) {
    std::error_code ec;
    fs::path real = fs::weakly_canonical(p, ec);
    if (ec) real = fs::absolute(p, ec);
    return real.lexically_normal();
  };
  const fs::path x = normal(a);
  const fs::path y = normal(b);
  auto inside = [](const fs::path& outer, const fs::path& inner) {
    auto o = outer.begin(), i = inner.begin();
    // Whole components are compared: "/data/a" holds "/data/a/b" but not "/data/ab". An empty last
    // component, which a trailing "/" leaves, ends the outer path.
    for (; o != outer.end() && !o->empty(); ++o, ++i)
      if (i == inner.end() || *o != *i) return false;
    return true;
  };
  return inside(x, y) || inside(y, x);
}

}  // namespace

core::Reply sync_adopt_root(core::Call& call) {
  const auto local_path = local_path_arg(call);
  auto& m = manager(call);
  const vault::Uuid account = command_account(call);
  const vault::Uuid root_id = root_id_arg(call);
  const vault::VaultIndex index = vault::load_vault_index(account_store_dir(m.sync_state_dir, account) / vault::kVaultIndexFolder);
  const auto known = index.roots.find(root_id);
  if (known == index.roots.end()) fail("unknown_root");
  const vault::RootMeta meta = known->second;
  // Files this device holds for the root go with it: left behind, the next run would read them
  // as deleted by the user and delete them on every device of the account.
  const auto old_folder = folder_to_move(m, root_id, account, local_path);
  if (old_folder && nested(*old_folder, local_path)) fail(kNestedAdoptionText);
  // A run going now would see the files leave their folder: the move waits for its end.
  if (old_folder && m.run_active->exchange(true)) fail("sync_running");
  const Failure failed = with_roots(m, [&](vault::RootStore& store) -> Failure {
    if (old_folder) {
      std::error_code ec;
      fs::create_directories(local_path, ec);
      if (ec) return ec.message();
      // Moved before the marker and the list change, so a failed move ends the command with the
      // list still naming the old folder.
      auto moved = vault::move_folder_contents(*old_folder, *old_folder, local_path);
      if (!moved) return moved.error();
    }
    if (auto bad = write_marker(local_path, root_id, account)) return bad;
    // Every entry with the id goes, of whatever account, so exactly one entry for it remains after
    // the push.
    std::erase_if(store.roots, [&](const vault::VaultRoot& r) { return r.root_id == root_id; });
    // A version of 0 in the index becomes 1; a higher one, such as 4, is taken as it is.
    store.roots.push_back(vault::VaultRoot{root_id, meta.display_name, local_path, true, false, false,
                                    meta.version == 0 ? 1 : meta.version, vault::uuid_text(account)});
    return save(store);
  });
  // Given back before `fail`, which leaves the function and would otherwise keep later syncs at
  // "sync_running".
  if (old_folder) finish_sync_run(*m.run_active, *m.pending_removal);
  if (failed) fail(*failed);
  return done_or_fail(failure_of(publish_account_roots(m, account)));
}

core::Reply sync_set_root_enabled(core::Call& call) {
  const bool enabled = call.arg<bool>("enabled");
  const vault::Uuid root_id = root_id_arg(call);
  auto& m = manager(call);
  const std::string text = vault::uuid_text(command_account(call));
  return done_or_fail(with_roots(m, [&](vault::RootStore& store) -> Failure {
    if (vault::VaultRoot* r = first_with_id(store, root_id)) {
      if (r->account_id && *r->account_id != text) return std::string("foreign_root");
      r->enabled = enabled;
    }
    // Saved even when no entry has the id: the file then says what the list says.
    return save(store);
  }));
}

namespace {

// Forgets another account's (or an ownerless) root on this device only.
Json forget_foreign_root(SyncManager& m, const vault::Uuid& root_id, const vault::Uuid& account) {
  const std::string text = vault::uuid_text(account);
  const Failure failed = with_roots(m, [&](vault::RootStore& store) -> Failure {
    vault::VaultRoot* r = first_with_id(store, root_id);
    if (!r) return std::string("unknown_root");
    // The caller looked at the owner under an earlier hold of the lock; the check is repeated
    // because the entry may have changed since.
    if (r->account_id && *r->account_id == text) return std::string("not_foreign");
    r->removed = true;
    r->enabled = false;
    ++r->version;
    return save(store);
  });
  if (failed) fail(*failed);
  return done_or_fail(failure_of(publish_account_roots(m, account)));
}

// Reclaims an own root's cloud storage, then runs one sync. The caller holds `run_active`.
Failure reclaim_own_root(SyncManager& m, const vault::Uuid& root_id) {
  // Fetched before `state_lock` is taken below; the stage is then read afresh, as the session may
  // have ended meanwhile.
  auto token = ensure_access_token(m);
  if (!token) return token.error();
  RunInputs inputs;
  {
    // Key, bundle and base URL are copied under the lock so that the long calls below run without
    // it. An absent key or bundle, or an account id that does not parse, gives "secrets_corrupt".
    std::lock_guard lock(m.state_lock);
    auto* s = std::get_if<SignedIn>(&m.state.stage);
    if (!s) return std::string("signed_out");
    auto id = account::parse_uuid_bytes(s->account_id);
    if (!id || !m.state.kek || !m.state.sealed_bundle) return std::string("secrets_corrupt");
    inputs.account_id = *id;
    inputs.kek = *m.state.kek;
    inputs.sealed_bundle = *m.state.sealed_bundle;
    inputs.base_url = m.state.base_url;
  }
  const vault::Uuid& account = inputs.account_id;
  inputs.store_dir = store_of(m, account);
  inputs.sync_home = m.app_data_dir / kSyncHomeFolderName;
  inputs.access_token = token->text;
  inputs.roots = m.roots;
  const fs::path& store = inputs.store_dir;
  // List and index are brought up to date first, since the markers and hydrated ids handed to the
  // reclaim are read from the list right after.
  if (auto refreshed = refresh_roots(store / vault::kVaultIndexFolder, m, inputs.sync_home, store / vault::kUnroutedFolder, account);
      !refreshed)
    return refreshed.error();
  if (auto failed = publish(m, store, account)) return failed;
  std::vector<vault::Route> marked;
  std::set<vault::Uuid> hydrated;
  if (auto failed = with_roots(m, [&](vault::RootStore& s) -> Failure {
        marked = vault::read_root_markers(s.roots, account);
        hydrated = vault::hydrated_root_ids(s.roots);
        return std::nullopt;
      }))
    return failed;
  const vault::SyncOutcome reclaimed = vault::reclaim_removed_root(root_id, marked, store, hydrated, account, inputs.kek,
                                                     inputs.sealed_bundle, inputs.base_url, inputs.access_token);
  if (reclaimed.kind == vault::SyncOutcome::Kind::UpgradeRequired) {
    m.upgrade_flag->store(true);
    return std::string("upgrade_required");
  }
  if (reclaimed.kind != vault::SyncOutcome::Kind::Success) return outcome_error_code(reclaimed);
  // Only a successful reclaim reaches this, so a failed one leaves the root unmarked and the
  // command can be repeated.
  if (auto marked_removed = mark_root_removed(m, root_id, account, store); !marked_removed)
    return marked_removed.error();
  // The follow-up run's outcome is not the status's last outcome; only a refusal for age counts.
  try {
    // Must stay the last use of `inputs`, because `engine_run` moves the key out of it. A
    // `run_sync` that is set takes its place.
    const OrderedJson outcome = m.run_sync ? m.run_sync(inputs) : engine_run(inputs);
    if (outcome.value("kind", "") == "upgrade_required") m.upgrade_flag->store(true);
  } catch (const std::exception& e) {
    // The root is already reclaimed and recorded by now, so a failed follow-up is only logged and
    // the command still succeeds.
    std::fprintf(stderr, "sync: the run after a root removal stopped: %s\n", e.what());
  }
  return std::nullopt;
}

}  // namespace

core::Reply sync_remove_root(core::Call& call) {
  const vault::Uuid root_id = root_id_arg(call);
  auto& m = manager(call);
  const vault::Uuid account = command_account(call);
  const std::string text = vault::uuid_text(account);
  bool foreign = false;
  if (auto failed = with_roots(m, [&](vault::RootStore& store) -> Failure {
        const vault::VaultRoot* r = first_with_id(store, root_id);
        // An unknown id is not foreign: it goes on to the reclaim, which does not need an entry in
        // this list.
        foreign = r && (!r->account_id || *r->account_id != text);
        return std::nullopt;
      }))
    fail(*failed);
  if (foreign) return forget_foreign_root(m, root_id, account);

  if (m.upgrade_flag->load()) fail("upgrade_required");
  if (m.deleting_account.load()) fail("sync_running");
  if (m.run_active->exchange(true)) fail("sync_running");
  Failure failed;
  // `sync_account_delete` raises its flag and then looks at `run_active`; here the claim comes
  // first and the flag is read after it. With the two orders crossed, at least one side notices
  // the other when both start together.
  if (m.deleting_account.load()) {
    failed = "sync_running";
  } else {
    try {
      failed = reclaim_own_root(m, root_id);
    } catch (...) {
      finish_sync_run(*m.run_active, *m.pending_removal);
      throw;
    }
  }
  finish_sync_run(*m.run_active, *m.pending_removal);
  return done_or_fail(failed);
}

}  // namespace vellumly::sync
