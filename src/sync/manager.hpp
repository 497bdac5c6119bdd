// The sync client's one shared state: the files it keeps, the account's stage with the data of
// the flow in progress, the unlocked keys, the account-service client and the slots the
// background run shares.
//
// Lock order: file lock, then state lock, then one at a time the root list, pending-removal and
// outcome locks. The account-client lock is never taken while the state lock is held: flows copy
// what they need, call the service, then check that the stage is still the one they left.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "sync/key_file.hpp"
#include "account/account_client.hpp"
#include "account/http_agent.hpp"
#include "crypto/bytes.hpp"
#include "crypto/session_store.hpp"
#include "vault/vault_store.hpp"

namespace vellumly::sync {

using Clock = std::chrono::steady_clock;
using OrderedJson = nlohmann::ordered_json;

// ---- Stages ---------------------------------------------------------------------------------

struct SignedOut {};
struct Locked {};
struct EmailSent {
  std::string registration_id;
  std::string email;
};
struct EmailVerified {
  std::string registration_id;
  std::string email;
};
// What registration holds between creating the account and the second factor.
struct RegistrationKeys {
  std::string pending_auth_id;
  std::string email;
  crypto::Bytes sealed_bundle;
  account::KdfPinned kdf;
  crypto::SecretKey kek;
};
struct AwaitingKekPersist {
  RegistrationKeys keys;
};
struct SessionExpired {
  std::optional<std::string> email;
};
struct AwaitingTotpEnroll {
  RegistrationKeys keys;
};
struct TotpShown {
  RegistrationKeys keys;
  std::string otpauth_uri;
  std::string secret;
};
struct LoginTotp {
  std::string pending_auth_id;
  std::string email;
  std::shared_ptr<crypto::SecretBytes> passphrase;
  Clock::time_point entered;
  bool include_bundle = false;
};
struct AwaitingLoginKekPersist {
  std::string email;
  std::string sealed_bundle;  // standard base64, as received
  account::KdfPinned kdf;
  crypto::SecretKey kek;
  account::SessionResponse session;
  Clock::time_point entered;
};
struct SignedIn {
  std::string email;
  std::string account_id;
  std::string device_id;
  std::string session_id;
  std::string refresh_token;
  std::string access_token;
  Clock::time_point expiry;
};

using AccountStage = std::variant<SignedOut, Locked, EmailSent, EmailVerified, AwaitingKekPersist, SessionExpired,
                                  AwaitingTotpEnroll, TotpShown, LoginTotp, AwaitingLoginKekPersist, SignedIn>;

std::string_view stage_text(const AccountStage& stage);

struct AccountState {
  std::string base_url;
  std::optional<crypto::Bytes> sealed_bundle;
  std::optional<std::string> email;
  AccountStage stage = SignedOut{};
  std::optional<crypto::SecretKey> kek;
  bool session_save_pending = false;
};

// ---- The background run ---------------------------------------------------------------------

// What one run is handed: copies, so that the command can return at once.
struct RunInputs {
  std::filesystem::path store_dir;
  std::filesystem::path sync_home;
  vault::Uuid account_id{};
  crypto::SecretKey kek;
  crypto::Bytes sealed_bundle;
  std::string base_url;
  std::string access_token;
  std::shared_ptr<vault::RootList> roots;
};

// One run of the engine; its outcome in the form the status shows (`kind` first).
using RunSync = std::function<OrderedJson(RunInputs&)>;
// The sync engine's run, as the program uses it.
OrderedJson engine_run(RunInputs& inputs);

template <class T>
struct Slot {
  std::mutex lock;
  T value{};
};

// ---- Limits tests may shrink ----------------------------------------------------------------

struct SyncTiming {
  std::chrono::seconds pending_sign_in_limit;
  std::chrono::seconds access_token_margin;
  account::HttpLimits http;
};
SyncTiming default_timing();

// ---- The manager ----------------------------------------------------------------------------

struct SyncManager {
  std::filesystem::path kek_path;
  std::filesystem::path session_path;
  std::filesystem::path app_data_dir;
  std::filesystem::path sync_state_dir;
  std::shared_ptr<KeyringWrapper> keyring;
  std::shared_ptr<vault::RootList> roots;
  std::shared_ptr<std::atomic<bool>> run_active = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Slot<std::optional<OrderedJson>>> run_outcome = std::make_shared<Slot<std::optional<OrderedJson>>>();
  std::shared_ptr<Slot<std::optional<std::filesystem::path>>> pending_removal =
      std::make_shared<Slot<std::optional<std::filesystem::path>>>();
  std::shared_ptr<std::atomic<bool>> upgrade_flag = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> deleting_account{false};

  std::mutex state_lock;
  AccountState state;
  std::mutex client_lock;
  account::AccountClient client;
  std::mutex file_lock;

  SyncTiming timing = default_timing();
  RunSync run_sync;
};

// Builds the manager from the files in `app_data_dir`; never fails. `base_url` is the configured
// service address (empty: none). When both the key file and the session file exist the keys are
// unlocked at once.
std::shared_ptr<SyncManager> load_sync_state(const std::filesystem::path& app_data_dir,
                                             const std::filesystem::path& sync_state_dir, SecretSource secret_source,
                                             std::string base_url = {}, SyncTiming timing = default_timing());

// ---- Small operations shared by the flows ---------------------------------------------------

void expire_pending_sign_in(SyncManager& m, bool revoke);
// The 16 bytes of the signed-in account's id; none in any other stage.
std::optional<vault::Uuid> signed_in_account_uuid(SyncManager& m);
void expire_session(SyncManager& m);
std::string default_device_name();
// The device name a flow sends: the argument when it is not blank, else the default.
std::string device_name_or_default(const std::optional<std::string>& given);
std::filesystem::path account_store_dir(const std::filesystem::path& sync_state_dir, const vault::Uuid& account_id);
// Equal length and equal bytes once A-Z fold to a-z.
bool same_email(std::string_view a, std::string_view b);
// now + seconds, a negative value counting as 0 and a huge one cut to a decade.
Clock::time_point expiry_after(std::int64_t seconds);
// The POST of the account client; the caller holds the account-client lock.
account::AccountResult<json::Value> post_json(SyncManager& m, std::string_view path, const account::RequestBody& body,
                                              std::optional<std::string_view> bearer = std::nullopt);
// The same, taking the account-client lock for the call.
account::AccountResult<json::Value> post_locked(SyncManager& m, std::string_view path, const account::RequestBody& body,
                                                std::optional<std::string_view> bearer = std::nullopt);
std::string error_text(const account::AccountApiError& error);

// ---- Status ---------------------------------------------------------------------------------

OrderedJson status_snapshot(SyncManager& m);

// ---- Key file -------------------------------------------------------------------------------

Outcome<Done> unlock_kek_file(SyncManager& m);
// Replaces the held key and sets signed_in (with a session) or session_expired.
void store_unlocked_keys(SyncManager& m, const std::string& email, const crypto::SecretKey& kek,
                         crypto::Bytes sealed_bundle, const std::optional<crypto::SessionState>& session);
Outcome<Done> save_session(SyncManager& m, const SignedIn& stage);

// ---- Access token and service errors --------------------------------------------------------

// The answer of one call with the status kept for the refresh's own decision.
struct ApiFailure {
  account::AccountApiError error;
  int status = 0;  // 0: no answer
};
crypto::Result<json::Value, ApiFailure> parse_api_error(const std::optional<account::HttpAnswer>& answer);
struct AccessToken {
  std::string text;
};
Outcome<AccessToken> ensure_access_token(SyncManager& m);

// A GET or DELETE (or a POST) sent directly, with the account client's limits; none when no
// answer arrived.
std::optional<account::HttpAnswer> direct_call(const SyncManager& m, std::string_view method, std::string_view path,
                                               std::optional<std::string_view> bearer, const std::string* body);

// ---- The background run ---------------------------------------------------------------------

void finish_sync_run(std::atomic<bool>& run_active, Slot<std::optional<std::filesystem::path>>& pending_removal);
// Removes `folder` now, or hands it to the running sync's end.
void remove_or_defer(SyncManager& m, const std::filesystem::path& folder);

}  // namespace vellumly::sync
