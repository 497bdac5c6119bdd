// The byte formats that keep a vault's small secrets on the server: sealed values, sealed paths,
// wrapped content keys and key-committed blobs. Pure functions: no state, no files, no network.
#pragma once

#include <string>
#include <string_view>

#include "crypto/bytes.hpp"
#include "crypto/errors.hpp"

namespace vellumly::crypto {

inline constexpr std::uint8_t kSealedVersion1 = 0x01;
// version, nonce, tag
inline constexpr std::size_t kSealedOverhead = 41;
inline constexpr std::size_t kCommitmentBytes = 32;
// version, nonce, commitment, tag
inline constexpr std::size_t kBlobOverhead = 73;
inline constexpr std::size_t kWrappedKeyBytes = 73;
inline constexpr std::size_t kMaxPathBytes = 65'535;
inline constexpr std::size_t kIdBytes = 16;

using IdView = std::span<const std::uint8_t, kIdBytes>;

Bytes seal_v1(KeyView key, ByteView plaintext, ByteView associated);
Result<SecretBytes, CryptoError> open_v1(KeyView key, ByteView sealed, ByteView associated);

// The path is padded to the next multiple of 64 bytes, so its length leaks only that coarsely.
Result<Bytes, CryptoError> seal_path(KeyView data_key, std::string_view path);
Result<std::string, CryptoError> decrypt_path(ByteView path_ct, KeyView data_key);
// Size of the padded plaintext of a path of n bytes.
std::size_t padded_path_size(std::size_t n);

Bytes wrap_content_key(KeyView data_key, IdView account_id, IdView file_id, KeyView content_key);
Result<SecretKey, CryptoError> unwrap_content_key(ByteView wrapped_ck, KeyView data_key, IdView account_id,
                                                  IdView file_id);

std::array<std::uint8_t, kCommitmentBytes> key_commitment(KeyView content_key);
Bytes seal_committed_blob(KeyView content_key, ByteView content, ByteView associated);
Result<SecretBytes, CryptoError> open_committed_blob(ByteView blob, KeyView content_key, ByteView associated);

}  // namespace vellumly::crypto
