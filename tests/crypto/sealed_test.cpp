// Sealed values, paths, wrapped content keys and committed blobs: sizes, purposes and failures.
#include <gtest/gtest.h>

#include "support.hpp"
#include "crypto/keys.hpp"
#include "crypto/labels.hpp"
#include "crypto/sealed.hpp"

namespace vellumly::crypto {
namespace {

using testing::bytes_of;
using testing::key_of;

const auto kKey = key_of(0x11);
const auto kOtherKey = key_of(0x22);
const std::array<std::uint8_t, 16> kAccount = testing::array_from_hex<16>("0123456789abcdef0123456789abcdef");
const std::array<std::uint8_t, 16> kFile = testing::array_from_hex<16>("fedcba9876543210fedcba9876543210");

template <class T>
CryptoError error_of(const Result<T, CryptoError>& r) {
  // EXPECT_FALSE records an unexpected success and carries on, so the next line must not ask a
  // successful result for its error. Internal stands in then, a value the callers here never
  // expect.
  EXPECT_FALSE(r.ok());
  return r.ok() ? CryptoError::Internal : r.error();
}

TEST(SealedValue, EmptyPlaintextSealsTo41BytesAndEveryShorterInputIsInvalid) {
  const Bytes sealed = seal_v1(kKey, {}, bytes_of("ad"));
  // The overhead is 1 version byte, a 24-byte nonce and a 16-byte tag: 41. Nothing shorter can
  // hold an empty value, so 40 bytes is refused for its form before any key matters.
  ASSERT_EQ(sealed.size(), 41u);
  EXPECT_EQ(sealed[0], 0x01);
  auto opened = open_v1(kKey, sealed, bytes_of("ad"));
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());
  for (std::size_t n : {0u, 1u, 40u}) {
    EXPECT_EQ(error_of(open_v1(kKey, Bytes(sealed.begin(), sealed.begin() + n), bytes_of("ad"))),
              CryptoError::InvalidFormat)
        << n;
  }
}

TEST(SealedValue, EachSealDrawsAFreshNonceAndBothOpen) {
  const Bytes a = seal_v1(kKey, bytes_of("same"), {});
  const Bytes b = seal_v1(kKey, bytes_of("same"), {});
  // Key, text and associated data are the same in both calls, so only the nonce can make the
  // outputs differ. A repeated nonce would give equal bytes here.
  EXPECT_NE(a, b);
  EXPECT_EQ(open_v1(kKey, a, {})->text(), "same");
  EXPECT_EQ(open_v1(kKey, b, {})->text(), "same");
}

TEST(SealedValue, AVersionTwoBundleIsNotAVersionOneValue) {
  KeyBundle bundle;
  const Bytes sealed = seal_key_bundle_v2(bundle, kKey);
  // The bundle's own label is passed as the associated data. InvalidFormat rather than Decrypt
  // shows that the value is refused for its form, not for failing authentication.
  EXPECT_EQ(error_of(open_v1(kKey, sealed, as_bytes(kBundleV2Label))), CryptoError::InvalidFormat);
}

TEST(SealedValue, WrongKeyAssociatedDataOrAnyAlteredByteIsDecrypt) {
  const Bytes sealed = seal_v1(kKey, bytes_of("secret"), bytes_of("purpose-a"));
  EXPECT_EQ(error_of(open_v1(kOtherKey, sealed, bytes_of("purpose-a"))), CryptoError::Decrypt);
  EXPECT_EQ(error_of(open_v1(kKey, sealed, bytes_of("purpose-b"))), CryptoError::Decrypt);
  // Byte 0 is left out because a changed version is a format error, not a failed decryption. The
  // value is 47 bytes, so the steps touch 1, 8, 15 and 22 in the nonce, 29 in the ciphertext, and
  // 36 and 43 in the tag.
  for (std::size_t i = 1; i < sealed.size(); i += 7) {
    Bytes altered = sealed;
    altered[i] ^= 0x40;
    EXPECT_EQ(error_of(open_v1(kKey, altered, bytes_of("purpose-a"))), CryptoError::Decrypt) << i;
  }
}

TEST(SealedPath, PaddedSizesFollowTheSixtyFourByteSteps) {
  struct Case {
    std::size_t path_bytes, plaintext, sealed;
  };
  // The plaintext is a 2-byte length and the path, rounded up to a multiple of 64. A path of 62
  // bytes fills 64 exactly, 63 needs 65 and so takes 128, and 65535 needs 65537 and so takes
  // 65600. Sealing adds 41 to each.
  const Case cases[] = {{0, 64, 105},   {1, 64, 105},     {62, 64, 105},       {63, 128, 169},
                        {64, 128, 169}, {127, 192, 233}, {65'535, 65'600, 65'641}};
  for (const auto& c : cases) {
    const std::string path(c.path_bytes, 'a');
    EXPECT_EQ(padded_path_size(c.path_bytes), c.plaintext) << c.path_bytes;
    auto sealed = seal_path(kKey, path);
    ASSERT_TRUE(sealed) << c.path_bytes;
    EXPECT_EQ(sealed->size(), c.sealed) << c.path_bytes;
    auto back = decrypt_path(*sealed, kKey);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, path);
  }
  // The length field has two bytes, so 65535 is the longest path it can express and 65536 must be
  // refused rather than wrapped to 0.
  EXPECT_EQ(error_of(seal_path(kKey, std::string(65'536, 'a'))), CryptoError::InvalidFormat);
}

TEST(SealedPath, KeepsUnicodeAndIgnoresPaddingButRefusesBadPlaintexts) {
  auto sealed = seal_path(kKey, "Notizen/Über uns — 日本.md");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(*decrypt_path(*sealed, kKey), "Notizen/Über uns — 日本.md");

  // Seals any bytes under the real path label, so that authentication succeeds and the checks on
  // the opened plaintext are what decides.
  auto seal_plain = [](const Bytes& plain) { return seal_v1(kKey, plain, as_bytes(kPathLabel)); };
  // Padding that is not zeros is not examined.
  Bytes noisy = {3, 0, 'a', 'b', 'c', 0xff, 0xee};
  // The first two bytes are the length, low byte first: 3, 0 means three bytes of path, and the
  // two after them are padding.
  EXPECT_EQ(*decrypt_path(seal_plain(noisy), kKey), "abc");
  // Each entry breaks one rule: no length at all, half a length, a length of 4 with three bytes
  // behind it, and a lead byte 0xc3 followed by 0x28, which is not a continuation byte.
  const std::pair<Bytes, const char*> bad[] = {
      {{}, "empty"},
      {{5}, "one byte"},
      {{4, 0, 'a', 'b', 'c'}, "declared length beyond the plaintext"},
      {{2, 0, 0xc3, 0x28}, "not UTF-8"},
  };
  for (const auto& [plain, why] : bad)
    EXPECT_EQ(error_of(decrypt_path(seal_plain(plain), kKey)), CryptoError::InvalidFormat) << why;
  // A path sealed under another purpose's data does not open as a path.
  EXPECT_EQ(error_of(decrypt_path(seal_v1(kKey, noisy, bytes_of("another label 16")), kKey)),
            CryptoError::Decrypt);
}

TEST(WrappedContentKey, IsAlways73BytesAndOpensOnlyForItsAccountAndFile) {
  const auto content_key = key_of(0x5a);
  const Bytes wrapped = wrap_content_key(kKey, kAccount, kFile, content_key);
  // The 32-byte key plus the 41 bytes of overhead gives 73.
  ASSERT_EQ(wrapped.size(), 73u);
  auto back = unwrap_content_key(wrapped, kKey, kAccount, kFile);
  ASSERT_TRUE(back);
  EXPECT_TRUE(std::equal(back->begin(), back->end(), content_key.begin()));

  auto other_file = kFile;
  // One bit in the last byte of the file id is enough to change the associated data. The swapped
  // call below uses the right 32 bytes in the wrong order, so it shows that the order is bound as
  // well.
  other_file[15] ^= 1;
  EXPECT_EQ(error_of(unwrap_content_key(wrapped, kKey, kFile, kAccount)), CryptoError::Decrypt);  // swapped
  EXPECT_EQ(error_of(unwrap_content_key(wrapped, kKey, kAccount, other_file)), CryptoError::Decrypt);
  EXPECT_EQ(error_of(unwrap_content_key(wrapped, kOtherKey, kAccount, kFile)), CryptoError::Decrypt);

  Bytes ad(kAccount.begin(), kAccount.end());
  ad.insert(ad.end(), kFile.begin(), kFile.end());
  // These values carry the right key and associated data and so authenticate. What refuses them is
  // the length of the opened key, one byte below and one above 32.
  for (std::size_t n : {31u, 33u}) {
    const Bytes sealed = seal_v1(kKey, Bytes(n, 7), ad);
    EXPECT_EQ(error_of(unwrap_content_key(sealed, kKey, kAccount, kFile)), CryptoError::InvalidFormat) << n;
  }
}

TEST(CommittedBlob, LayoutCommitmentAndTheOrderOfItsChecks) {
  const auto content_key = key_of(0x33);
  const Bytes ad = bytes_of("account-file-version-ad-of-40-bytes.....");
  const Bytes content = bytes_of("hello blob");
  const Bytes blob = seal_committed_blob(content_key, content, ad);
  // The blob is 1 version byte, a 24-byte nonce, the 32-byte commitment, the ciphertext and a
  // 16-byte tag. The commitment thus starts at offset 25 and the ciphertext at 57, and everything
  // but the content adds up to 73.
  ASSERT_EQ(blob.size(), 73u + content.size());
  EXPECT_EQ(blob[0], 0x01);
  const auto commitment = key_commitment(content_key);
  EXPECT_TRUE(std::equal(commitment.begin(), commitment.end(), blob.begin() + 25));
  EXPECT_EQ(open_committed_blob(blob, content_key, ad)->text(), "hello blob");

  // A wrong key is caught by the commitment, before any decryption.
  EXPECT_EQ(error_of(open_committed_blob(blob, kOtherKey, ad)), CryptoError::CommitmentMismatch);
  // The right key with another file version is a failed decryption.
  Bytes other_ad = ad;
  other_ad.back() ^= 1;
  EXPECT_EQ(error_of(open_committed_blob(blob, content_key, other_ad)), CryptoError::Decrypt);
  Bytes altered = blob;
  // The last byte belongs to the tag. The commitment still matches, so the failure comes from the
  // decryption step and not from the mismatch check.
  altered.back() ^= 1;
  EXPECT_EQ(error_of(open_committed_blob(altered, content_key, ad)), CryptoError::Decrypt);
  Bytes bad_version = blob;
  bad_version[0] = 0x02;
  EXPECT_EQ(error_of(open_committed_blob(bad_version, content_key, ad)), CryptoError::InvalidFormat);

  const Bytes empty = seal_committed_blob(content_key, {}, ad);
  ASSERT_EQ(empty.size(), 73u);
  EXPECT_TRUE(open_committed_blob(empty, content_key, ad)->empty());
  // At 72 bytes the fixed parts no longer fit, so the blob is refused as malformed and is not
  // reported as a failed decryption.
  EXPECT_EQ(error_of(open_committed_blob(Bytes(empty.begin(), empty.end() - 1), content_key, ad)),
            CryptoError::InvalidFormat);
}

TEST(CryptoErrorText, EveryKindHasItsExactText) {
  // The texts are compared whole, so rewording one in the library has to be matched here.
  const std::pair<CryptoError, std::string_view> cases[] = {
      {CryptoError::KdfBelowFloor, "kdf parameters below floor"},
      {CryptoError::Decrypt, "decryption failed"},
      {CryptoError::CommitmentMismatch, "key commitment mismatch"},
      {CryptoError::InvalidFormat, "invalid format"},
      {CryptoError::SignatureInvalid, "signature invalid"},
      {CryptoError::HashChainBroken, "hash chain broken"},
      {CryptoError::Internal, "internal cryptographic failure"},
  };
  for (const auto& [kind, text] : cases) EXPECT_EQ(format_crypto_error(kind), text);
}

TEST(Labels, AreAllDistinct) {
  const std::string_view labels[] = {kPathLabel,     kCommitmentLabel, kEncKeyLabel,  kBundleV1Label,
                                     kBundleV2Label, kManifestLabel,   kSessionLabel, kSessionStoreKeyLabel};
  // Labels keep the purposes apart: if two were equal, a value made for one purpose could pass for
  // the other. Starting j after i compares each of the 28 pairs once and no label with itself.
  for (std::size_t i = 0; i < std::size(labels); ++i)
    for (std::size_t j = i + 1; j < std::size(labels); ++j) EXPECT_NE(labels[i], labels[j]);
}

}  // namespace
}  // namespace vellumly::crypto
