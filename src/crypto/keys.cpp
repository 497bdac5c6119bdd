/*
 * Stretches a passphrase with Argon2id, expands a key into a separate encryption key with HKDF,
 * and opens or seals the bundle that holds an account's keys. A sealed bundle is a version byte, a
 * 24-byte nonce, then the ciphertext with its tag. The version picks both the label, which is
 * authenticated as associated data, and the plaintext length. Both versions can be opened, but
 * only version 2 is written.
 */
#include "crypto/keys.hpp"

#include <argon2.h>

#include "crypto/labels.hpp"
#include "crypto/primitives.hpp"

namespace vellumly::crypto {

namespace {

constexpr std::size_t kBundleV1Plain = 64;
constexpr std::size_t kBundleV2Plain = 96;
// version, nonce and tag: the sealing of an empty plaintext
constexpr std::size_t kMinBundleBytes = 41;

}  // namespace

Result<SecretKey, CryptoError> derive_kek(ByteView passphrase, SaltView salt, Argon2Params params) {
  if (params.m_kib < kKdfMinMemoryKib) return CryptoError::KdfBelowFloor;
  if (params.t < kKdfMinPasses) return CryptoError::KdfBelowFloor;
  // Argon2 needs at least 8 KiB for each lane. With 32,768 KiB, 4,097 lanes would need 32,776 and
  // count as below the floor, while 65 lanes pass this test and fail the ceiling below as
  // Internal.
  if (params.p == 0 || params.p > kKdfLanesLimit || static_cast<std::uint64_t>(params.p) * 8 > params.m_kib) return CryptoError::KdfBelowFloor;
  // Refused before any memory is taken: the parameters may come from the service at sign-in.
  if (params.m_kib > kKdfMaxMemoryKib || params.t > kKdfMaxPasses || params.p > kKdfMaxLanes)
    return CryptoError::Internal;

  SecretKey out;
  // Argon2 takes non-const pointers but only reads the inputs.
  SecretBytes pwd(passphrase);
  std::array<std::uint8_t, kSaltBytes> salt_copy;
  std::copy(salt.begin(), salt.end(), salt_copy.begin());
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<std::uint32_t>(out.size());
  ctx.pwd = pwd.data();
  ctx.pwdlen = static_cast<std::uint32_t>(pwd.size());
  ctx.salt = salt_copy.data();
  ctx.saltlen = kSaltBytes;
  ctx.t_cost = params.t;
  ctx.m_cost = params.m_kib;
  ctx.lanes = params.p;
  ctx.threads = params.p;
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  if (argon2_ctx(&ctx, Argon2_id) != ARGON2_OK) {
    wipe(out.data(), out.size());
    return CryptoError::Internal;
  }
  return out;
}

// Runs HKDF-SHA256 with an empty salt and the label as info. The 32 bytes asked for are exactly
// one hash block, and changing the label would give an unrelated key.
SecretKey derive_enc_key(KeyView passphrase_key) {
  const SecretBytes prk = hkdf_sha256_extract({}, passphrase_key);
  const SecretBytes okm = hkdf_sha256_expand(prk, as_bytes(kEncKeyLabel), kKeyBytes);
  return SecretKey(KeyView(okm.data(), kKeyBytes));
}

// Recomputes the public half from the seed, so the two always match and a bundle needs to store
// only the seed.
SigningKey SigningKey::from_seed(KeyView seed) {
  SigningKey key;
  key.seed = SecretKey(seed);
  key.verifying_key = ed25519_public_key(seed);
  return key;
}

std::array<std::uint8_t, 64> SigningKey::sign(ByteView message) const { return ed25519_sign(seed, message); }

Result<KeyBundle, CryptoError> open_key_bundle(ByteView sealed, KeyView bundle_key) {
  if (sealed.size() < kMinBundleBytes) return CryptoError::InvalidFormat;
  std::string_view label;
  std::size_t expected = 0;
  // This byte is read before anything is authenticated, but changing it from 1 to 2 also changes
  // the label, so the tag fails and the result is Decrypt.
  if (sealed[0] == kBundleVersion1) {
    label = kBundleV1Label;
    expected = kBundleV1Plain;
  } else if (sealed[0] == kBundleVersion2) {
    label = kBundleV2Label;
    expected = kBundleV2Plain;
  } else {
    return CryptoError::InvalidFormat;
  }
  auto plain = xchacha_open(bundle_key, sealed.subspan(1).first<kNonceBytes>(), sealed.subspan(1 + kNonceBytes),
                            as_bytes(label));
  if (!plain) return CryptoError::Decrypt;
  // The fixed offsets 0, 32 and 64 read below rely on this exact length.
  if (plain->size() != expected) return CryptoError::InvalidFormat;
  KeyBundle bundle;
  bundle.aux_key = SecretKey(KeyView(plain->data(), kKeyBytes));
  bundle.signing_key = SigningKey::from_seed(KeyView(plain->data() + 32, kKeyBytes));
  // A first-generation bundle stored no data key: the key that opened it serves as one.
  bundle.data_key = sealed[0] == kBundleVersion2 ? SecretKey(KeyView(plain->data() + 64, kKeyBytes))
                                                 : SecretKey(bundle_key);
  return bundle;
}

// Writes 1 + 24 + 96 + 16 = 137 bytes, with the keys in the order open_key_bundle reads them. A
// bundle opened from version 1 gets its data key written out here, so that key survives a change
// of bundle key.
Bytes seal_key_bundle_v2(const KeyBundle& bundle, KeyView bundle_key) {
  SecretBytes plain(kBundleV2Plain);
  std::copy(bundle.aux_key.begin(), bundle.aux_key.end(), plain.data());
  std::copy(bundle.signing_key.seed.begin(), bundle.signing_key.seed.end(), plain.data() + 32);
  std::copy(bundle.data_key.begin(), bundle.data_key.end(), plain.data() + 64);
  std::array<std::uint8_t, kNonceBytes> nonce;
  random_bytes(nonce);
  Bytes ciphertext = xchacha_seal(bundle_key, nonce, plain, as_bytes(kBundleV2Label));
  Bytes out;
  out.reserve(kBundleV2Bytes);
  out.push_back(kBundleVersion2);
  out.insert(out.end(), nonce.begin(), nonce.end());
  out.insert(out.end(), ciphertext.begin(), ciphertext.end());
  return out;
}

}  // namespace vellumly::crypto
