// The pieces of the account-service protocol the sync client builds its flows from: one JSON
// POST with the service's error convention, the second-factor call and the session answer it
// returns, the two-step passphrase change, and two small readers (the account id inside an
// access token, the bytes of a UUID text). Every call blocks until its answer arrives.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "account/http_agent.hpp"
#include "crypto/bytes.hpp"
#include "crypto/keys.hpp"

namespace vellumly::account {

inline constexpr std::string_view kTotpVerifyPath = "/v1/auth/totp/verify";
inline constexpr std::string_view kPassphraseChangeStartPath = "/v1/auth/passphrase/change/start";
inline constexpr std::string_view kPassphraseChangeFinishPath = "/v1/auth/passphrase/change/finish";
inline constexpr std::string_view kClientVersionHeader = "x-vellumly-client-version";

inline constexpr std::string_view kCodeNetwork = "network";
inline constexpr std::string_view kCodeServerError = "server_error";
inline constexpr std::string_view kCodeProtocol = "protocol";
inline constexpr std::string_view kCodeBundleVersion = "bundle_version";

struct AccountClient {
  std::string base_url;  // paths are appended as they are
  std::optional<std::string> client_version;
  std::shared_ptr<const HttpAgent> agent;
};

struct AccountApiError {
  std::string code;
  std::optional<std::int64_t> retry_after;
  bool operator==(const AccountApiError&) const = default;
};

template <class T>
using AccountResult = crypto::Result<T, AccountApiError>;

// Request bodies: nlohmann's plain json keeps object keys sorted, so members go on the wire in
// byte order of their keys.
using RequestBody = nlohmann::json;

struct KdfPinned {
  std::uint32_t m_kib = 0;
  std::uint32_t t = 0;
  std::uint32_t p = 0;
  std::string salt;  // the 16-byte salt in standard base64
  bool operator==(const KdfPinned&) const = default;
};

struct SessionResponse {
  std::string access_token;
  std::string refresh_token;
  std::int64_t expires_in = 0;
  std::string session_id;
  std::string device_id;
  std::optional<crypto::Bytes> key_bundle;
  std::optional<std::vector<std::string>> recovery_codes;
  std::optional<KdfPinned> kdf;
};

AccountResult<json::Value> account_post_json(const AccountClient& client, std::string_view path,
                                             const RequestBody& body, std::optional<std::string_view> bearer_token);

// The POST operation as the account operations receive it: with the user's access token, or
// without one (no authorization header).
using PostWithToken = std::function<AccountResult<json::Value>(const AccountClient&, std::string_view path,
                                                                const RequestBody& body, std::string_view token)>;
using PostWithoutToken =
    std::function<AccountResult<json::Value>(const AccountClient&, std::string_view path, const RequestBody& body)>;
struct AccountPostAdapter {
  PostWithToken with_token;
  PostWithoutToken without_token;
};
AccountPostAdapter account_post_adapter();

AccountResult<SessionResponse> totp_verify(const PostWithoutToken& post, const AccountClient& client,
                                           std::string_view pending_auth_id, std::string_view code,
                                           bool include_bundle);
AccountResult<SessionResponse> parse_session_response(const json::Value& answer);
AccountResult<std::optional<KdfPinned>> parse_kdf_params(const json::Value& answer);

AccountResult<crypto::Done> change_passphrase(const PostWithToken& post, const AccountClient& client,
                                              std::string_view access_token, std::string_view totp_code,
                                              crypto::ByteView new_passphrase, crypto::ByteView new_sealed_bundle,
                                              crypto::SaltView new_salt);

using Uuid = std::array<std::uint8_t, 16>;
AccountResult<Uuid> access_token_subject(std::string_view access_token);
std::optional<Uuid> parse_uuid_bytes(std::string_view text);

}  // namespace vellumly::account
