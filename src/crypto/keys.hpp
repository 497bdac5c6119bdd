// From the passphrase to the account's keys, and the sealed account key bundle.
#pragma once

#include <cstdint>

#include "crypto/bytes.hpp"
#include "crypto/errors.hpp"

namespace vellumly::crypto {

struct Argon2Params {
  std::uint32_t m_kib = 0;
  std::uint32_t t = 0;
  std::uint32_t p = 0;
};

inline constexpr std::size_t kSaltBytes = 16;
// Floors every derivation checks, whoever chose the parameters.
inline constexpr std::uint32_t kKdfMinMemoryKib = 32'768;
inline constexpr std::uint32_t kKdfMinPasses = 2;
// The most lanes Argon2 itself can express; more is below the floors, not above a ceiling.
inline constexpr std::uint32_t kKdfLanesLimit = 0xFF'FFFF;
// Ceilings: only a hostile or broken service asks for more, and these would stop the machine.
inline constexpr std::uint32_t kKdfMaxMemoryKib = 1'048'576;
inline constexpr std::uint32_t kKdfMaxPasses = 32;
inline constexpr std::uint32_t kKdfMaxLanes = 64;
// The cost of every new passphrase key.
inline constexpr Argon2Params kNewKeyParams{65'536, 3, 4};

inline constexpr std::uint8_t kBundleVersion1 = 0x01;
inline constexpr std::uint8_t kBundleVersion2 = 0x02;
inline constexpr std::size_t kBundleV1Bytes = 105;
inline constexpr std::size_t kBundleV2Bytes = 137;

using SaltView = std::span<const std::uint8_t, kSaltBytes>;

Result<SecretKey, CryptoError> derive_kek(ByteView passphrase, SaltView salt, Argon2Params params);
SecretKey derive_enc_key(KeyView passphrase_key);

struct SigningKey {
  SecretKey seed;
  std::array<std::uint8_t, 32> verifying_key{};
  static SigningKey from_seed(KeyView seed);
  std::array<std::uint8_t, 64> sign(ByteView message) const;
};

struct KeyBundle {
  SecretKey aux_key;
  SigningKey signing_key;
  SecretKey data_key;
};

Result<KeyBundle, CryptoError> open_key_bundle(ByteView sealed, KeyView bundle_key);
Bytes seal_key_bundle_v2(const KeyBundle& bundle, KeyView bundle_key);

}  // namespace vellumly::crypto
