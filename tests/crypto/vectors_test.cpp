// The primitives under the vault formats, pinned to their published test vectors.
#include <gtest/gtest.h>

#include "support.hpp"
#include "crypto/primitives.hpp"

namespace vellumly::crypto {
namespace {

using testing::array_from_hex;
using testing::from_hex;

TEST(CryptoVectors, XChaCha20Poly1305MatchesThePublishedAeadVector) {
  std::array<std::uint8_t, 32> key;
  // The key counts up from 0x80 to 0x9f and the nonce from 0x40 to 0x57, so a loop is shorter than
  // the hex and harder to mistype.
  for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(0x80 + i);
  std::array<std::uint8_t, 24> nonce;
  for (int i = 0; i < 24; ++i) nonce[i] = static_cast<std::uint8_t>(0x40 + i);
  const Bytes plaintext = testing::bytes_of(
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
      "sunscreen would be it.");
  const Bytes ad = from_hex("50515253c0c1c2c3c4c5c6c7");
  // The first three rows are the ciphertext, 48, 48 and 18 bytes, as long as the 114-byte
  // plaintext. The last row is the 16-byte tag, which the seal call appends.
  const std::string expected =
      "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39"
      "ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff9"
      "21f9664c97637da9768812f615c68b13b52e"
      "c0875924c1c7987947deafd8780acf49";
  const Bytes sealed = xchacha_seal(key, nonce, plaintext, ad);
  EXPECT_EQ(to_hex(sealed), expected);
  auto opened = xchacha_open(key, nonce, sealed, ad);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->text(), std::string(plaintext.begin(), plaintext.end()));
  Bytes altered = sealed;
  // The last byte is part of the tag, so the ciphertext is intact here and the open must still
  // give nothing back.
  altered.back() ^= 1;
  EXPECT_FALSE(xchacha_open(key, nonce, altered, ad));
}

TEST(CryptoVectors, HkdfSha256MatchesRfc5869) {
  struct Case {
    std::string ikm, salt, info;
    std::size_t length;
    std::string prk, okm;
  };
  // A length of 42 is more than one SHA-256 output, so the expansion has to chain a second block
  // and cut it: 32 bytes from the first and 10 from the second.
  const Case cases[] = {
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9", 42,
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      // Empty salt and info: the shape of every key derivation of the vault.
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "", 42,
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    // Extract takes the salt first and the key material second. The intermediate key is compared
    // on its own, so a failure shows which of the two steps went wrong.
    const SecretBytes prk = hkdf_sha256_extract(from_hex(c.salt), from_hex(c.ikm));
    EXPECT_EQ(to_hex(prk), c.prk);
    EXPECT_EQ(to_hex(hkdf_sha256_expand(prk, from_hex(c.info), c.length)), c.okm);
  }
}

TEST(CryptoVectors, Ed25519KeysAndSignaturesMatchRfc8032) {
  struct Case {
    std::string seed, public_key, message, signature;
  };
  // The first message is empty and the second is the single byte 0x72, so signing is checked both
  // with and without message data.
  const Case cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
  };
  for (const auto& c : cases) {
    const auto seed = array_from_hex<32>(c.seed);
    const auto pk = ed25519_public_key(seed);
    EXPECT_EQ(to_hex(pk), c.public_key);
    // Ed25519 derives its nonce from the seed and the message instead of drawing it at random. The
    // same input therefore gives the same signature, and it can be compared byte for byte.
    const auto sig = ed25519_sign(seed, from_hex(c.message));
    EXPECT_EQ(to_hex(sig), c.signature);
    EXPECT_TRUE(ed25519_verify(pk, from_hex(c.message), sig));
    auto bad = sig;
    // Byte 0 lies in R, the first half of the signature; the second half, s, is left as it was.
    bad[0] ^= 1;
    EXPECT_FALSE(ed25519_verify(pk, from_hex(c.message), bad));
  }
}

TEST(CryptoVectors, Ed25519RefusesASmallOrderPublicKey) {
  // The identity point: every signature with R = identity and s = 0 would verify under it.
  std::array<std::uint8_t, 32> identity{};
  // A public key is stored as its y coordinate, low byte first, with the sign of x in the top bit.
  // The identity has x = 0 and y = 1, so its encoding is a 1 followed by zeros.
  identity[0] = 1;
  std::array<std::uint8_t, 64> sig{};
  // This sets R to the identity and leaves s at 0. The check s·B = R + k·A then reads identity =
  // identity whatever the message hashes to, so the equation alone cannot refuse it; the key has
  // to be rejected for its small order.
  sig[0] = 1;
  EXPECT_FALSE(ed25519_verify(identity, testing::bytes_of("any message"), sig));
}

}  // namespace
}  // namespace vellumly::crypto
