/*
 * Stores the account's key-encryption key in a wrapped file and supplies the pieces for reading it
 * back. Saving goes from record to JSON, to a sealed blob, to an atomic write; reading takes the
 * reverse path through unwrap and parse_kek_file. The wrapper asks its source for the secret on
 * each call, and ensure_keyring_wrap_secret has the form of such a source. Keyring, unsealing and
 * file-writing failures come back as text in an Outcome.
 */
#include "sync/key_file.hpp"
#include "common/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "common/fd.hpp"
#include "common/json.hpp"
#include "common/os_error.hpp"
#include "platform/keyring.hpp"
#include "sync/constants.hpp"
#include "crypto/primitives.hpp"

namespace vellumly::json {

// These two records tie JSON names to members for reading. kek_file_json writes the same names by
// hand, so a field that is added or renamed must change in both places.
template <>
struct Record<sync::KdfPinnedRecord> {
  static constexpr std::string_view name = "KdfPinned";
  static constexpr auto fields =
      std::make_tuple(field("m_kib", &sync::KdfPinnedRecord::m_kib), field("t", &sync::KdfPinnedRecord::t),
                      field("p", &sync::KdfPinnedRecord::p), field("salt", &sync::KdfPinnedRecord::salt));
};

template <>
struct Record<sync::KekFile> {
  static constexpr std::string_view name = "KekFile";
  static constexpr auto fields = std::make_tuple(
      field("schema", &sync::KekFile::schema), field("email", &sync::KekFile::email),
      field("kek", &sync::KekFile::kek), field("kdf", &sync::KekFile::kdf),
      field("sealed_bundle", &sync::KekFile::sealed_bundle));
};

}  // namespace vellumly::json

namespace vellumly::sync {

namespace {

// The bytes are overwritten before clear, which only sets the length to zero and may leave them in
// the buffer.
void wipe_string(std::string& s) {
  crypto::wipe(s.data(), s.size());
  s.clear();
}

// Associated data is authenticated but not stored in the blob, so wrap and unwrap must pass the
// same bytes or opening fails.
crypto::ByteView wrap_ad() { return crypto::as_bytes(kWrapAssociatedData); }

}  // namespace

// Declaring a destructor removes the implicit move, so moving a KekFile copies it, and each copy
// wipes its own KEK text.
KekFile::~KekFile() { wipe_string(kek); }

Outcome<crypto::SecretKey> ensure_keyring_wrap_secret() {
  auto entry = platform::keyring_entry(std::string(kWrapSecretUser));
  auto* handle = std::get_if<platform::KeyringEntry>(&entry);
  if (!handle) return std::string(kAuthRequired);
  auto read = handle->read_secret();
  if (auto* secret = std::get_if<std::string>(&read)) {
    crypto::SecretBytes bytes(crypto::as_bytes(*secret));
    // Wiped before the length check, so both exits below are covered.
    wipe_string(*secret);
    // A secret of the wrong length is reported and not replaced, since a new one could not open a
    // file wrapped under the old.
    if (bytes.size() != crypto::kKeyBytes) return std::string(kKeyringSecretCorrupt);
    return crypto::SecretKey(std::span<const std::uint8_t, 32>(bytes.data(), 32));
  }
  // Only a missing entry leads to a new secret. Any other error returns here, because writing over
  // a secret that merely could not be read would make existing files unreadable.
  if (std::get<platform::KeyringError>(read) != platform::KeyringError::NoEntry) return std::string(kAuthRequired);
  crypto::SecretKey fresh;
  crypto::random_bytes(fresh.span());
  // The new secret is handed out only once it is stored; otherwise a file could be wrapped under a
  // key that is then lost.
  if (handle->write_secret(crypto::as_text(fresh))) return std::string(kAuthRequired);
  return fresh;
}

Outcome<crypto::Bytes> KeyringWrapper::wrap(crypto::ByteView plaintext) const {
  auto secret = source_();
  if (!secret) return secret.error();
  // Each call draws a new nonce, since repeating one under the same key breaks the cipher's
  // protection. The nonce goes first in the blob: 100 bytes of plaintext give 24 + 100 + 16 = 140
  // bytes.
  std::array<std::uint8_t, kWrapNonceBytes> nonce{};
  crypto::random_bytes(nonce);
  crypto::Bytes blob(nonce.begin(), nonce.end());
  const crypto::Bytes sealed = crypto::xchacha_seal(*secret, nonce, plaintext, wrap_ad());
  blob.insert(blob.end(), sealed.begin(), sealed.end());
  return blob;
}

Outcome<crypto::SecretBytes> KeyringWrapper::unwrap(crypto::ByteView blob) const {
  auto secret = source_();
  if (!secret) return secret.error();
  // The minimum is the 24-byte nonce plus the 16-byte tag, so a 40-byte blob holds empty
  // plaintext. The check must come before the split, because first and subspan require enough
  // bytes.
  if (blob.size() < kWrapOverheadBytes) return std::string(kKeyringBlobMalformed);
  auto plain = crypto::xchacha_open(*secret, blob.first<kWrapNonceBytes>(), blob.subspan(kWrapNonceBytes), wrap_ad());
  if (!plain) return std::string(kKeyringAeadFailed);
  return std::move(*plain);
}

crypto::SecretBytes kek_file_json(const KekFile& file) {
  // ordered_json keeps the order of insertion, whereas the library's default object type sorts its
  // keys.
  nlohmann::ordered_json j;
  j["schema"] = file.schema;
  j["email"] = file.email;
  j["kek"] = file.kek;
  j["kdf"] = nlohmann::ordered_json{{"m_kib", file.kdf.m_kib}, {"t", file.kdf.t}, {"p", file.kdf.p}, {"salt", file.kdf.salt}};
  j["sealed_bundle"] = file.sealed_bundle;
  std::string text = j.dump();
  crypto::SecretBytes out(crypto::as_bytes(text));
  wipe_string(text);
  // The JSON object's own copy of the KEK text.
  auto& kek = j["kek"].get_ref<std::string&>();
  // get_ref gives the string inside the object; wiping a copy would leave the original in memory.
  wipe_string(kek);
  return out;
}

Outcome<KekFile> parse_kek_file(std::string_view text) {
  try {
    return json::from_text<KekFile>(text);
  } catch (const json::Error& e) {
    return std::string(e.what());
  }
}

Outcome<Done> write_private_file(const std::filesystem::path& target, std::string_view bytes,
                                std::string_view temp_extension) {
  // The temporary file is named after the target, so a leftover says whose it was.
  const std::string prefix = "." + target.filename().string() + "." + std::string(temp_extension) + ".";
  try {
    common::write_file_atomic(target, bytes, {.secret = true, .temp_prefix = prefix});
  } catch (const common::AtomicWriteError& e) {
    return std::string(e.what());
  }
  return Done{};
}

Outcome<Done> remove_file_if_present(const std::filesystem::path& path) {
  // errno is read straight after unlink, before another call can change it.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return Done{};
  return common::last_os_error();
}

bool file_exists(const std::filesystem::path& path) {
  struct stat st {};
  // False for any stat failure, not just a missing file, and true for a folder as well.
  return ::stat(path.c_str(), &st) == 0;
}

Outcome<Done> save_kek_file(const KeyringWrapper& keyring, const std::filesystem::path& path, const KekFile& file) {
  const crypto::SecretBytes plain = kek_file_json(file);
  auto blob = keyring.wrap(plain);
  // A failed wrap returns before anything is written, so an existing file at the path stays as it
  // was.
  if (!blob) return blob.error();
  return write_private_file(path, crypto::as_text(*blob));
}

}  // namespace vellumly::sync
