// The sign-in session kept on disk between runs, sealed under a key derived from the bundle
// key, so only the account's holder reads it and a file from another account does not open.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "crypto/bytes.hpp"

namespace vellumly::crypto {

inline constexpr std::string_view kSessionFileName = "sync-session.bin";
inline constexpr std::uint32_t kSessionSchema = 2;
inline constexpr std::size_t kSessionAccountIdBytes = 36;
// nonce, clear account id, tag
inline constexpr std::size_t kSessionFileOverhead = 76;

inline constexpr std::string_view kSessionBadAccountId = "bad_account_id";
inline constexpr std::string_view kSessionAeadFailed = "aead_failed";
inline constexpr std::string_view kSessionSignedOut = "signed_out";
inline constexpr std::string_view kSessionMalformed = "session_malformed";

struct SessionState {
  std::uint32_t schema = kSessionSchema;
  std::string account_id;
  std::string device_id;
  std::string session_id;
  std::string refresh_token;
  bool operator==(const SessionState&) const = default;
};

SecretKey session_store_key(KeyView bundle_key);
// The compact JSON plaintext, keys in field order.
std::string session_state_json(const SessionState& state);
Result<Done, std::string> session_store_save(const std::filesystem::path& path, KeyView bundle_key,
                                             const SessionState& state);
Result<SessionState, std::string> session_store_load(const std::filesystem::path& path, KeyView bundle_key);

}  // namespace vellumly::crypto
