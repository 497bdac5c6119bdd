// The key exchange's building blocks and the whole client, pinned to the published vectors of
// ristretto255, the OPRF and OPAQUE (the identity key stretching, as those vectors use).
#include <sodium.h>

#include <gtest/gtest.h>

#include "account/opaque.hpp"
#include "crypto/primitives.hpp"
#include "support.hpp"

namespace vellumly::account {
namespace support = crypto::testing;
}

namespace vellumly::account::opaque {
namespace {

using crypto::to_hex;
using support::array_from_hex;
using support::from_hex;

// Checks libsodium's group arithmetic and is_valid_element against fixed encodings. The later
// tests build on both, so a failure here explains failures there.
TEST(Ristretto255Vectors, MultiplesOfTheGeneratorAndBadEncodings) {
  ASSERT_GE(sodium_init(), 0);
  const char* multiples[] = {
      "e2f2ae0a6abc4e71a884a961c500515f58e30b6aa582dd8db6a65945e08d2d76",
      "6a493210f7499cd17fecb510ae0cea23a110e8d5b901f8acadd3095c73a3b919",
      "94741f5d5d52755ece4f23f044ee27d5d1ea1e2bd196b462166b16152a9d0259",
      "da80862773358b466ffadfe0b3293ab3d9fd53c5ea6c955358f568322daf6a57",
      "e882b131016b52c1d3337080187cf768423efccbb517bb495ab812c4160ff44e",
      "f64746d3c92b13050ed8d80236a7f0007c3b3f962f5ba793d19a601ebb1df403",
      "44f53520926ec81fbd5a387845beb7df85a96a24ece18738bdcfa6a7822a176d",
      "903293d8f2287ebe10e2374dc1a53e0bc887e592699f02d077d5263cdd55601c",
      "02622ace8f7303a31cafc63f8fc48fdc16e1c8c8d234b2f0d6685282a9076031",
      "20706fd788b2720a1ed2a5dad4952b01f413bcf0e7564de8cdc816689e2db95f",
      "bce83f8ba5dd2fa572864c24ba1810f9522bc6004afe95877ac73241cafdab42",
      "e4549ee16b9aa03099ca208c67adafcafa4c3f3e4e5303de6026e3ca8ff84460",
      "aa52e000df2e16f55fb1032fc33bc42742dad6bd5a8fc0be0167436c5948501f",
      "46376b80f409b29dc2b5f6f0c52591990896e5716f41477cd30085ab7f10301e",
      "e0c418f7c8d9c4cdd7395b93ea124f3ad99021bb681dfc3302a9d99a2e53e64e",
  };
  // Scalars are little-endian, so a small k sits in byte 0 and the other 31 bytes stay zero. The
  // loop starts at 1 because libsodium reports an error when the product is the identity;
  // multiples[0] therefore belongs to k = 1, the generator itself.
  for (int k = 1; k <= 15; ++k) {
    std::array<std::uint8_t, 32> scalar{};
    scalar[0] = static_cast<std::uint8_t>(k);
    std::array<std::uint8_t, 32> point;
    ASSERT_EQ(crypto_scalarmult_ristretto255_base(point.data(), scalar.data()), 0);
    EXPECT_EQ(to_hex(point), multiples[k - 1]) << k;
    EXPECT_TRUE(is_valid_element(point));
  }
  const char* bad[] = {
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p: not canonical
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p + 1
      "0100000000000000000000000000000000000000000000000000000000000000",  // a negative field element
      "0000000000000000000000000000000000000000000000000000000000000080",  // the high bit set
  };
  // All of these strings are 32 bytes long, so each refusal comes from the value and not from a
  // length check.
  for (const char* hex : bad) EXPECT_FALSE(is_valid_element(from_hex(hex))) << hex;

  // The map from 64 uniform bytes to the group, under the OPRF's hash to the group.
  const std::pair<const char*, const char*> uniform[] = {
      {"5d1be09e3d0c82fc538112490e35701979d99e06ca3e2b5b54bffe8b4dc772c14d98b696a1bbfb5ca32c436cc61c16563790306c79eaca"
       "7705668b47dffe5bb6",
       "3066f82a1a747d45120d1740f14358531a8f04bbffe6a819f86dfe50f44a0a46"},
      {"f116b34b8f17ceb56e8732a60d913dd10cce47a6d53bee9204be8b44f6678b270102a56902e2488c46120e9276cfe54638286b9e4b3cdb"
       "470b542d46c2068d38",
       "f26e5b6f7d362d2d2a94c5d0e7602cb4773c95a2e5c31a64f133189fa76ed61b"},
      {"8422e1bbdaab52938b81fd602effb6f89110e1e57208ad12d9ad767e2e25510c27140775f9337088b982d83d7fcf0b2fa1edffe51952cb"
       "e7365e95c86eaf325c",
       "006ccd2a9e6867e6a2c5cea83d3302cc9de128dd2a9a57dd8ee7b9d7ffe02826"},
  };
  // crypto_core_ristretto255_from_hash takes no length and reads exactly 64 bytes, so every input
  // here must be 128 hex digits; a shorter one would be read past its end.
  for (const auto& [input, expected] : uniform) {
    std::array<std::uint8_t, 32> point;
    crypto_core_ristretto255_from_hash(point.data(), from_hex(input).data());
    EXPECT_EQ(to_hex(point), expected);
  }
  // The identity has a well-formed encoding, so refusing it is a rule of its own, apart from the
  // decoding checks. With the identity as input, an OPRF evaluation would give the same result for
  // every secret key.
  EXPECT_FALSE(is_valid_element(Bytes(32, 0))) << "the identity";
  EXPECT_TRUE(is_valid_element(from_hex(multiples[0])));
}

// Runs the exchange in its real order: blind on the client, evaluate with the server's secret,
// finalize on the client. Each intermediate value is pinned before the next step uses it, so the
// first failing line names the broken stage.
TEST(OprfVectors, Ristretto255Sha512BaseMode) {
  // Seed: 32 bytes of 0xa3; info "test key".
  Bytes seed(32, 0xa3);
  auto server = derive_key_pair(seed, crypto::as_bytes("test key"));
  ASSERT_TRUE(server);
  EXPECT_EQ(to_hex(server->secret), "5ebfeb24d374a53398a3b695a612df0f1a07ba43022c9bbf12a2080a57ea1f6e");

  struct Case {
    std::string input, blinded, evaluated, output;
  };
  // A fixed blind takes the place of a random scalar. The final output does not depend on the
  // blind, but the blinded and evaluated elements do, and they can be compared with constants only
  // when it is known.
  const auto blind = array_from_hex<32>("64d37aed22a27f5191de1c1d69fadb899d8862b58eb4220029e036ec4c1f6706");
  const Case cases[] = {
      {"00", "609a0ae68c15a3cf6903766461307e5c8bb2f95e7e6550e1ffa2dc99e412803c",
       "7ec6578ae5120958eb2db1745758ff379e77cb64fe77b0b2d8cc917ea0869c7e",
       "527759c3d9366f277d8c6020418d96bb393ba2afb20ff90df23fb7708264e2f3ab9135e3bd69955851de4b1f9fe8a0973396719b7912ba9ee8aa7d0b5e24bcf6"},
      {"5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a", "da27ef466870f5f15296299850aa088629945a17d1f5b7f5ff043f76b3c06418",
       "b4cbf5a4f1eeda5a63ce7b77c7d23f461db3fcab0dd28e4e17cecb5c90d02c25",
       "f4a74c9c592497375e796aa837e907b1a045d34306a749db9f34221f7e750cb4f2a6413a6bf6fa5e19ba6348eb673934a722a7ede2e7621306d18951e7cf2c73"},
  };
  for (const auto& c : cases) {
    auto blinded = oprf_blind(from_hex(c.input), blind);
    ASSERT_TRUE(blinded);
    EXPECT_EQ(to_hex(blinded->element), c.blinded);
    auto evaluated = oprf_evaluate(server->secret, blinded->element);
    ASSERT_TRUE(evaluated);
    EXPECT_EQ(to_hex(*evaluated), c.evaluated);
    // Finalizing needs the original input again as well as the blind: the blind is divided out of
    // the evaluated element, and the input is hashed together with the result.
    auto output = oprf_finalize(from_hex(c.input), blinded->blind, *evaluated);
    ASSERT_TRUE(output);
    EXPECT_EQ(to_hex(*output), c.output);
  }
}

// Plays the client's side of one registration and one login against recorded server messages. With
// every random value fixed, each message the client sends can be compared byte for byte.
TEST(OpaqueVectors, RealTestVectorOneRegistersAndLogsIn) {
  // The context string enters the login transcript, so a different one would change the MACs and
  // the session key. The stretch enters the password's derivation, so registration and login must
  // use the same one or the envelope will not open.
  const Config config{Stretch::Identity, "OPAQUE-POC"};
  const Bytes password = from_hex("436f7272656374486f72736542617474657279537461706c65");
  // Registration draws on two random values, the blind and the envelope nonce. Login below gets
  // its own object, because it blinds afresh and needs a client nonce and a key share seed
  // instead.
  FixedRandomness fixed;
  fixed.blind = array_from_hex<32>("76cfbfe758db884bebb33582331ba9f159720ca8784a2a070a265d9c2d6abe01");
  fixed.envelope_nonce = array_from_hex<32>("ac13171b2f17bc2c74997f0fce1e1f35bec6b91fe2e12dbd323d23ba7a38dfec");

  auto registration = ClientRegistration::start(password, fixed);
  ASSERT_TRUE(registration);
  EXPECT_EQ(to_hex(registration->request()), "5059ff249eb1551b7ce4991f3336205bde44a105a032e747d21bf382e75f7a71");
  // The response is 64 bytes: the evaluated element, then the server's public key.
  const Bytes response = from_hex(
      "7408a268083e03abc7097fc05b587834539065e86fb0c7b6342fcf5e01e5b019b2fe7af9f48cc502d016729d2fe25cdd433f2c4bc9"
      "04660b2a382c9b79df1a78");
  auto registered = registration->finish(response, config, fixed);
  ASSERT_TRUE(registered);
  // The upload is the client's public key (32 bytes), the masking key (64) and the envelope, which
  // is the nonce (32) and its tag (64): 192 bytes in all. The nonce fixed above can be seen in it
  // from byte 96 on.
  EXPECT_EQ(to_hex(registered->upload),
            "76a845464c68a5d2f7e442436bb1424953b17d3e2e289ccbaccafb57ac5c36751ac5844383c7708077dea41cbefe2fa15724f4"
            "49e535dd7dd562e66f5ecfb95864eadddec9db5874959905117dad40a4524111849799281fefe3c51fa82785c5ac13171b2f17bc"
            "2c74997f0fce1e1f35bec6b91fe2e12dbd323d23ba7a38dfec634b0f5b96109c198a8027da51854c35bee90d1e1c781806d07d"
            "49b76de6a28b8d9e9b6c93b9f8b64d16dddd9c5bfb5fea48ee8fd2f75012a8b308605cdd8ba5");
  const std::string export_key =
      "1ef15b4fa99e8a852412450ab78713aad30d21fa6966c9b8c9fb3262a970dc62950d4dd4ed62598229b1b72794fc0335199d9f7fcc6"
      "eaedde92cc04870e63f16";
  EXPECT_EQ(to_hex(registered->export_key), export_key);

  FixedRandomness login_fixed;
  login_fixed.blind = array_from_hex<32>("6ecc102d2e7a7cf49617aad7bbe188556792d4acd60a1a8a8d2b65d4b0790308");
  login_fixed.client_nonce = array_from_hex<32>("da7e07376d6d6f034cfa9bb537d11b8c6b4238c334333d1f0aebb380cae6a6cc");
  login_fixed.keyshare_seed = array_from_hex<32>("82850a697b42a505f5b68fcdafce8c31f0af2b581f063cf1091933541936304b");
  auto login = ClientLogin::start(password, login_fixed);
  ASSERT_TRUE(login);
  // The first login message is the blinded element, the client nonce and the client's key share,
  // 32 bytes each; the fixed nonce starts at byte 32.
  EXPECT_EQ(to_hex(login->ke1()),
            "c4dedb0ba6ed5d965d6f250fbe554cd45cba5dfcce3ce836e4aee778aa3cd44dda7e07376d6d6f034cfa9bb537d11b8c6b4238"
            "c334333d1f0aebb380cae6a6cc6e29bee50701498605b2c085d7b241ca15ba5c32027dd21ba420b94ce60da326");
  // This message carries the evaluated element (32 bytes), masking nonce (32), masked response
  // (128), server nonce (32), server key share (32) and server MAC (64), together 320 bytes.
  const Bytes ke2 = from_hex(
      "7e308140890bcde30cbcea28b01ea1ecfbd077cff62c4def8efa075aabcbb47138fe59af0df2c79f57b8780278f5ae47355fe1f817"
      "119041951c80f612fdfc6dd6ec60bcdb26dc455ddf3e718f1020490c192d70dfc7e403981179d8073d1146a4f9aa1ced4e4cd984c6"
      "57eb3b54ced3848326f70331953d91b02535af44d9fedc80188ca46743c52786e0382f95ad85c08f6afcd1ccfbff95e2bdeb015b16"
      "6c6b20b92f832cc6df01e0b86a7efd92c1c804ff865781fa93f2f20b446c8371b671cd9960ecef2fe0d0f7494986fa3d8b2bb01963"
      "537e60efb13981e138e3d4a1c4f62198a9d6fa9170c42c3c71f1971b29eb1d5d0bd733e40816c91f7912cc4a660c48dae03e57aaa3"
      "8f3d0cffcfc21852ebc8b405d15bd6744945ba1a93438a162b6111699d98a16bb55b7bdddfe0fc5608b23da246e7bd73b47369169c"
      "5c90");
  auto finished = login->finish(ke2, config);
  ASSERT_TRUE(finished);
  EXPECT_EQ(to_hex(finished->ke3),
            "4455df4f810ac31a6748835888564b536e6da5d9944dfea9e34defb9575fe5e2661ef61d2ae3929bcf57e53d464113d364365eb7"
            "d1a57b629707ca48da18e442");
  // The export key must equal the one from registration although the blind differs: it depends on
  // the password and the envelope, not on one login's randomness. The session key below does
  // depend on this login's nonces and key shares.
  EXPECT_EQ(to_hex(finished->export_key), export_key);
  EXPECT_EQ(to_hex(finished->session_key),
            "42afde6f5aca0cfa5c163763fbad55e73a41db6b41bc87b8e7b62214a8eedc6731fa3cb857d657ab9b3764b89a84e91ebcb47851"
            "66fbb02cedfcbdfda215b96f");

  // A wrong password cannot open the envelope; an altered server MAC does not authenticate.
  auto wrong = ClientLogin::start(crypto::as_bytes("CorrectHorseBatteryStaplf"), login_fixed);
  EXPECT_FALSE(wrong->finish(ke2, config));
  Bytes altered = ke2;
  // The last byte belongs to the server MAC, so the password is still right and the envelope still
  // opens; only the server's authentication can fail.
  altered.back() ^= 1;
  EXPECT_FALSE(login->finish(altered, config));
  // One byte short, 319 instead of 320: a message of the wrong length has to be refused rather
  // than read past its end.
  EXPECT_FALSE(login->finish(Bytes(ke2.begin(), ke2.end() - 1), config));
}

}  // namespace
}  // namespace vellumly::account::opaque
