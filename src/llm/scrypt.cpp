/*
 * Derives key bytes with scrypt out of three layers that call down into one another. scrypt checks
 * the cost parameters, stretches the password and salt into p blocks with PBKDF2, hands them one
 * at a time to ro_mix, and runs PBKDF2 again with the mixed blocks as salt. ro_mix fills a table
 * of n states and reads it back in an order that depends on the data, using block_mix and
 * salsa20_8 for the mixing. The table and scratch buffer are allocated once, reused for the p
 * blocks, and wiped with the blocks at the end.
 */
#include "llm/scrypt.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <cstring>
#include <limits>
#include <vector>

namespace vellumly::llm {

namespace {

// The count must stay within 1 to 31, since a shift by 32 is undefined for a 32-bit value.
inline std::uint32_t rotl(std::uint32_t v, int c) { return (v << c) | (v >> (32 - c)); }

// Eight rounds, two per loop pass: the first eight statements work down the columns of the 4x4
// word matrix, the last eight along its rows. The statements feed one another, so their order
// matters.
void salsa20_8(std::uint32_t b[16]) {
  std::uint32_t x[16];
  std::memcpy(x, b, sizeof x);
  for (int i = 0; i < 8; i += 2) {
    x[4] ^= rotl(x[0] + x[12], 7);   x[8] ^= rotl(x[4] + x[0], 9);
    x[12] ^= rotl(x[8] + x[4], 13);  x[0] ^= rotl(x[12] + x[8], 18);
    x[9] ^= rotl(x[5] + x[1], 7);    x[13] ^= rotl(x[9] + x[5], 9);
    x[1] ^= rotl(x[13] + x[9], 13);  x[5] ^= rotl(x[1] + x[13], 18);
    x[14] ^= rotl(x[10] + x[6], 7);  x[2] ^= rotl(x[14] + x[10], 9);
    x[6] ^= rotl(x[2] + x[14], 13);  x[10] ^= rotl(x[6] + x[2], 18);
    x[3] ^= rotl(x[15] + x[11], 7);  x[7] ^= rotl(x[3] + x[15], 9);
    x[11] ^= rotl(x[7] + x[3], 13);  x[15] ^= rotl(x[11] + x[7], 18);
    x[1] ^= rotl(x[0] + x[3], 7);    x[2] ^= rotl(x[1] + x[0], 9);
    x[3] ^= rotl(x[2] + x[1], 13);   x[0] ^= rotl(x[3] + x[2], 18);
    x[6] ^= rotl(x[5] + x[4], 7);    x[7] ^= rotl(x[6] + x[5], 9);
    x[4] ^= rotl(x[7] + x[6], 13);   x[5] ^= rotl(x[4] + x[7], 18);
    x[11] ^= rotl(x[10] + x[9], 7);  x[8] ^= rotl(x[11] + x[10], 9);
    x[9] ^= rotl(x[8] + x[11], 13);  x[10] ^= rotl(x[9] + x[8], 18);
    x[12] ^= rotl(x[15] + x[14], 7); x[13] ^= rotl(x[12] + x[15], 9);
    x[14] ^= rotl(x[13] + x[12], 13); x[15] ^= rotl(x[14] + x[13], 18);
  }
  // Adding the input back is what keeps the permutation from being run backwards.
  for (int i = 0; i < 16; ++i) b[i] += x[i];
}

// B is 2r blocks of 16 words; Y is scratch of the same size.
void block_mix(std::uint32_t* b, std::uint32_t* y, std::uint32_t r) {
  // The chain starts from the last block, so the first output already depends on both ends of the
  // input.
  std::uint32_t x[16];
  std::memcpy(x, &b[(2 * r - 1) * 16], 64);
  for (std::uint32_t i = 0; i < 2 * r; ++i) {
    for (int k = 0; k < 16; ++k) x[k] ^= b[i * 16 + k];
    salsa20_8(x);
    // Even blocks go to the first half, odd ones to the second.
    std::memcpy(&y[((i & 1) * r + i / 2) * 16], x, 64);
  }
  std::memcpy(b, y, 128 * r);
}

// v must hold n * 32 * r words and xy 64 * r, the halves of xy being state and scratch.
void ro_mix(std::uint8_t* block, std::uint64_t n, std::uint32_t r, std::uint32_t* v, std::uint32_t* xy) {
  const std::size_t words = 32 * r;
  std::uint32_t* x = xy;
  std::uint32_t* y = xy + words;
  for (std::size_t k = 0; k < words; ++k) {
    const std::uint8_t* p = block + 4 * k;
    // Bytes are joined low byte first, whatever the processor's own order, as the format demands.
    x[k] = std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
  }
  for (std::uint64_t i = 0; i < n; ++i) {
    std::memcpy(&v[i * words], x, words * 4);
    block_mix(x, y, r);
  }
  for (std::uint64_t i = 0; i < n; ++i) {
    // The mask works as a modulo only because n is a power of two: with n = 8, a word of 13 picks
    // entry 5. With n = 1 it is entry 0.
    const std::uint64_t j = x[(2 * r - 1) * 16] & (n - 1);
    for (std::size_t k = 0; k < words; ++k) x[k] ^= v[j * words + k];
    block_mix(x, y, r);
  }
  for (std::size_t k = 0; k < words; ++k) {
    std::uint8_t* p = block + 4 * k;
    p[0] = std::uint8_t(x[k]);
    p[1] = std::uint8_t(x[k] >> 8);
    p[2] = std::uint8_t(x[k] >> 16);
    p[3] = std::uint8_t(x[k] >> 24);
  }
}

// Beyond this the caller is hostile or broken: 1 GiB of work memory.
constexpr std::uint64_t kMaxMemory = std::uint64_t{1} << 30;

}  // namespace

bool scrypt(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt, std::uint64_t n,
            std::uint32_t r, std::uint32_t p, std::span<std::uint8_t> out) {
  if (n == 0 || (n & (n - 1)) != 0 || r == 0 || p == 0) return false;
  const std::uint64_t block_bytes = 128ull * r;
  // Dividing instead of multiplying keeps the check itself from overflowing. With r = 8 a block is
  // 1024 bytes, so n may reach 1048576. The limit on p also keeps b.size() within an int.
  if (n > kMaxMemory / block_bytes || p > kMaxMemory / block_bytes) return false;
  std::vector<std::uint8_t> b(block_bytes * p);
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()), static_cast<int>(password.size()), salt.data(),
                        static_cast<int>(salt.size()), 1, EVP_sha256(), static_cast<int>(b.size()), b.data()) != 1)
    return false;
  std::vector<std::uint32_t> v(n * 32 * r);
  std::vector<std::uint32_t> xy(64 * r);
  for (std::uint32_t i = 0; i < p; ++i) ro_mix(&b[i * block_bytes], n, r, v.data(), xy.data());
  const bool ok = PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()), static_cast<int>(password.size()),
                                    b.data(), static_cast<int>(b.size()), 1, EVP_sha256(),
                                    static_cast<int>(out.size()), out.data()) == 1;
  // sodium_memzero is used because a plain memset before the buffers are freed may be optimised
  // away.
  sodium_memzero(b.data(), b.size());
  sodium_memzero(v.data(), v.size() * 4);
  sodium_memzero(xy.data(), xy.size() * 4);
  return ok;
}

}  // namespace vellumly::llm
