// Registration, the second factor, sign-in and its completion.
#include <nlohmann/json.hpp>

#include "core/app.hpp"
#include "sync/constants.hpp"
#include "sync/command_support.hpp"
#include "sync/flows.hpp"
#include "account/base64.hpp"
#include "account/opaque.hpp"
#include "crypto/keys.hpp"
#include "crypto/primitives.hpp"
#include "crypto/session_store.hpp"

namespace vellumly::sync {

namespace {

using account::RequestBody;
using core::CommandError;
using core::Json;



// Null stands for each mismatch: not an object, no such key, or a value that is no string. The
// pointer goes into `v`, so it lives no longer than the parsed answer.
const std::string* string_member(const json::Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  const json::Value* m = v.find(key);
  return m && m->is_string() ? &m->as_string() : nullptr;
}

// A secret argument moved into a buffer that wipes itself; the argument's own text is wiped.
std::shared_ptr<crypto::SecretBytes> secret_arg(core::Call& call, std::string_view key) {
  std::string text = call.arg<std::string>(key);
  auto out = std::make_shared<crypto::SecretBytes>(crypto::as_bytes(text));
  crypto::wipe(text.data(), text.size());
  return out;
}

// Callers swap the old stage out under `state_lock` and clear its passphrase here. The buffer is
// shared, so letting go of the stage alone might not wipe it.
void drop_stage(AccountStage& stage) {
  if (auto* s = std::get_if<LoginTotp>(&stage); s && s->passphrase) s->passphrase->clear();
}

template <class S>
bool holds(SyncManager& m) {
  return std::holds_alternative<S>(m.state.stage);
}



SignedIn signed_in_from(std::string email, std::string account_id, const account::SessionResponse& a) {
  return SignedIn{std::move(email), std::move(account_id), a.device_id,    a.session_id,
                  a.refresh_token,  a.access_token,        expiry_after(a.expires_in)};
}

account::AccountResult<account::SessionResponse> verify_code(SyncManager& m, const std::string& pending_auth_id,
                                                            const std::string& code, bool include_bundle) {
  std::lock_guard client(m.client_lock);
  if (m.client.base_url.empty()) return account::AccountApiError{std::string(account::kCodeNetwork), std::nullopt};
  return account::totp_verify(account::account_post_adapter().without_token, m.client, pending_auth_id, code,
                              include_bundle);
}

// Gives up a sign-in whose key material does not check out: the session just opened is logged out
// at the service, since its token will not be used, and the stage becomes `SignedOut`. A failed
// logout is ignored; the caller gets the protocol code either way.
Outcome<Done> abort_sign_in(SyncManager& m, std::shared_ptr<crypto::SecretBytes> passphrase,
                            const account::SessionResponse& answer) {
  if (passphrase) passphrase->clear();
  (void)post_locked(m, "/v1/auth/logout", RequestBody::object(), answer.access_token);
  AccountStage old;
  {
    std::lock_guard lock(m.state_lock);
    old = std::exchange(m.state.stage, SignedOut{});
  }
  drop_stage(old);
  return std::string(account::kCodeProtocol);
}

}  // namespace

// The sealed bundle comes in as base64 text already, while the raw key is encoded here; a caller
// that has bundle bytes must encode them first.
KekFile kek_file_of(const std::string& email, const crypto::SecretKey& kek, const account::KdfPinned& kdf,
                    std::string sealed_bundle_text) {
  KekFile file;
  file.schema = kKekSchema;
  file.email = email;
  file.kek = account::base64_encode(kek);
  file.kdf = {kdf.m_kib, kdf.t, kdf.p, kdf.salt};
  file.sealed_bundle = std::move(sealed_bundle_text);
  return file;
}

// ---- Registration ---------------------------------------------------------------------------

core::Reply sync_begin_registration(core::Call& call) {
  auto& m = manager(call);
  const auto email = call.arg<std::string>("email");
  std::lock_guard client(m.client_lock);
  auto answer = post_json(m, "/v1/auth/verify-email", {{"email", email}});
  if (!answer) fail_api(answer.error());
  const std::string* id = string_member(*answer, "registration_id");
  if (!id) fail(account::kCodeProtocol);
  AccountStage old;
  {
    std::lock_guard lock(m.state_lock);
    // The old stage is replaced only once the service has given an id, so a failed request leaves
    // it alone.
    old = std::exchange(m.state.stage, EmailSent{*id, email});
  }
  drop_stage(old);
  return Json(nullptr);
}

core::Reply sync_confirm_email(core::Call& call) {
  auto& m = manager(call);
  const auto code = call.arg<std::string>("code");
  // The id and address are copied so that the request can run without `state_lock`; afterwards the
  // stage is checked again against the copied id.
  std::string registration_id, email;
  {
    std::lock_guard lock(m.state_lock);
    auto* s = std::get_if<EmailSent>(&m.state.stage);
    if (!s) fail("wrong_stage");
    registration_id = s->registration_id;
    email = s->email;
  }
  auto answer = post_locked(m, "/v1/auth/verify-email", {{"registration_id", registration_id}, {"code", code}});
  if (!answer) fail_api(answer.error());
  std::lock_guard lock(m.state_lock);
  // Another flow that replaced the stage meanwhile wins.
  auto* s = std::get_if<EmailSent>(&m.state.stage);
  if (!s || s->registration_id != registration_id) fail("wrong_stage");
  m.state.stage = EmailVerified{registration_id, email};
  return Json(nullptr);
}

// Makes a new account's keys on this device and registers with OPAQUE, which lets the service
// check the passphrase later without being sent it. Of the keys, the service gets only the sealed
// bundle; the key that opens it goes into the stage for `sync_persist_kek`.
core::Reply sync_set_passphrase(core::Call& call) {
  auto& m = manager(call);
  auto passphrase = secret_arg(call, "passphrase");
  const std::string device_name = device_name_or_default(call.opt_arg<std::string>("deviceName"));
  std::string registration_id, email;
  {
    std::lock_guard lock(m.state_lock);
    auto* s = std::get_if<EmailVerified>(&m.state.stage);
    if (!s) fail("wrong_stage");
    registration_id = s->registration_id;
    email = s->email;
  }
  std::array<std::uint8_t, crypto::kSaltBytes> salt{};
  crypto::random_bytes(salt);
  // The passphrase is stretched with a fresh random salt, then the encryption key is derived from
  // the result. `complete_sign_in` repeats these two steps with the salt and parameters the
  // service returns, so both places must stay alike.
  auto stretched = crypto::derive_kek(*passphrase, salt, crypto::kNewKeyParams);
  if (!stretched) fail(crypto::format_crypto_error(stretched.error()));
  const crypto::SecretKey kek = crypto::derive_enc_key(*stretched);
  crypto::SecretKey seed;
  crypto::KeyBundle bundle;
  crypto::random_bytes(bundle.aux_key.span());
  crypto::random_bytes(seed.span());
  bundle.signing_key = crypto::SigningKey::from_seed(seed);
  crypto::random_bytes(bundle.data_key.span());
  const crypto::Bytes sealed = crypto::seal_key_bundle_v2(bundle, kek);
  const std::string salt_text = account::base64_encode(salt);

  std::string pending_auth_id;
  // Failures inside the locked block are collected rather than raised, so that the passphrase is
  // cleared on each of these paths before `fail` leaves.
  std::optional<std::string> failure;
  {
    std::lock_guard client(m.client_lock);
    auto registration = account::opaque::ClientRegistration::start(*passphrase);
    if (!registration) {
      failure = account::kCodeProtocol;
    } else if (auto started = post_json(m, "/v1/auth/register/start",
                                        {{"registration_id", registration_id},
                                         {"opaque_request", account::base64_encode(registration->request())}});
               !started) {
      failure = error_text(started.error());
    } else {
      const std::string* response_text = string_member(*started, "opaque_response");
      auto response = response_text ? account::base64_decode(*response_text) : std::nullopt;
      // A missing or badly encoded response gives an empty optional, and `finish` is then not
      // called. Those cases and a failed `finish` end in the one protocol code.
      auto registered = response ? registration->finish(*response, account::opaque::Config{}) : std::nullopt;
      if (!registered) {
        failure = account::kCodeProtocol;
      } else {
        const RequestBody body = {
            {"registration_id", registration_id},
            {"opaque_upload", account::base64_encode(registered->upload)},
            {"key_bundle", account::base64_encode(sealed)},
            {"kdf",
             {{"m_kib", crypto::kNewKeyParams.m_kib},
              {"t", crypto::kNewKeyParams.t},
              {"p", crypto::kNewKeyParams.p},
              {"salt", salt_text}}},
            {"device_name", device_name}};
        auto finished = post_json(m, "/v1/auth/register/finish", body);
        if (!finished) failure = error_text(finished.error());
        else if (const std::string* id = string_member(*finished, "pending_auth_id")) pending_auth_id = *id;
        else failure = account::kCodeProtocol;
      }
    }
  }
  passphrase->clear();
  if (failure) fail(*failure);
  std::lock_guard lock(m.state_lock);
  auto* s = std::get_if<EmailVerified>(&m.state.stage);
  // The registration id must still be the one begun with; otherwise another flow took over the
  // stage and these keys belong to an older attempt.
  if (!s || s->registration_id != registration_id) fail("wrong_stage");
  m.state.stage = AwaitingKekPersist{RegistrationKeys{
      pending_auth_id, email, sealed,
      account::KdfPinned{crypto::kNewKeyParams.m_kib, crypto::kNewKeyParams.t, crypto::kNewKeyParams.p, salt_text}, kek}};
  return Json(nullptr);
}

// The key file must be on disk before the second factor is set up: `sync_totp_enroll` and
// `sync_totp_verify` refuse while the stage is still `AwaitingKekPersist`. A failed save keeps
// that stage, so the call can be repeated.
core::Reply sync_persist_kek(core::Call& call) {
  auto& m = manager(call);
  {
    std::lock_guard files(m.file_lock);
    std::lock_guard lock(m.state_lock);
    auto* s = std::get_if<AwaitingKekPersist>(&m.state.stage);
    if (!s) fail("wrong_stage");
    const RegistrationKeys& keys = s->keys;
    const KekFile file = kek_file_of(keys.email, keys.kek, keys.kdf, account::base64_encode(keys.sealed_bundle));
    (void)remove_file_if_present(m.session_path);
    // The old session file is removed first, so that an earlier session is not left beside a new
    // key file.
    auto saved = save_kek_file(*m.keyring, m.kek_path, file);
    if (!saved) fail(saved.error());
    m.state.kek = keys.kek;
    m.state.sealed_bundle = keys.sealed_bundle;
    m.state.email = keys.email;
    // Must come last, because it moves the keys out: `keys` refers into the old stage and is not
    // valid after this.
    m.state.stage = AwaitingTotpEnroll{std::move(s->keys)};
  }
  return status_json(m);
}

// ---- Second factor --------------------------------------------------------------------------

core::Reply sync_totp_enroll(core::Call& call) {
  auto& m = manager(call);
  std::string pending_auth_id;
  {
    std::lock_guard lock(m.state_lock);
    if (holds<AwaitingKekPersist>(m)) fail("kek_not_durable");
    auto* s = std::get_if<AwaitingTotpEnroll>(&m.state.stage);
    if (!s) fail("wrong_stage");
    pending_auth_id = s->keys.pending_auth_id;
  }
  auto answer = post_locked(m, "/v1/auth/totp/enroll", {{"pending_auth_id", pending_auth_id}});
  if (!answer) fail_api(answer.error());
  const std::string* secret = string_member(*answer, "secret");
  const std::string* uri = string_member(*answer, "otpauth_uri");
  if (!secret || !uri) fail(account::kCodeProtocol);
  {
    std::lock_guard lock(m.state_lock);
    auto* s = std::get_if<AwaitingTotpEnroll>(&m.state.stage);
    if (!s) fail("wrong_stage");
    // The keys travel on into the new stage, because `sync_totp_verify` needs their pending id and
    // email. The right side is built before the assignment destroys the stage that `s` points
    // into.
    m.state.stage = TotpShown{std::move(s->keys), *uri, *secret};
  }
  Json out = Json::object();
  out["otpauthUri"] = *uri;
  out["secret"] = *secret;
  return out;
}

// Finishes either a registration (`TotpShown`) or a sign-in (`LoginTotp`). A registration answers
// with the recovery codes, or null if there are none; a sign-in goes on to `complete_sign_in` and
// answers null.
core::Reply sync_totp_verify(core::Call& call) {
  auto& m = manager(call);
  const auto code = call.arg<std::string>("code");
  expire_pending_sign_in(m, true);
  AccountStage taken;
  {
    std::lock_guard lock(m.state_lock);
    if (holds<AwaitingKekPersist>(m)) fail("kek_not_durable");
    if (!holds<TotpShown>(m) && !holds<LoginTotp>(m)) fail("wrong_stage");
    // Taken out for the time of the request, so that a second code sent at the same time finds
    // `SignedOut` and gets "wrong_stage".
    taken = std::exchange(m.state.stage, SignedOut{});
  }
  // A refused code puts the stage back, so the user can try another one with the same pending id.
  auto put_back = [&] {
    std::lock_guard lock(m.state_lock);
    m.state.stage = std::move(taken);
  };
  if (auto* shown = std::get_if<TotpShown>(&taken)) {
    auto answer = verify_code(m, shown->keys.pending_auth_id, code, false);
    if (!answer) {
      put_back();
      fail_api(answer.error());
    }
    const std::string email = shown->keys.email;
    auto subject = account::access_token_subject(answer->access_token);
    // The service has accepted the code at this point, so the stage is not put back but becomes
    // `SessionExpired`, which keeps the email.
    if (!subject) {
      std::lock_guard lock(m.state_lock);
      m.state.stage = SessionExpired{email};
      fail_api(subject.error());
    }
    Json codes = nullptr;
    if (answer->recovery_codes) codes = Json(*answer->recovery_codes);
    std::lock_guard lock(m.state_lock);
    // `sync_persist_kek` has put the key in memory. If it was forgotten since, as a logout does,
    // the session is not kept and the stage becomes `SessionExpired`; the recovery codes are
    // returned in both cases.
    if (m.state.kek) {
      SignedIn signed_in = signed_in_from(email, vault::uuid_text(*subject), *answer);
      // A failed save does not stop the sign-in: it is only noted in `session_save_pending`, and
      // `sync_now` tries again.
      m.state.session_save_pending = !save_session(m, signed_in).ok();
      m.state.stage = std::move(signed_in);
    } else {
      m.state.stage = SessionExpired{email};
    }
    return codes;
  }
  auto& login = std::get<LoginTotp>(taken);
  auto answer = verify_code(m, login.pending_auth_id, code, login.include_bundle);
  if (!answer) {
    put_back();
    fail_api(answer.error());
  }
  auto done = complete_sign_in(m, login.email, login.passphrase, login.include_bundle, std::move(*answer));
  if (!done) fail(done.error());
  return Json(nullptr);
}

// ---- Sign-in --------------------------------------------------------------------------------

core::Reply sync_login(core::Call& call) {
  // First half of a sign-in: proves the passphrase with OPAQUE and leaves a `LoginTotp` stage for
  // the second factor.
  auto& m = manager(call);
  const auto email = call.arg<std::string>("email");
  auto passphrase = secret_arg(call, "passphrase");
  const auto device_arg = call.opt_arg<std::string>("deviceName");
  // A key file means an account already lives on this device: it must be unlocked first, and only
  // the same address may sign in again.
  if (file_exists(m.kek_path)) {
    std::lock_guard lock(m.state_lock);
    if (!m.state.email) fail("unlock_required");
    if (!same_email(*m.state.email, email)) fail("account_switch_requires_logout");
  }
  // Without a key file the key bundle is asked for along with the session, and the key has to be
  // derived from the passphrase. The stage carries this choice to `complete_sign_in`.
  const bool include_bundle = !file_exists(m.kek_path);
  const std::string device_name = device_name_or_default(device_arg);
  std::string pending_auth_id;
  bool enrolled = false;
  {
    std::lock_guard client(m.client_lock);
    auto login = account::opaque::ClientLogin::start(*passphrase);
    if (!login) fail(account::kCodeProtocol);
    auto started =
        post_json(m, "/v1/auth/login/start", {{"email", email}, {"opaque_request", account::base64_encode(login->ke1())}});
    if (!started) fail_api(started.error());
    const std::string* login_id = string_member(*started, "login_id");
    const std::string* response_text = string_member(*started, "opaque_response");
    if (!login_id || !response_text) fail(account::kCodeProtocol);
    auto response = account::base64_decode(*response_text);
    // The size is tested first, because `first(kElementBytes)` needs at least that many bytes. The
    // element check then keeps an invalid one from reaching `finish`.
    if (!response || response->size() != account::opaque::kKe2Bytes ||
        !account::opaque::is_valid_element(crypto::ByteView(*response).first(account::opaque::kElementBytes)))
      fail(account::kCodeProtocol);
    auto finished = login->finish(*response, account::opaque::Config{});
    if (!finished) fail("invalid_credentials");
    auto answer = post_json(m, "/v1/auth/login/finish",
                            {{"login_id", *login_id},
                             {"opaque_finalization", account::base64_encode(finished->ke3)},
                             {"device_name", device_name}});
    if (!answer) fail_api(answer.error());
    const std::string* pending = string_member(*answer, "pending_auth_id");
    if (!pending) fail(account::kCodeProtocol);
    pending_auth_id = *pending;
    const json::Value* flag = answer->find("totp_enrolled");
    enrolled = flag && flag->is_bool() && flag->as_bool();
  }
  if (!enrolled) fail("totp_not_enrolled");
  AccountStage old;
  {
    std::lock_guard lock(m.state_lock);
    old = std::exchange(m.state.stage, LoginTotp{pending_auth_id, email, passphrase, Clock::now(), include_bundle});
  }
  drop_stage(old);
  return Json(nullptr);
}

// Stands in for `sync_totp_verify` with a recovery code: the stage is taken out and put back in
// the same way, but only a sign-in qualifies, not a registration.
core::Reply sync_recovery_login(core::Call& call) {
  auto& m = manager(call);
  const auto code = call.arg<std::string>("code");
  expire_pending_sign_in(m, true);
  AccountStage taken;
  {
    std::lock_guard lock(m.state_lock);
    if (!holds<LoginTotp>(m)) fail("wrong_stage");
    taken = std::exchange(m.state.stage, SignedOut{});
  }
  auto& login = std::get<LoginTotp>(taken);
  auto answer = post_locked(m, "/v1/auth/recovery/use",
                            {{"pending_auth_id", login.pending_auth_id},
                             {"recovery_code", code},
                             {"include_bundle", login.include_bundle}});
  account::AccountResult<account::SessionResponse> session =
      answer ? account::parse_session_response(*answer) : account::AccountResult<account::SessionResponse>(answer.error());
  if (!session) {
    std::lock_guard lock(m.state_lock);
    m.state.stage = std::move(taken);
    fail_api(session.error());
  }
  auto done = complete_sign_in(m, login.email, login.passphrase, login.include_bundle, std::move(*session));
  if (!done) fail(done.error());
  return Json(nullptr);
}

// Last step of a sign-in on a device without a key file. `complete_sign_in` has already shown that
// the key opens the bundle, so it can be saved without another test. A failed save keeps the stage
// for another try.
core::Reply sync_login_persist_kek(core::Call& call) {
  auto& m = manager(call);
  expire_pending_sign_in(m, true);
  {
    std::lock_guard files(m.file_lock);
    std::lock_guard lock(m.state_lock);
    auto* s = std::get_if<AwaitingLoginKekPersist>(&m.state.stage);
    if (!s) fail("wrong_stage");
    const KekFile file = kek_file_of(s->email, s->kek, s->kdf, s->sealed_bundle);
    (void)remove_file_if_present(m.session_path);
    auto saved = save_kek_file(*m.keyring, m.kek_path, file);
    if (!saved) fail(saved.error());
    m.state.kek = s->kek;
    m.state.sealed_bundle = account::base64_decode(s->sealed_bundle);
    m.state.email = s->email;
    auto subject = account::access_token_subject(s->session.access_token);
    // The key file is saved by now, so a token without a readable account id leaves the device
    // with its key and `SessionExpired`, not signed out.
    if (!subject) {
      m.state.stage = SessionExpired{s->email};
      fail_api(subject.error());
    }
    std::error_code ec;
    // Whatever an earlier sign-in left in this account's store is dropped, so that the next run
    // does not build on it; errors are ignored.
    std::filesystem::remove_all(account_store_dir(m.sync_state_dir, *subject), ec);
    SignedIn signed_in = signed_in_from(s->email, vault::uuid_text(*subject), s->session);
    m.state.session_save_pending = !save_session(m, signed_in).ok();
    m.state.stage = std::move(signed_in);
  }
  return status_json(m);
}

core::Reply sync_login_cancel(core::Call& call) {
  auto& m = manager(call);
  expire_pending_sign_in(m, true);
  std::string token;
  AccountStage old;
  {
    std::lock_guard lock(m.state_lock);
    // In `AwaitingLoginKekPersist` the service has already opened a session, so its token is kept
    // for a logout after the lock is released; `LoginTotp` has no token yet. Other stages are left
    // as they are.
    if (auto* s = std::get_if<AwaitingLoginKekPersist>(&m.state.stage)) token = s->session.access_token;
    if (holds<LoginTotp>(m) || holds<AwaitingLoginKekPersist>(m)) old = std::exchange(m.state.stage, SignedOut{});
  }
  drop_stage(old);
  if (!token.empty()) (void)post_locked(m, "/v1/auth/logout", RequestBody::object(), token);
  return status_json(m);
}

// ---- Completion -----------------------------------------------------------------------------

Outcome<Done> complete_sign_in(SyncManager& m, std::string email, std::shared_ptr<crypto::SecretBytes> passphrase,
                               bool derive_key, account::SessionResponse answer) {
  // There are two ways through. With a bundle and parameters in the answer, the key is derived
  // from the passphrase, tried on the bundle and kept in `AwaitingLoginKekPersist`. Otherwise the
  // key already in memory is used, and it must belong to the same email.
  if (derive_key && answer.key_bundle && answer.kdf) {
    const account::KdfPinned kdf = *answer.kdf;
    // The parameters come from the service. Values above the limits could make the derivation take
    // more memory or time than the device can spare, so they are refused before it starts.
    if (kdf.m_kib > kSignInMaxMemoryKib || kdf.t > kSignInMaxPasses || kdf.p > kSignInMaxLanes)
      return abort_sign_in(m, passphrase, answer);
    auto salt = account::base64_decode(kdf.salt);
    if (!salt || salt->size() != crypto::kSaltBytes) return abort_sign_in(m, passphrase, answer);
    // The span has a fixed length, so the size check above must come first. `passphrase` must not
    // be null on this path.
    auto stretched = crypto::derive_kek(*passphrase, std::span<const std::uint8_t, crypto::kSaltBytes>(salt->data(), 16),
                                        crypto::Argon2Params{kdf.m_kib, kdf.t, kdf.p});
    if (!stretched) return abort_sign_in(m, passphrase, answer);
    const crypto::SecretKey kek = crypto::derive_enc_key(*stretched);
    // Opening the bundle is the proof that the key is right; without it a wrong key could be
    // written to disk later.
    if (!crypto::open_key_bundle(*answer.key_bundle, kek)) return abort_sign_in(m, passphrase, answer);
    passphrase->clear();
    const std::string bundle_text = account::base64_encode(*answer.key_bundle);
    AccountStage old;
    {
      std::lock_guard lock(m.state_lock);
      old = std::exchange(m.state.stage,
                          AwaitingLoginKekPersist{std::move(email), bundle_text, kdf, kek, std::move(answer), Clock::now()});
    }
    drop_stage(old);
    return Done{};
  }
  if (passphrase) passphrase->clear();
  bool same_account = false;
  {
    std::lock_guard lock(m.state_lock);
    same_account = m.state.kek && m.state.email && same_email(*m.state.email, email);
  }
  // Without the matching key the session is of no use here, so it is closed at the service rather
  // than left open.
  if (!same_account) {
    (void)post_locked(m, "/v1/auth/logout", RequestBody::object(), answer.access_token);
    AccountStage old;
    {
      std::lock_guard lock(m.state_lock);
      old = std::exchange(m.state.stage, SignedOut{});
    }
    drop_stage(old);
    return std::string("keys_unavailable");
  }
  auto subject = account::access_token_subject(answer.access_token);
  if (!subject) return error_text(subject.error());
  SignedIn signed_in = signed_in_from(std::move(email), vault::uuid_text(*subject), answer);
  AccountStage old;
  {
    std::lock_guard lock(m.state_lock);
    m.state.session_save_pending = m.state.kek ? !save_session(m, signed_in).ok() : true;
    old = std::exchange(m.state.stage, std::move(signed_in));
  }
  drop_stage(old);
  return Done{};
}

}  // namespace vellumly::sync
