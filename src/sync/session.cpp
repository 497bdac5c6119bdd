// Status, unlock, the background run, sign-out, passphrase change and account deletion.
#include <cstdio>
#include <thread>

#include "common/executors.hpp"
#include "core/app.hpp"
#include "platform/private_files.hpp"
#include "sync/constants.hpp"
#include "sync/command_support.hpp"
#include "sync/flows.hpp"
#include "sync/vault_roots.hpp"
#include "account/base64.hpp"
#include "crypto/keys.hpp"
#include "crypto/primitives.hpp"
#include "crypto/session_store.hpp"

namespace vellumly::sync {

namespace {

using account::RequestBody;
using core::CommandError;
using core::Json;


// Characters, not bytes: every byte that does not continue a UTF-8 sequence starts one.
std::size_t scalar_count(std::string_view text) {
  // "é" is the bytes C3 A9: C3 counts, while A9 continues the sequence (A9 & C0 is 80) and does
  // not, so the result is 1.
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

void remove_tree(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}

// The caller holds `state_lock`. The passphrase of a half-done sign-in is cleared explicitly,
// because its buffer is shared and another holder may keep it alive.
void forget_keys(SyncManager& m) {
  m.state.kek.reset();
  m.state.sealed_bundle.reset();
  m.state.email.reset();
  m.state.session_save_pending = false;
  auto old = std::exchange(m.state.stage, SignedOut{});
  if (auto* s = std::get_if<LoginTotp>(&old); s && s->passphrase) s->passphrase->clear();
}

void clear_outcome(SyncManager& m) {
  std::lock_guard lock(m.run_outcome->lock);
  m.run_outcome->value.reset();
}

// Body of the detached thread. It gets shared pointers instead of the manager, so what it touches
// stays alive as long as it runs.
void sync_worker(RunInputs inputs, RunSync run, std::shared_ptr<std::atomic<bool>> run_active,
                 std::shared_ptr<Slot<std::optional<std::filesystem::path>>> pending_removal,
                 std::shared_ptr<Slot<std::optional<OrderedJson>>> run_outcome,
                 std::shared_ptr<std::atomic<bool>> upgrade_flag) {
  struct Guard {
    std::atomic<bool>& active;
    Slot<std::optional<std::filesystem::path>>& pending;
    // The guard is built first and so destroyed last: the outcome is stored and its lock released
    // before the run is declared finished. The early return after an exception passes through it
    // too.
    ~Guard() { finish_sync_run(active, pending); }
  } guard{*run_active, *pending_removal};
  OrderedJson outcome;
  try {
    outcome = run(inputs);
  } catch (const std::exception& e) {
    // A run that fails this way keeps the previous outcome.
    std::fprintf(stderr, "sync: the sync run stopped: %s\n", e.what());
    return;
  }
  if (outcome.value("kind", "") == "upgrade_required") upgrade_flag->store(true);
  std::lock_guard lock(run_outcome->lock);
  run_outcome->value = std::move(outcome);
}

}  // namespace

core::Reply sync_state(core::Call& call) { return status_json(manager(call)); }

core::Reply sync_unlock(core::Call& call) {
  auto& m = manager(call);
  auto done = unlock_kek_file(m);
  if (!done) fail(done.error());
  return status_json(m);
}

// Starts one run in the background and answers as soon as the thread exists; the result shows up
// later in `run_outcome`.
core::Reply sync_now(core::Call& call) {
  auto& m = manager(call);
  if (m.upgrade_flag->load()) fail("upgrade_required");
  if (m.deleting_account.load()) fail("sync_running");
  if (m.run_active->exchange(true)) fail("sync_running");
  // Once `run_active` is claimed, a refusal must go through here, or the flag would stay set and
  // later syncs would get "sync_running".
  auto refuse = [&](std::string_view text) {
    finish_sync_run(*m.run_active, *m.pending_removal);
    fail(text);
  };
  // Read again after the claim: a deletion may have set its flag after the first look and before
  // `run_active` was set.
  if (m.deleting_account.load()) refuse("sync_running");
  {
    std::lock_guard lock(m.state_lock);
    auto* s = std::get_if<SignedIn>(&m.state.stage);
    // A session that could not be saved earlier gets another try here; if that fails too, the mark
    // stays for the next sync.
    if (m.state.session_save_pending && s && m.state.kek && save_session(m, *s)) m.state.session_save_pending = false;
  }
  {
    std::lock_guard lock(m.state_lock);
    if (std::holds_alternative<Locked>(m.state.stage)) refuse("locked");
    if (std::holds_alternative<SessionExpired>(m.state.stage)) refuse("session_expired");
    if (!std::holds_alternative<SignedIn>(m.state.stage)) refuse("signed_out");
  }
  auto token = ensure_access_token(m);
  if (!token) refuse(token.error());
  RunInputs inputs;
  {
    std::lock_guard lock(m.state_lock);
    auto* s = std::get_if<SignedIn>(&m.state.stage);
    // The stage is read again, since the token call ran without the lock and a logout may have
    // come between.
    if (!s) refuse("signed_out");
    auto id = account::parse_uuid_bytes(s->account_id);
    if (!m.state.sealed_bundle || !id || !m.state.kek) refuse("secrets_corrupt");
    inputs.kek = *m.state.kek;
    inputs.sealed_bundle = *m.state.sealed_bundle;
    inputs.account_id = *id;
  }
  {
    std::lock_guard lock(m.state_lock);
    inputs.base_url = m.state.base_url;
  }
  inputs.store_dir = account_store_dir(m.sync_state_dir, inputs.account_id);
  // The store holds the account's journal and keys' work: private to the user from the start.
  platform::make_private_dir(m.sync_state_dir / kAccountsFolderName);
  platform::make_private_dir(inputs.store_dir);
  for (auto name : kLegacyStoreFolders) remove_tree(m.sync_state_dir / name);
  inputs.sync_home = m.app_data_dir / kSyncHomeFolderName;
  inputs.access_token = std::move(token->text);
  inputs.roots = m.roots;
  try {
    std::thread([inputs = std::move(inputs), run = m.run_sync, active = m.run_active, pending = m.pending_removal,
                 outcome = m.run_outcome, upgrade = m.upgrade_flag]() mutable {
      common::set_thread_name("vellumly-sync");
      sync_worker(std::move(inputs), std::move(run), active, pending, outcome, upgrade);
    }).detach();
  } catch (const std::system_error& e) {
    // Thread creation can fail; then no worker exists to finish the run, so it is finished here.
    refuse(e.what());
  }
  return Json(nullptr);
}

core::Reply sync_logout(core::Call& call) {
  auto& m = manager(call);
  std::string token;
  std::optional<vault::Uuid> account_id;
  {
    std::lock_guard lock(m.state_lock);
    if (auto* s = std::get_if<SignedIn>(&m.state.stage)) {
      token = s->access_token;
      account_id = account::parse_uuid_bytes(s->account_id);
    }
  }
  // The service's answer is ignored, and without a token no call is made: signing out on this
  // device goes on either way.
  if (!token.empty()) (void)post_locked(m, "/v1/auth/logout", RequestBody::object(), token);
  {
    // `file_lock` comes before `state_lock`, as in the other commands that take both; the reverse
    // order could deadlock.
    std::lock_guard files(m.file_lock);
    std::lock_guard lock(m.state_lock);
    (void)remove_file_if_present(m.session_path);
    (void)remove_file_if_present(m.kek_path);
    // Without a readable account id the whole accounts folder goes, as the single store to remove
    // is then not known.
    remove_or_defer(m, account_id ? account_store_dir(m.sync_state_dir, *account_id)
                                  : m.sync_state_dir / kAccountsFolderName);
    forget_keys(m);
  }
  clear_outcome(m);
  return Json(nullptr);
}

core::Reply sync_change_passphrase(core::Call& call) {
  auto& m = manager(call);
  const auto totp_code = call.arg<std::string>("totpCode");
  std::string new_text = call.arg<std::string>("newPassphrase");
  const crypto::SecretBytes passphrase(crypto::as_bytes(new_text));
  crypto::wipe(new_text.data(), new_text.size());
  // Counted in characters, so accented letters do not make a passphrase pass as longer through
  // their extra bytes.
  if (scalar_count(passphrase.text()) < kMinPassphraseChars) fail("weak_passphrase");
  auto token = ensure_access_token(m);
  if (!token) fail(token.error());
  std::string account_id, session_id;
  crypto::SecretKey old_kek;
  crypto::Bytes old_bundle;
  {
    std::lock_guard lock(m.state_lock);
    auto* s = std::get_if<SignedIn>(&m.state.stage);
    if (!s) fail("not_signed_in");
    account_id = s->account_id;
    session_id = s->session_id;
    if (!m.state.kek || !m.state.sealed_bundle || !m.state.email) fail("keys_unavailable");
    old_kek = *m.state.kek;
    old_bundle = *m.state.sealed_bundle;
  }
  // The bundle's own keys stay the same and are only sealed again under the new key, so data
  // encrypted with them needs no rewriting.
  auto bundle = crypto::open_key_bundle(old_bundle, old_kek);
  if (!bundle) fail("keys_unavailable");
  std::array<std::uint8_t, crypto::kSaltBytes> salt{};
  crypto::random_bytes(salt);
  auto stretched = crypto::derive_kek(passphrase, salt, crypto::kNewKeyParams);
  if (!stretched) fail(crypto::format_crypto_error(stretched.error()));
  const crypto::SecretKey new_kek = crypto::derive_enc_key(*stretched);
  const crypto::Bytes sealed = crypto::seal_key_bundle_v2(*bundle, new_kek);
  {
    std::lock_guard client(m.client_lock);
    if (m.client.base_url.empty()) fail(account::kCodeNetwork);
    // The service is changed first. Up to here no local file or key has been replaced, so a
    // refusal leaves the old passphrase in force.
    auto changed = account::change_passphrase(account::account_post_adapter().with_token, m.client, token->text, totp_code,
                                              passphrase, sealed, salt);
    if (!changed) fail(error_text(changed.error()));
  }
  std::lock_guard files(m.file_lock);
  std::lock_guard lock(m.state_lock);
  auto* s = std::get_if<SignedIn>(&m.state.stage);
  // From here on the new passphrase already holds at the service, which is why both failures below
  // have codes of their own. Account and session must match the ones read at the start, or the new
  // key would be written over that of a different sign-in.
  if (!s || s->account_id != account_id || s->session_id != session_id) fail("passphrase_changed_session_ended");
  const KekFile file = kek_file_of(
      *m.state.email, new_kek,
      {crypto::kNewKeyParams.m_kib, crypto::kNewKeyParams.t, crypto::kNewKeyParams.p, account::base64_encode(salt)},
      account::base64_encode(sealed));
  if (!save_kek_file(*m.keyring, m.kek_path, file)) fail("passphrase_changed_local_save_failed");
  // Memory follows the file: the key and bundle held here are replaced only once the key file is
  // saved.
  m.state.kek = new_kek;
  m.state.sealed_bundle = sealed;
  m.state.session_save_pending = !save_session(m, *s).ok();
  return Json(nullptr);
}

core::Reply sync_account_delete(core::Call& call) {
  auto& m = manager(call);
  const auto totp_code = call.arg<std::string>("totpCode");
  // Set before `run_active` is read, so a sync that claims the run after that read sees the flag
  // and refuses. `Clear` lowers it on each way out, also through `fail`.
  m.deleting_account.store(true);
  struct Clear {
    std::atomic<bool>& flag;
    ~Clear() { flag.store(false); }
  } clear{m.deleting_account};
  if (m.run_active->load()) fail("sync_running");
  auto token = ensure_access_token(m);
  if (!token) fail(token.error());
  vault::Uuid account_id{};
  {
    std::lock_guard lock(m.state_lock);
    auto* s = std::get_if<SignedIn>(&m.state.stage);
    auto id = s ? account::parse_uuid_bytes(s->account_id) : std::nullopt;
    if (!id) fail("not_signed_in");
    account_id = *id;
  }
  const std::string body = RequestBody{{"totp_code", totp_code}}.dump();
  auto answer = parse_api_error(direct_call(m, "DELETE", "/v1/account", token->text, &body));
  // An error from the service stops here, with the account's files, keys and list entries still in
  // place.
  if (!answer) fail(error_text(answer.error().error));
  {
    std::lock_guard files(m.file_lock);
    std::lock_guard lock(m.state_lock);
    (void)remove_file_if_present(m.session_path);
    (void)remove_file_if_present(m.kek_path);
    const std::string account_text = vault::uuid_text(account_id);
    try {
      m.roots->with([&](vault::RootStore& store) {
        for (const auto& root : store.roots) {
          // Only a marker that reads back as this root's and this account's is deleted; the user's
          // files in the folder stay.
          if (vault::read_root_marker(root.local_path, root.root_id, account_id)) {
            std::error_code ec;
            std::filesystem::remove(std::filesystem::path(root.local_path) / vault::kMarkerName, ec);
          }
        }
        std::erase_if(store.roots, [&](const vault::VaultRoot& r) { return r.account_id && *r.account_id == account_text; });
        (void)vault::save_vault_roots(store);
      });
    } catch (const common::Poisoned&) {
      // The list is left as it is; the account's keys still go.
    }
    remove_or_defer(m, account_store_dir(m.sync_state_dir, account_id));
    forget_keys(m);
  }
  clear_outcome(m);
  return Json(nullptr);
}

core::Reply sync_set_base(core::Call& call) {
  (void)call.arg<std::string>("url");
  // The call always ends here; the url is read but used for nothing.
  fail("debug_only");
}

core::Reply sync_authenticate(core::Call& call) {
  auto& m = manager(call);
  // Wraps empty data and drops the result: the command only reports whether the keyring can be
  // used.
  auto wrapped = m.keyring->wrap({});
  if (!wrapped) fail(wrapped.error());
  return Json(nullptr);
}

}  // namespace vellumly::sync
