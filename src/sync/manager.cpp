/*
 * Keeps the account's stage, the unlocked keys and the tokens in one SyncManager, and moves them
 * between memory, the key and session files, and the account service. load_sync_state picks the
 * first stage from which files exist, and unlock_kek_file turns those files into keys and a
 * signed-in or expired stage. After that, callers ask ensure_access_token for a bearer token; it
 * refreshes the token when needed and ends the session when the service refuses it. Service calls
 * run without the state lock, so code that stores their result looks at the stage again first. The
 * last two functions settle who deletes a folder that a background run may still be using.
 */
#include "sync/manager.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>

#include "common/file_io.hpp"
#include "common/http_client.hpp"
#include "common/os_error.hpp"
#include "common/user_error.hpp"
#include "common/utf8.hpp"
#include "sync/constants.hpp"
#include "sync/vault_roots.hpp"
#include "account/base64.hpp"
#include "crypto/session_store.hpp"

namespace vellumly::sync {

namespace fs = std::filesystem;

SyncTiming default_timing() { return {kPendingSignInLimit, kAccessTokenMargin, account::HttpLimits{}}; }

// The variant's index picks the text, so kTexts must list the stages in the order of AccountStage.
// The static_assert compares only the counts: two swapped entries would still compile and show the
// wrong stage.
std::string_view stage_text(const AccountStage& stage) {
  static constexpr std::string_view kTexts[] = {"signed_out",       "locked",         "email_sent",
                                                "email_verified",   "awaiting_kek_persist", "session_expired",
                                                "awaiting_totp_enroll", "totp_shown", "login_totp",
                                                "awaiting_login_kek_persist", "signed_in"};
  static_assert(std::size(kTexts) == std::variant_size_v<AccountStage>);
  return kTexts[stage.index()];
}

namespace {

// Uses the error_code overloads, so a missing folder or a failed delete throws nothing and the
// caller is not told.
void remove_tree(const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
}

// The e-mail the status shows for a stage.
std::optional<std::string> stage_email(const AccountStage& stage) {
  return std::visit(
      [](const auto& s) -> std::optional<std::string> {
        using S = std::decay_t<decltype(s)>;
        // The branch is picked at compile time from the members a stage has: those with `keys`
        // carry the e-mail one level down. A new stage with neither `keys` nor `email` will not
        // compile until it is named here.
        if constexpr (std::is_same_v<S, SignedOut> || std::is_same_v<S, Locked>) return std::nullopt;
        else if constexpr (std::is_same_v<S, SessionExpired>) return s.email;
        else if constexpr (requires { s.keys; }) return s.keys.email;
        else return s.email;
      },
      stage);
}

// The whole file; errno-style failure text, or "signed_out" for a missing file.
Outcome<crypto::Bytes> read_key_file(const fs::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rbe");
  if (!f) {
    if (errno == ENOENT) return std::string("signed_out");
    return common::last_os_error();
  }
  crypto::Bytes out;
  std::uint8_t buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.insert(out.end(), buf, buf + n);
  const bool failed = std::ferror(f);
  // errno is copied before fclose, which may overwrite it.
  const int err = errno;
  std::fclose(f);
  if (failed) return common::os_error_text(err);
  return out;
}

}  // namespace

std::shared_ptr<SyncManager> load_sync_state(const fs::path& app_data_dir, const fs::path& sync_state_dir,
                                             SecretSource secret_source, std::string base_url, SyncTiming timing) {
  auto m = std::make_shared<SyncManager>();
  m->timing = timing;
  // The address is kept twice: post_json and the token refresh use the client's copy, direct_call
  // and the status use the state's. The client has to be built first, because base_url is moved
  // into the state below.
  m->client = account::AccountClient{base_url, std::string(vault::kClientVersion), account::make_http_agent(timing.http)};
  m->kek_path = app_data_dir / kKekFileName;
  m->session_path = app_data_dir / kSessionFileName;
  m->app_data_dir = app_data_dir;
  m->sync_state_dir = sync_state_dir;
  m->roots = std::make_shared<vault::RootList>("root list", load_root_store(app_data_dir / kVaultFileName));
  m->keyring = std::make_shared<KeyringWrapper>(std::move(secret_source));
  m->state.base_url = std::move(base_url);

  const bool has_kek = file_exists(m->kek_path);
  const bool has_session = file_exists(m->session_path);
  bool locked = false;
  {
    std::lock_guard lock(m->state_lock);
    // Without the key file the session file cannot be opened, so it is removed together with all
    // account folders. A key without a session means that the user has to sign in again; no e-mail
    // is known yet, as it is read from the key file.
    if (!has_kek) {
      if (has_session) (void)remove_file_if_present(m->session_path);
      remove_tree(sync_state_dir / kAccountsFolderName);
      m->state.stage = SignedOut{};
    } else if (!has_session) {
      m->state.stage = SessionExpired{};
    } else {
      m->state.stage = Locked{};
      locked = true;
    }
  }
  // Runs after the block above has released the state lock, because unlocking takes the file lock
  // and then the state lock itself. If it fails, the stage stays Locked.
  if (locked) (void)unlock_kek_file(*m);
  return m;
}

// Drops a sign-in that has waited too long at its second factor or at saving its key; other stages
// are left alone. An age equal to the limit already counts as expired. With `revoke` false no
// service call is made, which lets status_snapshot use it without waiting on the network.
void expire_pending_sign_in(SyncManager& m, bool revoke) {
  AccountStage old;
  {
    std::lock_guard lock(m.state_lock);
    Clock::time_point entered;
    if (auto* s = std::get_if<LoginTotp>(&m.state.stage)) entered = s->entered;
    else if (auto* s = std::get_if<AwaitingLoginKekPersist>(&m.state.stage)) entered = s->entered;
    else return;
    if (Clock::now() - entered < m.timing.pending_sign_in_limit) return;
    // The old stage is moved out under the lock and dealt with after it is released, since the
    // logout call below takes the client lock.
    old = std::exchange(m.state.stage, SignedOut{});
  }
  if (auto* s = std::get_if<LoginTotp>(&old); s && s->passphrase) s->passphrase->clear();
  if (!revoke) return;
  if (auto* s = std::get_if<AwaitingLoginKekPersist>(&old); s && !s->session.access_token.empty())
    (void)post_locked(m, "/v1/auth/logout", account::RequestBody::object(), s->session.access_token);
}

std::optional<vault::Uuid> signed_in_account_uuid(SyncManager& m) {
  std::lock_guard lock(m.state_lock);
  auto* s = std::get_if<SignedIn>(&m.state.stage);
  if (!s) return std::nullopt;
  return account::parse_uuid_bytes(s->account_id);
}

// Takes the file lock and then the state lock, so the caller must hold neither. The held key,
// sealed bundle and e-mail stay in memory; only the stage, with its tokens, and the session file
// go.
void expire_session(SyncManager& m) {
  std::lock_guard files(m.file_lock);
  (void)remove_file_if_present(m.session_path);
  std::lock_guard lock(m.state_lock);
  m.state.stage = SessionExpired{m.state.email};
}

std::string default_device_name() {
  char name[HOST_NAME_MAX + 1] = {};
  // One byte less than the buffer is offered, so a name that fills it still ends in the zero set
  // by the initializer.
  if (::gethostname(name, sizeof name - 1) != 0) return std::string(kDefaultDeviceName);
  const std::string text(name);
  if (!common::is_valid_utf8(text)) return std::string(kDefaultDeviceName);
  if (text.find_first_not_of(" \t\n\v\f\r") == std::string::npos) return std::string(kDefaultDeviceName);
  return text;
}

std::string device_name_or_default(const std::optional<std::string>& given) {
  // A name with some visible character is returned as given, including blanks around it.
  if (given && given->find_first_not_of(" \t\n\v\f\r") != std::string::npos) return *given;
  return default_device_name();
}

fs::path account_store_dir(const fs::path& sync_state_dir, const vault::Uuid& account_id) {
  return sync_state_dir / kAccountsFolderName / vault::uuid_text(account_id);
}

bool same_email(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Only ASCII letters fold: 'Q' is 81, and 81 - 65 + 97 gives 113, 'q'. Bytes of non-ASCII
  // characters must match exactly.
  auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

Clock::time_point expiry_after(std::int64_t seconds) {
  // Clamping comes before the addition so that a huge lifetime from the service cannot overflow
  // the time point. A value of -5 becomes 0, which makes the token due for refresh at its next
  // use.
  const std::int64_t capped = std::clamp<std::int64_t>(seconds, 0, kMaxTokenLife.count());
  return Clock::now() + std::chrono::seconds(capped);
}

account::AccountResult<json::Value> post_json(SyncManager& m, std::string_view path, const account::RequestBody& body,
                                              std::optional<std::string_view> bearer) {
  // With no service configured, callers see the same network error as for an unreachable service.
  if (m.client.base_url.empty()) return account::AccountApiError{std::string(account::kCodeNetwork), std::nullopt};
  return account::account_post_json(m.client, path, body, bearer);
}

account::AccountResult<json::Value> post_locked(SyncManager& m, std::string_view path, const account::RequestBody& body,
                                                std::optional<std::string_view> bearer) {
  std::lock_guard lock(m.client_lock);
  return post_json(m, path, body, bearer);
}

std::string error_text(const account::AccountApiError& error) {
  // A code `rate_limited` with a retry_after of 30 becomes `rate_limited:30`, which is why
  // ensure_access_token compares that code by prefix.
  if (error.retry_after) return error.code + ":" + std::to_string(*error.retry_after);
  return error.code;
}

OrderedJson status_snapshot(SyncManager& m) {
  // Must come before the lock below: it takes the state lock itself, and a std::mutex cannot be
  // locked twice by one thread.
  expire_pending_sign_in(m, false);
  std::lock_guard lock(m.state_lock);
  OrderedJson out;
  out["stage"] = stage_text(m.state.stage);
  const auto email = stage_email(m.state.stage);
  out["email"] = email ? OrderedJson(*email) : OrderedJson(nullptr);
  out["syncRunning"] = m.run_active->load();
  {
    std::lock_guard outcome(m.run_outcome->lock);
    out["lastOutcome"] = m.run_outcome->value ? *m.run_outcome->value : OrderedJson(nullptr);
  }
  out["baseUrl"] = m.state.base_url;
  out["upgradeRequired"] = m.upgrade_flag->load();
  out["debugBaseOverride"] = false;
  out["deviceNameDefault"] = default_device_name();
  // Also true when the key file exists but has not been unlocked.
  out["holdsKeys"] = m.state.kek.has_value() || file_exists(m.kek_path);
  return out;
}

// Reads the key file, unwraps it through the keyring, and takes the key and the sealed bundle from
// it; the key then opens the session file. An error returned here leaves the stage and the held
// keys as they were. A session that cannot be loaded is no such error: the keys are stored and the
// stage becomes session_expired.
Outcome<Done> unlock_kek_file(SyncManager& m) {
  std::lock_guard files(m.file_lock);
  auto blob = read_key_file(m.kek_path);
  if (!blob) return blob.error();
  auto plain = m.keyring->unwrap(*blob);
  if (!plain) return plain.error();
  auto parsed = parse_kek_file(plain->text());
  // Cleared before the parse result is looked at, so the decrypted text is wiped on the failure
  // path too.
  plain->clear();
  if (!parsed) return parsed.error();
  if (parsed->schema != kKekSchema) return "unknown kek schema " + std::to_string(parsed->schema);
  auto kek_bytes = account::base64_decode(parsed->kek);
  // The length has to be checked before the fixed 32-byte span below is made from the buffer.
  if (!kek_bytes || kek_bytes->size() != crypto::kKeyBytes) {
    if (kek_bytes) crypto::wipe(kek_bytes->data(), kek_bytes->size());
    return std::string("secrets_corrupt");
  }
  const crypto::SecretKey kek(std::span<const std::uint8_t, 32>(kek_bytes->data(), 32));
  crypto::wipe(kek_bytes->data(), kek_bytes->size());
  auto bundle = account::base64_decode(parsed->sealed_bundle);
  if (!bundle) return std::string("secrets_corrupt");
  auto session = crypto::session_store_load(m.session_path, kek);
  if (session) {
    store_unlocked_keys(m, parsed->email, kek, std::move(*bundle), *session);
  } else {
    // A session file that fails to load for another reason than being signed out is removed, so
    // the next start does not try it again.
    if (session.error() != crypto::kSessionSignedOut) (void)remove_file_if_present(m.session_path);
    store_unlocked_keys(m, parsed->email, kek, std::move(*bundle), std::nullopt);
  }
  return Done{};
}

void store_unlocked_keys(SyncManager& m, const std::string& email, const crypto::SecretKey& kek,
                         crypto::Bytes sealed_bundle, const std::optional<crypto::SessionState>& session) {
  AccountStage old;
  {
    std::lock_guard lock(m.state_lock);
    m.state.kek = kek;
    m.state.sealed_bundle = std::move(sealed_bundle);
    m.state.email = email;
    if (session) {
      // The access token is not kept on disk, so it starts empty and the first ensure_access_token
      // call has to refresh it.
      old = std::exchange(m.state.stage, SignedIn{email, session->account_id, session->device_id, session->session_id,
                                                   session->refresh_token, "", Clock::now()});
    } else {
      old = std::exchange(m.state.stage, SessionExpired{email});
    }
  }
  if (auto* s = std::get_if<LoginTotp>(&old); s && s->passphrase) s->passphrase->clear();
}

// Reads the held key without locking, so the caller must hold the state lock, as
// ensure_access_token does. The access token and its expiry are not written.
Outcome<Done> save_session(SyncManager& m, const SignedIn& stage) {
  if (!m.state.kek) return std::string("no key");
  const crypto::SessionState session{crypto::kSessionSchema, stage.account_id, stage.device_id, stage.session_id,
                                     stage.refresh_token};
  auto saved = crypto::session_store_save(m.session_path, *m.state.kek, session);
  if (!saved) return saved.error();
  return Done{};
}

crypto::Result<json::Value, ApiFailure> parse_api_error(const std::optional<account::HttpAnswer>& answer) {
  const auto network = ApiFailure{{std::string(account::kCodeNetwork), std::nullopt}, 0};
  // A redirect is never followed: the request may carry the access token.
  if (!answer || (answer->status >= 300 && answer->status < 400)) return network;
  std::optional<json::Value> body;
  try {
    body = json::parse(answer->body);
  } catch (const json::Error&) {
  }
  if (answer->status < 400) {
    // A success status with an unreadable body is also a network error, but it keeps its status,
    // for example 200.
    if (!body) return ApiFailure{network.error, answer->status};
    return std::move(*body);
  }
  // Starts from a general server error, which the body may refine: a 429 with error `rate_limited`
  // and retry_after 30 yields that code and 30. An unsigned retry_after above INT64_MAX is
  // ignored.
  ApiFailure failure{{std::string(account::kCodeServerError), std::nullopt}, answer->status};
  if (body && body->is_object()) {
    if (const json::Value* code = body->find("error"); code && code->is_string()) failure.error.code = code->as_string();
    if (const json::Value* retry = body->find("retry_after")) {
      if (retry->is_uint() && retry->as_uint() <= static_cast<std::uint64_t>(INT64_MAX))
        failure.error.retry_after = static_cast<std::int64_t>(retry->as_uint());
      else if (retry->is_neg_int())
        failure.error.retry_after = retry->as_neg_int();
    }
  }
  return failure;
}

std::optional<account::HttpAnswer> direct_call(const SyncManager& m, std::string_view method, std::string_view path,
                                               std::optional<std::string_view> bearer, const std::string* body) {
  std::string base;
  {
    // The cast is needed only to lock the mutex of a const manager. The address is copied so that
    // the lock is not held during the request.
    std::lock_guard lock(const_cast<SyncManager&>(m).state_lock);
    base = m.state.base_url;
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) return std::nullopt;
  common::http::Request request;
  request.method = std::string(method);
  request.url = base + std::string(path);
  if (bearer) request.headers.push_back({"authorization", "Bearer " + std::string(*bearer), true});
  request.headers.push_back({std::string(account::kClientVersionHeader), std::string(vault::kClientVersion)});
  if (body) {
    request.headers.push_back({"content-type", "application/json"});
    request.body = *body;
  }
  request.connect_timeout = m.timing.http.connect_timeout;
  request.idle_timeout = m.timing.http.idle_timeout;
  request.max_body = m.timing.http.max_answer_bytes;
  request.follow_redirects = false;
  const auto result = common::http::perform(request);
  // Only a failed transfer gives none; a 404 or 500 is still an answer, and parse_api_error sorts
  // it out.
  if (!result.ok()) return std::nullopt;
  return account::HttpAnswer{result.response.head.status, result.response.body};
}

// Returns the held token while it outlasts the margin, else trades the refresh token for a new
// pair. Neither the state lock nor the client lock may be held by the caller, and on a refusal the
// file lock is taken as well.
Outcome<AccessToken> ensure_access_token(SyncManager& m) {
  std::string refresh_token;
  {
    std::lock_guard lock(m.state_lock);
    if (std::holds_alternative<SessionExpired>(m.state.stage)) return std::string("session_expired");
    auto* s = std::get_if<SignedIn>(&m.state.stage);
    if (!s) return std::string("signed_out");
    // With a margin of 60 seconds, a token with 61 seconds left is returned, while one with
    // exactly 60 is refreshed.
    if (!s->access_token.empty() && Clock::now() + m.timing.access_token_margin < s->expiry) return AccessToken{s->access_token};
    refresh_token = s->refresh_token;
  }
  std::optional<account::HttpAnswer> answer;
  {
    std::lock_guard lock(m.client_lock);
    if (!m.client.base_url.empty() && m.client.agent) {
      account::HttpPost post;
      post.url = m.client.base_url + "/v1/auth/refresh";
      post.headers = {{std::string(account::kClientVersionHeader), std::string(vault::kClientVersion)},
                      {"Content-Type", "application/json"}};
      post.body = account::RequestBody{{"refresh_token", refresh_token}}.dump();
      answer = m.client.agent->post(post);
    }
  }
  auto parsed = parse_api_error(answer);
  std::optional<ApiFailure> failure;
  std::string access, refresh, session_id;
  std::int64_t expires_in = 0;
  if (!parsed) {
    failure = parsed.error();
  } else {
    const json::Value& v = *parsed;
    auto str = [&](std::string_view key, std::string& out) {
      const json::Value* f = v.is_object() ? v.find(key) : nullptr;
      if (!f || !f->is_string()) return false;
      out = f->as_string();
      return true;
    };
    const json::Value* e = v.is_object() ? v.find("expires_in") : nullptr;
    // All four fields must be present with the right type, or the answer counts as a protocol
    // error. A negative expires_in is accepted here and becomes 0 in expiry_after.
    bool ok = str("access_token", access) && str("refresh_token", refresh);
    if (ok && e && e->is_uint() && e->as_uint() <= static_cast<std::uint64_t>(INT64_MAX))
      expires_in = static_cast<std::int64_t>(e->as_uint());
    else if (ok && e && e->is_neg_int())
      expires_in = e->as_neg_int();
    else
      ok = false;
    ok = ok && str("session_id", session_id);
    if (!ok) failure = ApiFailure{{std::string(account::kCodeProtocol), std::nullopt}, answer ? answer->status : 0};
  }
  if (!failure) {
    std::lock_guard lock(m.state_lock);
    // The stage may have changed during the call, so the new tokens are stored only if the account
    // is still signed in. The refresh token is saved at once, and a failed save is recorded in
    // session_save_pending.
    if (auto* s = std::get_if<SignedIn>(&m.state.stage)) {
      s->refresh_token = refresh;
      s->session_id = session_id;
      s->access_token = access;
      s->expiry = expiry_after(expires_in);
      m.state.session_save_pending = !save_session(m, *s).ok();
    }
    return AccessToken{access};
  }
  const std::string text = error_text(failure->error);
  // The order of these checks decides whether the session survives. Network trouble, rate
  // limiting, a required upgrade and a 503 return their text and keep it; what is left, such as a
  // 401, ends it.
  if (text == account::kCodeNetwork || text.rfind("rate_limited", 0) == 0) return text;
  if (text == "upgrade_required") {
    m.upgrade_flag->store(true);
    return text;
  }
  // An overloaded service is not a refused session: the user keeps it.
  if (failure->status >= 500 && failure->error.code != account::kCodeProtocol) return text;
  expire_session(m);
  return std::string("session_expired");
}

void finish_sync_run(std::atomic<bool>& run_active, Slot<std::optional<fs::path>>& pending_removal) {
  // The removal and the clearing of run_active happen under one lock. remove_or_defer therefore
  // either leaves its folder before this point, and it is removed here, or finds the run over and
  // removes it itself.
  std::lock_guard lock(pending_removal.lock);
  if (auto folder = std::exchange(pending_removal.value, std::nullopt)) remove_tree(*folder);
  run_active.store(false);
}

void remove_or_defer(SyncManager& m, const fs::path& folder) {
  {
    std::lock_guard lock(m.pending_removal->lock);
    // The flag has to be read under the slot's lock; otherwise the run could end between the check
    // and the store, and the folder would stay behind.
    if (m.run_active->load()) {
      m.pending_removal->value = folder;
      return;
    }
  }
  remove_tree(folder);
}

}  // namespace vellumly::sync
