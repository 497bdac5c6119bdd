/*
 * Seals paths, content keys and file contents with XChaCha20-Poly1305 in two layouts. The plain
 * one is version byte, nonce, ciphertext with tag; paths and wrapped content keys go through it by
 * way of seal_v1 and open_v1. The blob layout puts a 32-byte key commitment between nonce and
 * ciphertext. The data key protects paths and content keys, and a content key protects one blob's
 * content. Opening checks length and version before any cryptography.
 */
#include "crypto/sealed.hpp"

#include "common/utf8.hpp"
#include "crypto/labels.hpp"
#include "crypto/primitives.hpp"

namespace vellumly::crypto {

namespace {

using Nonce = std::array<std::uint8_t, kNonceBytes>;

// With 24 random bytes a repeat under one key is negligible, so no counter has to be kept.
Nonce fresh_nonce() {
  Nonce nonce;
  random_bytes(nonce);
  return nonce;
}

// The caller must have checked the length first, since slicing past the end of a span is
// undefined.
std::span<const std::uint8_t, kNonceBytes> nonce_at(ByteView bytes, std::size_t offset) {
  return bytes.subspan(offset).first<kNonceBytes>();
}

// Both ids have a fixed size, so joining them without a separator is unambiguous.
std::array<std::uint8_t, 2 * kIdBytes> ids_associated(IdView account_id, IdView file_id) {
  std::array<std::uint8_t, 2 * kIdBytes> ad;
  std::copy(account_id.begin(), account_id.end(), ad.begin());
  std::copy(file_id.begin(), file_id.end(), ad.begin() + kIdBytes);
  return ad;
}

}  // namespace

Bytes seal_v1(KeyView key, ByteView plaintext, ByteView associated) {
  const Nonce nonce = fresh_nonce();
  Bytes ciphertext = xchacha_seal(key, nonce, plaintext, associated);
  Bytes out;
  out.reserve(1 + kNonceBytes + ciphertext.size());
  out.push_back(kSealedVersion1);
  out.insert(out.end(), nonce.begin(), nonce.end());
  out.insert(out.end(), ciphertext.begin(), ciphertext.end());
  return out;
}

Result<SecretBytes, CryptoError> open_v1(KeyView key, ByteView sealed, ByteView associated) {
  if (sealed.size() < kSealedOverhead || sealed[0] != kSealedVersion1) return CryptoError::InvalidFormat;
  auto plaintext = xchacha_open(key, nonce_at(sealed, 1), sealed.subspan(1 + kNonceBytes), associated);
  if (!plaintext) return CryptoError::Decrypt;
  // SecretBytes cannot be copied, so the plaintext has to be moved out of the optional.
  return std::move(*plaintext);
}

// Rounds n plus the two length bytes up to a multiple of 64, so the sealed size shows only a range
// of path lengths. A path of 62 bytes gives 127 & 0x1FFC0 = 64, and one of 63 gives 128.
std::size_t padded_path_size(std::size_t n) { return (n + 65) & 0x1FFC0; }

Result<Bytes, CryptoError> seal_path(KeyView data_key, std::string_view path) {
  const std::size_t n = path.size();
  if (n > kMaxPathBytes) return CryptoError::InvalidFormat;
  // The buffer starts as zeros, so whatever follows the path is zero padding.
  SecretBytes padded(padded_path_size(n));
  // The length is stored low byte first: 300 becomes 0x2C, 0x01. Two bytes hold at most 65,535, so
  // the path limit must not exceed that.
  padded[0] = static_cast<std::uint8_t>(n & 0xFF);
  padded[1] = static_cast<std::uint8_t>(n >> 8);
  std::copy(path.begin(), path.end(), padded.data() + 2);
  return seal_v1(data_key, padded, as_bytes(kPathLabel));
}

Result<std::string, CryptoError> decrypt_path(ByteView path_ct, KeyView data_key) {
  auto opened = open_v1(data_key, path_ct, as_bytes(kPathLabel));
  if (!opened) return opened.error();
  const SecretBytes& plain = *opened;
  if (plain.size() < 2) return CryptoError::InvalidFormat;
  const std::size_t n = plain[0] | (static_cast<std::size_t>(plain[1]) << 8);
  // The stored length must fit the opened buffer before it is used to cut out the path.
  if (plain.size() < n + 2) return CryptoError::InvalidFormat;
  const std::string_view path = plain.text().substr(2, n);
  if (!common::is_valid_utf8(path)) return CryptoError::InvalidFormat;
  return std::string(path);
}

// The ids are bound in as associated data, so a wrapped key moved to another file or account fails
// to open with Decrypt.
Bytes wrap_content_key(KeyView data_key, IdView account_id, IdView file_id, KeyView content_key) {
  const auto ad = ids_associated(account_id, file_id);
  return seal_v1(data_key, content_key, ad);
}

Result<SecretKey, CryptoError> unwrap_content_key(ByteView wrapped_ck, KeyView data_key, IdView account_id,
                                                  IdView file_id) {
  const auto ad = ids_associated(account_id, file_id);
  auto opened = open_v1(data_key, wrapped_ck, ad);
  if (!opened) return opened.error();
  if (opened->size() != kKeyBytes) return CryptoError::InvalidFormat;
  return SecretKey(KeyView(opened->data(), kKeyBytes));
}

// Depends on the content key alone, so blobs sealed under the same key carry the same commitment.
std::array<std::uint8_t, kCommitmentBytes> key_commitment(KeyView content_key) {
  return blake3_keyed_256(content_key, as_bytes(kCommitmentLabel));
}

// The cipher's tag does not by itself tie a ciphertext to a single key, so the commitment is
// stored beside it for open_committed_blob to check.
Bytes seal_committed_blob(KeyView content_key, ByteView content, ByteView associated) {
  const Nonce nonce = fresh_nonce();
  Bytes ciphertext = xchacha_seal(content_key, nonce, content, associated);
  const auto commitment = key_commitment(content_key);
  Bytes out;
  // The overhead already counts the tag, and so does the ciphertext, so it is subtracted once.
  out.reserve(kBlobOverhead - kTagBytes + ciphertext.size());
  out.push_back(kSealedVersion1);
  out.insert(out.end(), nonce.begin(), nonce.end());
  out.insert(out.end(), commitment.begin(), commitment.end());
  out.insert(out.end(), ciphertext.begin(), ciphertext.end());
  return out;
}

Result<SecretBytes, CryptoError> open_committed_blob(ByteView blob, KeyView content_key, ByteView associated) {
  if (blob.size() < kBlobOverhead || blob[0] != kSealedVersion1) return CryptoError::InvalidFormat;
  const auto expected = key_commitment(content_key);
  // A wrong key must be told apart from a damaged blob without leaking where the bytes differ.
  if (!equal_constant_time(expected, blob.subspan(1 + kNonceBytes, kCommitmentBytes)))
    return CryptoError::CommitmentMismatch;
  auto content = xchacha_open(content_key, nonce_at(blob, 1), blob.subspan(1 + kNonceBytes + kCommitmentBytes),
                              associated);
  // The commitment matched, so the key is the right one; a failure here means altered bytes or
  // different associated data.
  if (!content) return CryptoError::Decrypt;
  return std::move(*content);
}

}  // namespace vellumly::crypto
