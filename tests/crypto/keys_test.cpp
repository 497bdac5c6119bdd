// The passphrase's key derivation with its floors and ceilings, and the account key bundle.
#include <gtest/gtest.h>

#include "support.hpp"
#include "crypto/keys.hpp"
#include "crypto/labels.hpp"
#include "crypto/primitives.hpp"
#include "crypto/session_store.hpp"

namespace vellumly::crypto {
namespace {

using testing::bytes_of;
using testing::key_of;

// Shared by the derivation tests, which copy it when they need a different salt.
const std::array<std::uint8_t, 16> kSalt = testing::array_from_hex<16>("73616c742d73616c742d73616c742d31");

// Parameters are memory in KiB, passes and lanes. Too little of any, or less than 8 KiB per lane,
// is KdfBelowFloor; too much is Internal. 4,096 lanes need exactly 32,768 KiB, so they meet the
// floor and fall to the ceiling, while 64 lanes pass. The row of 4,294,967,295 KiB asks for almost
// 4 TiB and must come back as an error.
TEST(DeriveKek, FloorsThenCeilingsDecideBeforeAnyMemoryIsTaken) {
  struct Case {
    Argon2Params params;
    std::optional<CryptoError> error;
  };
  const Case cases[] = {
      {{32'768, 2, 1}, std::nullopt},
      {{32'767, 2, 1}, CryptoError::KdfBelowFloor},
      {{32'768, 1, 1}, CryptoError::KdfBelowFloor},
      {{32'768, 2, 0}, CryptoError::KdfBelowFloor},
      {{32'768, 2, 4'097}, CryptoError::KdfBelowFloor},  // 8 x 4,097 > 32,768
      {{32'768, 2, 16'777'216}, CryptoError::KdfBelowFloor},
      // A floor is reported even when a ceiling is crossed as well.
      {{32'767, 33, 1}, CryptoError::KdfBelowFloor},
      {{1'048'577, 2, 1}, CryptoError::Internal},
      {{4'294'967'295u, 2, 1}, CryptoError::Internal},
      {{32'768, 33, 1}, CryptoError::Internal},
      {{32'768, 2, 65}, CryptoError::Internal},
      {{32'768, 2, 4'096}, CryptoError::Internal},
      {{32'768, 2, 64}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = derive_kek(bytes_of("correct horse"), kSalt, c.params);
    const std::string label = std::to_string(c.params.m_kib) + "/" + std::to_string(c.params.t) + "/" +
                              std::to_string(c.params.p);
    if (c.error) {
      // Stops the test here, since a result that succeeded has no error to read.
      ASSERT_FALSE(r.ok()) << label;
      EXPECT_EQ(r.error(), *c.error) << label;
    } else {
      EXPECT_TRUE(r.ok()) << label;
    }
  }
}

TEST(DeriveKek, IsDeterministicAndTheSaltMatters) {
  const Argon2Params params{32'768, 2, 1};
  auto a = derive_kek(bytes_of("pass"), kSalt, params);
  auto b = derive_kek(bytes_of("pass"), kSalt, params);
  auto other_salt = kSalt;
  // One flipped bit in the copy has to be enough to change the key.
  other_salt[0] ^= 1;
  auto c = derive_kek(bytes_of("pass"), other_salt, params);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, *b);
  EXPECT_FALSE(*a == *c);
}

// Ties the parameters for new keys to the limits above: a floor raised past them, or a ceiling
// lowered, fails here.
TEST(DeriveKek, NewKeyParametersDerive) {
  EXPECT_TRUE(derive_kek(bytes_of("pass"), kSalt, kNewKeyParams).ok());
}

// The same input feeds both derivations, so the results must differ, or one key would serve two
// purposes.
TEST(KeyDerivation, BundleKeyAndSessionStoreKeyDifferForTheSameInput) {
  const auto input = key_of(9);
  const SecretKey enc = derive_enc_key(input);
  EXPECT_EQ(derive_enc_key(input), enc);
  EXPECT_FALSE(session_store_key(input) == enc);
  // The encryption key is one HMAC block: HKDF with an empty salt and the label as info.
  const SecretBytes prk = hkdf_sha256_extract(Bytes(32, 0), input);
  Bytes info(kEncKeyLabel.begin(), kEncKeyLabel.end());
  // HKDF ends its first block's input with the counter byte 1. The key is 32 bytes, exactly one
  // SHA-256 output, so no second block follows.
  info.push_back(0x01);
  const auto block = hmac_sha256(prk, info);
  EXPECT_EQ(enc, block);
}

// Random on each call, so a test has to keep the bundle it sealed in order to compare. The signing
// key is built from its seed, which keeps the verifying key in step with it.
KeyBundle fresh_bundle() {
  KeyBundle bundle;
  random_bytes(bundle.aux_key.span());
  SecretKey seed;
  random_bytes(seed.span());
  bundle.signing_key = SigningKey::from_seed(seed);
  random_bytes(bundle.data_key.span());
  return bundle;
}

TEST(KeyBundle, VersionTwoSealsTo137BytesAndOpensToTheSameKeys) {
  const KeyBundle bundle = fresh_bundle();
  const auto bundle_key = key_of(0x44);
  const Bytes sealed = seal_key_bundle_v2(bundle, bundle_key);
  // 1 version byte, 24 of nonce, three 32-byte secrets and a 16-byte tag make 137.
  ASSERT_EQ(sealed.size(), 137u);
  EXPECT_EQ(sealed[0], 0x02);
  auto opened = open_key_bundle(sealed, bundle_key);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->aux_key, bundle.aux_key);
  EXPECT_EQ(opened->signing_key.seed, bundle.signing_key.seed);
  // The sealed bytes have no room for the verifying key, so opening has to rebuild it from the
  // seed.
  EXPECT_EQ(opened->signing_key.verifying_key, bundle.signing_key.verifying_key);
  EXPECT_EQ(opened->data_key, bundle.data_key);
  const auto sig = opened->signing_key.sign(bytes_of("entry"));
  EXPECT_TRUE(ed25519_verify(bundle.signing_key.verifying_key, bytes_of("entry"), sig));
  ASSERT_FALSE(open_key_bundle(sealed, key_of(0x45)).ok());
  // A wrong key is reported as Decrypt, apart from the InvalidFormat of a malformed bundle.
  EXPECT_EQ(open_key_bundle(sealed, key_of(0x45)).error(), CryptoError::Decrypt);
}

// Lays out version, nonce and ciphertext by hand, with version, label and plaintext chosen freely.
// This yields version 1 bundles, and bundles that decrypt properly but hold a plaintext of the
// wrong length.
Bytes seal_bundle_raw(std::uint8_t version, std::string_view label, const Bytes& plain, KeyView key) {
  std::array<std::uint8_t, kNonceBytes> nonce;
  random_bytes(nonce);
  Bytes out{version};
  out.insert(out.end(), nonce.begin(), nonce.end());
  const Bytes ct = xchacha_seal(key, nonce, plain, as_bytes(label));
  out.insert(out.end(), ct.begin(), ct.end());
  return out;
}

TEST(KeyBundle, AVersionOneBundleUsesItsBundleKeyAsDataKeyAndSurvivesAReseal) {
  const auto old_key = key_of(0x61);
  Bytes plain(64);
  // The highest value is 63 x 3 = 189, so nothing wraps and all 64 bytes differ; a key taken from
  // the wrong offset would show.
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 3);
  const Bytes v1 = seal_bundle_raw(0x01, kBundleV1Label, plain, old_key);
  // 1 + 24 + 64 + 16: a version 1 plaintext holds two 32-byte keys and no data key.
  ASSERT_EQ(v1.size(), 105u);
  auto opened = open_key_bundle(v1, old_key);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(std::equal(opened->data_key.begin(), opened->data_key.end(), old_key.begin()));
  EXPECT_TRUE(std::equal(opened->aux_key.begin(), opened->aux_key.end(), plain.begin()));

  // Sealing again under another key must carry the old data key along. If it were replaced by the
  // new bundle key, whatever the old one had encrypted could no longer be opened.
  const auto new_key = key_of(0x62);
  auto reopened = open_key_bundle(seal_key_bundle_v2(*opened, new_key), new_key);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->data_key, opened->data_key);
  EXPECT_EQ(reopened->aux_key, opened->aux_key);
}

TEST(KeyBundle, MalformedBundlesAreInvalidFormat) {
  const auto key = key_of(0x71);
  const Bytes v2 = seal_key_bundle_v2(fresh_bundle(), key);
  Bytes version3 = v2;
  version3[0] = 0x03;
  // 40 bytes is one short of version, nonce and tag together, 1 + 24 + 16 = 41. The last two rows
  // are sealed with the right key and label, so it is their length that has to be refused, and not
  // as Decrypt.
  const std::pair<Bytes, const char*> cases[] = {
      {Bytes(v2.begin(), v2.begin() + 40), "40 bytes"},
      {version3, "version 3"},
      {seal_bundle_raw(0x02, kBundleV2Label, Bytes(64, 1), key), "version 2 with a 64-byte plaintext"},
      {seal_bundle_raw(0x01, kBundleV1Label, Bytes(96, 1), key), "version 1 with a 96-byte plaintext"},
  };
  for (const auto& [sealed, why] : cases) {
    auto r = open_key_bundle(sealed, key);
    ASSERT_FALSE(r.ok()) << why;
    EXPECT_EQ(r.error(), CryptoError::InvalidFormat) << why;
  }
}

}  // namespace
}  // namespace vellumly::crypto
