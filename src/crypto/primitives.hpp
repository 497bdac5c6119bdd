// The building blocks under the vault formats, shared with the account client's key exchange:
// randomness, the AEAD, HKDF on SHA-256 and SHA-512, BLAKE3 and Ed25519.
#pragma once

#include <cstdint>

#include "crypto/bytes.hpp"

namespace vellumly::crypto {

inline constexpr std::size_t kNonceBytes = 24;
inline constexpr std::size_t kTagBytes = 16;

// Fills with bytes from the system's cryptographic generator; its failure ends the process.
void random_bytes(std::span<std::uint8_t> out);

// XChaCha20-Poly1305 with an explicit nonce: ciphertext followed by the tag.
Bytes xchacha_seal(KeyView key, std::span<const std::uint8_t, kNonceBytes> nonce, ByteView plaintext,
                   ByteView associated);
// The plaintext, or nothing when the tag does not authenticate. The tag is checked before any
// byte is decrypted.
std::optional<SecretBytes> xchacha_open(KeyView key, std::span<const std::uint8_t, kNonceBytes> nonce,
                                        ByteView ciphertext, ByteView associated);

// RFC 5869. An empty salt stands for a hash-length string of zeros.
SecretBytes hkdf_sha256_extract(ByteView salt, ByteView ikm);
SecretBytes hkdf_sha256_expand(ByteView prk, ByteView info, std::size_t length);
SecretBytes hkdf_sha512_extract(ByteView salt, ByteView ikm);
SecretBytes hkdf_sha512_expand(ByteView prk, ByteView info, std::size_t length);
SecretArray<32> hmac_sha256(ByteView key, ByteView message);
SecretArray<64> hmac_sha512(ByteView key, ByteView message);
std::array<std::uint8_t, 64> sha512(ByteView message);

std::array<std::uint8_t, 32> blake3_256(ByteView message);
std::array<std::uint8_t, 32> blake3_keyed_256(KeyView key, ByteView message);

// Compares in time that depends only on the length.
bool equal_constant_time(ByteView a, ByteView b);

// Ed25519 (RFC 8032) from a 32-byte seed.
std::array<std::uint8_t, 32> ed25519_public_key(KeyView seed);
std::array<std::uint8_t, 64> ed25519_sign(KeyView seed, ByteView message);
// Strict: a signature whose R or a public key of small order is refused.
bool ed25519_verify(std::span<const std::uint8_t, 32> public_key, ByteView message,
                    std::span<const std::uint8_t, 64> signature);

std::string to_hex(ByteView bytes);

}  // namespace vellumly::crypto
