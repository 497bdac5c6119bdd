/*
 * Wraps libsodium and BLAKE3 behind sized views and buffers that wipe themselves. The public
 * functions that need libsodium's set-up call ensure_sodium first, and the templates rely on their
 * callers having done so. HMAC is the base of HKDF: extract is a single HMAC, and expand chains
 * HMAC blocks. A tag or signature that does not verify comes back as an empty optional or false,
 * while a failed library start, a failed encryption or an oversized HKDF request ends the process.
 */
#include "crypto/primitives.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "blake3.h"

namespace vellumly::crypto {

namespace {

struct SodiumInit {
  SodiumInit() {
    // A negative result is the only failure; libsodium returns 1 when it was already started,
    // which is fine here.
    if (sodium_init() < 0) {
      std::fputs("libsodium could not start\n", stderr);
      std::abort();
    }
  }
};

// The function-local static makes the first call do the set-up, and threads arriving meanwhile
// wait for it to finish.
void ensure_sodium() { static SodiumInit once; }

// libsodium declares its pointers non-null even for empty inputs.
const std::uint8_t kNothing[1] = {0};
const std::uint8_t* ptr(ByteView bytes) { return bytes.empty() ? kNothing : bytes.data(); }
// Gives libsodium a real address when an empty output buffer has a null pointer. The byte is per
// thread, so parallel calls never share it.
std::uint8_t* out_ptr(std::uint8_t* data) {
  static thread_local std::uint8_t sink[1];
  return data ? data : sink;
}

template <std::size_t HashBytes, class State, auto Init, auto Update, auto Final>
SecretArray<HashBytes> hmac(ByteView key, ByteView message) {
  State state;
  Init(&state, ptr(key), key.size());
  Update(&state, ptr(message), message.size());
  SecretArray<HashBytes> out;
  Final(&state, out.data());
  // The state is derived from the key, so it is wiped like the key itself.
  wipe(&state, sizeof state);
  return out;
}


// Builds the output block by block: each block is the HMAC of the previous block, the info and a
// one-byte counter. For 80 bytes on SHA-256 it takes 32, 32 and then 16 bytes. A length of 0 skips
// the loop and gives an empty result.
template <std::size_t HashBytes, class State, auto Init, auto Update, auto Final>
SecretBytes hkdf_expand(ByteView prk, ByteView info, std::size_t length) {
  // The counter is a single byte starting at 1, so 255 blocks is the limit: 8,160 bytes for
  // SHA-256 and 16,320 for SHA-512.
  if (length > 255 * HashBytes) std::abort();  // callers ask for fixed small sizes
  SecretBytes out(length);
  SecretArray<HashBytes> block;
  std::size_t done = 0;
  for (std::uint8_t counter = 1; done < length; ++counter) {
    State state;
    Init(&state, prk.data(), prk.size());
    // The first block has no predecessor, so the still zeroed buffer must not be hashed in.
    if (counter > 1) Update(&state, block.data(), HashBytes);
    if (!info.empty()) Update(&state, info.data(), info.size());
    Update(&state, &counter, 1);
    Final(&state, block.data());
    wipe(&state, sizeof state);
    const std::size_t take = std::min(HashBytes, length - done);
    std::copy_n(block.data(), take, out.data() + done);
    done += take;
  }
  return out;
}

}  // namespace

void wipe(void* data, std::size_t size) {
  // An empty vector may pass a null pointer with size 0, and this test keeps it away from
  // libsodium.
  if (size > 0) sodium_memzero(data, size);
}

void random_bytes(std::span<std::uint8_t> out) {
  ensure_sodium();
  randombytes_buf(out.data(), out.size());
}

// The caller must never use a nonce twice under the same key: that would expose how the two
// plaintexts differ and break the authentication. The associated data is authenticated but not
// stored, so opening needs the same bytes again.
Bytes xchacha_seal(KeyView key, std::span<const std::uint8_t, kNonceBytes> nonce, ByteView plaintext,
                   ByteView associated) {
  ensure_sodium();
  Bytes out(plaintext.size() + kTagBytes);
  unsigned long long written = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &written, ptr(plaintext), plaintext.size(),
                                                 ptr(associated), associated.size(), nullptr, nonce.data(),
                                                 key.data()) != 0) {
    std::fputs("encryption is infallible for valid key\n", stderr);
    std::abort();
  }
  return out;
}

std::optional<SecretBytes> xchacha_open(KeyView key, std::span<const std::uint8_t, kNonceBytes> nonce,
                                        ByteView ciphertext, ByteView associated) {
  ensure_sodium();
  // Without this test the subtraction below would wrap round to a huge size. Exactly 16 bytes is
  // valid input: it is the sealing of an empty plaintext and opens to an empty buffer, not to
  // nullopt.
  if (ciphertext.size() < kTagBytes) return std::nullopt;
  SecretBytes out(ciphertext.size() - kTagBytes);
  unsigned long long written = 0;
  // libsodium verifies the tag before it decrypts anything.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(out_ptr(out.data()), &written, nullptr, ciphertext.data(),
                                                 ciphertext.size(), ptr(associated), associated.size(),
                                                 nonce.data(), key.data()) != 0) {
    return std::nullopt;
  }
  return out;
}

SecretArray<32> hmac_sha256(ByteView key, ByteView message) {
  ensure_sodium();
  return hmac<32, crypto_auth_hmacsha256_state, crypto_auth_hmacsha256_init, crypto_auth_hmacsha256_update,
              crypto_auth_hmacsha256_final>(key, message);
}

SecretArray<64> hmac_sha512(ByteView key, ByteView message) {
  ensure_sodium();
  return hmac<64, crypto_auth_hmacsha512_state, crypto_auth_hmacsha512_init, crypto_auth_hmacsha512_update,
              crypto_auth_hmacsha512_final>(key, message);
}

// An empty HMAC key pads to the same block as a hash-length string of zeros, so an empty salt
// needs no special case.
SecretBytes hkdf_sha256_extract(ByteView salt, ByteView ikm) { return SecretBytes(ByteView(hmac_sha256(salt, ikm))); }
// The view points into a temporary that lives until the end of the full expression, long enough
// for SecretBytes to copy it.
SecretBytes hkdf_sha512_extract(ByteView salt, ByteView ikm) { return SecretBytes(ByteView(hmac_sha512(salt, ikm))); }

SecretBytes hkdf_sha256_expand(ByteView prk, ByteView info, std::size_t length) {
  ensure_sodium();
  return hkdf_expand<32, crypto_auth_hmacsha256_state, crypto_auth_hmacsha256_init, crypto_auth_hmacsha256_update,
                     crypto_auth_hmacsha256_final>(prk, info, length);
}

SecretBytes hkdf_sha512_expand(ByteView prk, ByteView info, std::size_t length) {
  ensure_sodium();
  return hkdf_expand<64, crypto_auth_hmacsha512_state, crypto_auth_hmacsha512_init, crypto_auth_hmacsha512_update,
                     crypto_auth_hmacsha512_final>(prk, info, length);
}

std::array<std::uint8_t, 64> sha512(ByteView message) {
  ensure_sodium();
  std::array<std::uint8_t, 64> out;
  crypto_hash_sha512(out.data(), ptr(message), message.size());
  return out;
}

// BLAKE3 comes from its own library, so no libsodium set-up is needed here.
std::array<std::uint8_t, 32> blake3_256(ByteView message) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, ptr(message), message.size());
  std::array<std::uint8_t, 32> out;
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  return out;
}

std::array<std::uint8_t, 32> blake3_keyed_256(KeyView key, ByteView message) {
  blake3_hasher hasher;
  blake3_hasher_init_keyed(&hasher, key.data());
  blake3_hasher_update(&hasher, ptr(message), message.size());
  std::array<std::uint8_t, 32> out;
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  // The hasher keeps the key in its state.
  wipe(&hasher, sizeof hasher);
  return out;
}

// Collects the differing bits of all positions instead of stopping at the first: 0x0F against 0x0D
// leaves 0x02 in diff, and later equal bytes cannot clear it. Different lengths return at once, so
// a length must not be a secret.
bool equal_constant_time(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<std::uint8_t>(a[i] ^ b[i]);
  // Read through a volatile so the loop cannot be turned into an early exit.
  volatile std::uint8_t result = diff;
  return result == 0;
}

std::array<std::uint8_t, 32> ed25519_public_key(KeyView seed) {
  ensure_sodium();
  std::array<std::uint8_t, 32> pk;
  // libsodium also writes the 64-byte secret key, which contains the seed; this buffer wipes it on
  // return.
  SecretArray<64> expanded;
  crypto_sign_seed_keypair(pk.data(), expanded.data(), seed.data());
  return pk;
}

// Rebuilds the key pair from the seed on every call, so callers store only 32 bytes. Ed25519 is
// deterministic: the same seed and message give the same signature.
std::array<std::uint8_t, 64> ed25519_sign(KeyView seed, ByteView message) {
  ensure_sodium();
  std::array<std::uint8_t, 32> pk;
  SecretArray<64> secret;
  crypto_sign_seed_keypair(pk.data(), secret.data(), seed.data());
  std::array<std::uint8_t, 64> sig;
  crypto_sign_detached(sig.data(), nullptr, ptr(message), message.size(), secret.data());
  return sig;
}

bool ed25519_verify(std::span<const std::uint8_t, 32> public_key, ByteView message,
                    std::span<const std::uint8_t, 64> signature) {
  ensure_sodium();
  return crypto_sign_verify_detached(signature.data(), ptr(message), message.size(), public_key.data()) == 0;
}

// Writes the high half of a byte first, so 0xA7 becomes "a7".
std::string to_hex(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

}  // namespace vellumly::crypto
