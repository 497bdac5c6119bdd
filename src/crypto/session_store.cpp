/*
 * Keeps one sign-in session as a single sealed file: nonce, account id in the clear, then
 * ciphertext with its tag. session_store_save turns the state into JSON, seals it and replaces the
 * file; session_store_load reverses this and then checks the record against the clear id. Both
 * derive the same key from the bundle key and bind the clear id as associated data, so the two
 * must change together. Expected failures come back as text in the Result.
 */
#include "crypto/session_store.hpp"

#include <cerrno>

#include "common/atomic_file.hpp"
#include "common/file_io.hpp"
#include "common/json.hpp"
#include "common/utf8.hpp"
#include "crypto/labels.hpp"
#include "crypto/primitives.hpp"

namespace vellumly::json {
template <>
struct Record<crypto::SessionState> {
  static constexpr std::string_view name = "SessionState";
  static constexpr auto fields = std::make_tuple(
      field("schema", &crypto::SessionState::schema), field("account_id", &crypto::SessionState::account_id),
      field("device_id", &crypto::SessionState::device_id), field("session_id", &crypto::SessionState::session_id),
      field("refresh_token", &crypto::SessionState::refresh_token));
};
}  // namespace vellumly::json

namespace vellumly::crypto {

namespace {

// With the 24-byte XChaCha nonce, the id fills bytes 24 to 59 and the ciphertext starts at 60.
constexpr std::size_t kClearIdOffset = kNonceBytes;
constexpr std::size_t kCiphertextOffset = kNonceBytes + kSessionAccountIdBytes;

Bytes session_associated(ByteView account_id) {
  Bytes ad(kSessionLabel.begin(), kSessionLabel.end());
  ad.insert(ad.end(), account_id.begin(), account_id.end());
  return ad;
}

// The exact length matters because load finds the ciphertext at a fixed offset; a 35-byte id would
// shift it by one.
bool is_clear_account_id(std::string_view id) {
  if (id.size() != kSessionAccountIdBytes) return false;
  for (unsigned char c : id)
    if (c >= 0x80) return false;
  return true;
}

// A std::string that holds the refresh token is wiped before its memory is given back.
struct WipedString {
  std::string text;
  ~WipedString() { wipe(text.data(), text.size()); }
};

}  // namespace

// HKDF extract, then expand under a label, so keys drawn from the bundle key under other labels
// differ. Changing the label makes existing files unopenable.
SecretKey session_store_key(KeyView bundle_key) {
  const SecretBytes prk = hkdf_sha256_extract({}, bundle_key);
  const SecretBytes okm = hkdf_sha256_expand(prk, as_bytes(kSessionStoreKeyLabel), kKeyBytes);
  return SecretKey(KeyView(okm.data(), kKeyBytes));
}

std::string session_state_json(const SessionState& state) {
  json::Json record = json::Json::object();
  record["schema"] = state.schema;
  record["account_id"] = state.account_id;
  record["device_id"] = state.device_id;
  record["session_id"] = state.session_id;
  record["refresh_token"] = state.refresh_token;
  return record.dump();
}

Result<Done, std::string> session_store_save(const std::filesystem::path& path, KeyView bundle_key,
                                             const SessionState& state) {
  if (!is_clear_account_id(state.account_id)) return std::string(kSessionBadAccountId);
  WipedString plain;
  try {
    plain.text = session_state_json(state);
  } catch (const nlohmann::json::exception&) {
    // Text that is not UTF-8 cannot be written as JSON; nothing is sealed.
    return std::string(kSessionAeadFailed);
  }

  const SecretKey key = session_store_key(bundle_key);
  std::array<std::uint8_t, kNonceBytes> nonce;
  // Saves under one bundle key share the same sealing key, so the nonce must be fresh: reusing one
  // would expose relations between plaintexts.
  random_bytes(nonce);
  const Bytes ad = session_associated(as_bytes(state.account_id));
  const Bytes ciphertext = xchacha_seal(key, nonce, as_bytes(plain.text), ad);

  std::string file;
  file.reserve(kSessionFileOverhead + plain.text.size());
  file.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  file.append(state.account_id);
  file.append(reinterpret_cast<const char*>(ciphertext.data()), ciphertext.size());
  try {
    // Private to the user, and each save has a temporary file of its own.
    common::write_file_atomic(path, file, {.secret = true});
  } catch (const common::AtomicWriteError& e) {
    return std::string(e.what());
  }
  return Done{};
}

Result<SessionState, std::string> session_store_load(const std::filesystem::path& path, KeyView bundle_key) {
  std::vector<std::uint8_t> file;
  try {
    file = common::read_whole_file_bytes(path.string());
  } catch (const common::OsError& e) {
    // No file is the ordinary signed-out state, kept apart from real read errors.
    if (e.error_number() == ENOENT) return std::string(kSessionSignedOut);
    return std::string(e.what());
  }
  const ByteView bytes(file);
  // Must come before the slicing below, which is undefined past the end of a span.
  if (bytes.size() < kSessionFileOverhead) return std::string(kSessionMalformed);

  const SecretKey key = session_store_key(bundle_key);
  const ByteView clear_id = bytes.subspan(kClearIdOffset, kSessionAccountIdBytes);
  auto plain = xchacha_open(key, bytes.first<kNonceBytes>(), bytes.subspan(kCiphertextOffset),
                            session_associated(clear_id));
  if (!plain) return std::string(kSessionAeadFailed);
  if (!common::is_valid_utf8(as_text(clear_id))) return std::string(kSessionMalformed);

  SessionState state;
  try {
    state = json::from_text<SessionState>(plain->text());
  } catch (const json::Error&) {
    return std::string(kSessionMalformed);
  }
  // The record must belong to the file it was found in.
  if (state.schema != kSessionSchema || state.account_id != as_text(clear_id)) {
    // A well-sealed record with schema 1 lands here and is reported as aead_failed, not malformed.
    // The token is wiped by hand since SessionState has no destructor that does it.
    wipe(state.refresh_token.data(), state.refresh_token.size());
    return std::string(kSessionAeadFailed);
  }
  return state;
}

}  // namespace vellumly::crypto
