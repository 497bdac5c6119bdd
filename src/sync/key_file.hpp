// The key-encryption key on disk: `sync-kek.bin` holds the account's KEK, e-mail, pinned
// key-derivation parameters and sealed key bundle as compact JSON, wrapped with XChaCha20-Poly1305
// under a 32-byte secret that lives only in the desktop's credential store. Every copy of the
// secret, the KEK and the JSON plaintext is wiped when it is released.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/bytes.hpp"

namespace vellumly::sync {

inline constexpr std::string_view kWrapAssociatedData = "yqmnkkhx/riepeub-clvo/x0";
inline constexpr std::size_t kWrapNonceBytes = 24;
inline constexpr std::size_t kWrapOverheadBytes = 40;

inline constexpr std::string_view kAuthRequired = "auth_required";
inline constexpr std::string_view kKeyringSecretCorrupt = "keyring_secret_corrupt";
inline constexpr std::string_view kKeyringBlobMalformed = "keyring_blob_malformed";
inline constexpr std::string_view kKeyringAeadFailed = "keyring_aead_failed";

template <class T>
using Outcome = crypto::Result<T, std::string>;
using crypto::Done;

// The wrap secret, or one of the codes above.
using SecretSource = std::function<Outcome<crypto::SecretKey>()>;

// The credential-store entry "sync-kek-wrap-secret", created with fresh random bytes the first
// time it is found empty. A locked or absent store is "auth_required", never an empty entry.
Outcome<crypto::SecretKey> ensure_keyring_wrap_secret();

class KeyringWrapper {
 public:
  explicit KeyringWrapper(SecretSource source) : source_(std::move(source)) {}
  // The secret is fetched for every call and wiped after it.
  Outcome<crypto::Bytes> wrap(crypto::ByteView plaintext) const;
  Outcome<crypto::SecretBytes> unwrap(crypto::ByteView blob) const;

 private:
  SecretSource source_;
};

struct KdfPinnedRecord {
  std::uint32_t m_kib = 0;
  std::uint32_t t = 0;
  std::uint32_t p = 0;
  std::string salt;
};

struct KekFile {
  std::uint32_t schema = 0;
  std::string email;
  std::string kek;  // standard base64 of the 32 bytes
  KdfPinnedRecord kdf;
  std::string sealed_bundle;  // standard base64
  ~KekFile();
};

// Compact JSON, keys in record order. The caller wipes the result.
crypto::SecretBytes kek_file_json(const KekFile& file);
// The reading rules of the file (object or array form); the reader's message on a fault.
Outcome<KekFile> parse_kek_file(std::string_view text);

// Writes `bytes` through the program's atomic writer, private (0600): a temporary file beside the
// target named after it and `temp_extension`, flushed, renamed over the target, the folder
// flushed. The operating system's text on failure; the target is unchanged then.
Outcome<Done> write_private_file(const std::filesystem::path& target, std::string_view bytes,
                                std::string_view temp_extension = "bin.tmp");
// A missing file counts as removed.
Outcome<Done> remove_file_if_present(const std::filesystem::path& path);
// Whether the file's metadata can be read.
bool file_exists(const std::filesystem::path& path);

// Wraps the JSON of `file` and writes it to `path`.
Outcome<Done> save_kek_file(const KeyringWrapper& keyring, const std::filesystem::path& path, const KekFile& file);

}  // namespace vellumly::sync
