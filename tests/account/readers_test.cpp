// The readers of session answers, key-derivation parameters, access tokens, UUIDs and base64.
#include <gtest/gtest.h>

#include "support.hpp"
#include "account/account_client.hpp"
#include "account/base64.hpp"
#include "crypto/primitives.hpp"

namespace vellumly::account {
namespace {

const std::string kSession =
    R"("access_token":"a","refresh_token":"r","expires_in":900,"session_id":"s","device_id":"d")";

AccountResult<SessionResponse> parse(const std::string& members) {
  return parse_session_response(json::parse("{" + members + "}"));
}

TEST(SessionAnswer, RequiredMembersOptionalOnesAndTheirRules) {
  struct Case {
    std::string members;
    bool ok;
    const char* why;
  };
  const Case cases[] = {
      {kSession, true, "the required members alone"},
      {kSession + R"(,"kdf":null)", true, "a null kdf"},
      {kSession + R"(,"kdf":{"m_kib":-1,"t":3,"p":4,"salt":"AAAA"})", false, "a negative m_kib"},
      {kSession + R"(,"kdf":{"m_kib":65536,"t":3,"p":4})", false, "a kdf without salt"},
      {kSession + R"(,"kdf":{"m_kib":4294967296,"t":3,"p":4,"salt":"AAAA"})", false, "m_kib beyond 32 bits"},
      {kSession + R"(,"kdf":"65536")", false, "a kdf that is not an object"},
      {kSession + R"(,"key_bundle":"AQID")", true, "a key bundle in standard base64"},
      {kSession + R"(,"key_bundle":"AQI-")", false, "a key bundle in base64url"},
      {kSession + R"(,"key_bundle":"AQI")", false, "a key bundle without padding"},
      {kSession + R"(,"key_bundle":5)", true, "a key bundle that is a number is absent"},
      {R"("access_token":"a","refresh_token":"r","expires_in":900.5,"session_id":"s","device_id":"d")", false,
       "a fractional expires_in"},
      {R"("access_token":"a","refresh_token":"r","expires_in":-60,"session_id":"s","device_id":"d")", true,
       "a negative expires_in"},
      {R"("access_token":"a","refresh_token":"r","expires_in":9223372036854775808,"session_id":"s","device_id":"d")",
       false, "expires_in beyond 64 signed bits"},
      {R"("access_token":"a","refresh_token":"r","expires_in":900,"session_id":"s")", false, "no device_id"},
      {R"("access_token":1,"refresh_token":"r","expires_in":900,"session_id":"s","device_id":"d")", false,
       "an access token that is not text"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.members);
    EXPECT_EQ(r.ok(), c.ok) << c.why;
    if (!r.ok()) {
      EXPECT_EQ(r.error(), (AccountApiError{"protocol", std::nullopt})) << c.why;
    }
  }
  auto full = parse(kSession + R"(,"key_bundle":"AQID","recovery_codes":["x",1,"y"],)"
                               R"("kdf":{"m_kib":65536,"t":3,"p":4,"salt":"c2FsdA=="})");
  ASSERT_TRUE(full);
  EXPECT_EQ(*full->key_bundle, (crypto::Bytes{1, 2, 3}));
  EXPECT_EQ(*full->recovery_codes, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(*full->kdf, (KdfPinned{65536, 3, 4, "c2FsdA=="}));
  EXPECT_EQ(full->expires_in, 900);
  EXPECT_FALSE(parse(kSession)->kdf);
  EXPECT_FALSE(parse_session_response(json::parse("[1]")).ok());
}

TEST(UuidBytes, AcceptsHexDigitsWithHyphensAnywhereAndNothingElse) {
  const auto expected = crypto::testing::array_from_hex<16>("0123456789abcdef0123456789abcdef");
  for (const char* text : {"01234567-89ab-cdef-0123-456789abcdef", "0123456789ABCDEF0123456789abcdef",
                           "-0123456789aBcDeF0123456789abcdef-", "0-1-2-3456789abcdef0123456789abcdef"}) {
    auto r = parse_uuid_bytes(text);
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(*r, expected) << text;
  }
  for (const char* text : {"0123456789abcdef0123456789abcde", "0123456789abcdef0123456789abcdef0",
                           "0123456789abcdef0123456789abcdeg", "+123456789abcdef0123456789abcdef",
                           "0123456789abcdef 123456789abcdef", "0123456789abcdef0123456789abcdé", ""})
    EXPECT_FALSE(parse_uuid_bytes(text)) << text;
}

TEST(AccessTokenSubject, ReadsSubFromTheUnpaddedBase64UrlPayload) {
  auto b64url = [](std::string_view json_text) {
    std::string s = base64_encode(crypto::as_bytes(json_text));
    for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!s.empty() && s.back() == '=') s.pop_back();
    return s;
  };
  const std::string id = "6f1c2d3e-4a5b-4c6d-8e9f-0a1b2c3d4e5f";
  const std::string payload = b64url(R"({"sub":")" + id + R"(","n":"??>"})");
  EXPECT_NE(payload.find_first_of("-_"), std::string::npos);  // the URL alphabet is exercised
  auto ok = access_token_subject("h." + payload + ".sig");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, *parse_uuid_bytes(id));
  EXPECT_TRUE(access_token_subject("h." + payload)) << "two pieces, no signature";
  EXPECT_TRUE(access_token_subject("h." + b64url(R"({"sub":")" + id + "\"} \t\r\n") + ".s.extra"));

  const std::string padded = base64_encode(crypto::as_bytes(R"({"sub":")" + id + "\"}"));
  const std::string bad[] = {
      "no-dots-at-all",
      "h." + padded + ".s",
      "h." + b64url(R"({"sub":")" + id + "\"} x") + ".s",
      "h." + b64url(R"({"sub":"not a uuid"})") + ".s",
      "h." + b64url(R"({"sub":42})") + ".s",
      "h." + b64url(R"(["sub"])") + ".s",
      "h.!!!.s",
  };
  for (const auto& token : bad) {
    auto r = access_token_subject(token);
    ASSERT_FALSE(r) << token;
    EXPECT_EQ(r.error().code, "protocol") << token;
  }
}

TEST(Base64, StrictStandardAndUnpaddedUrlForms) {
  struct Case {
    std::string text;
    std::optional<std::string> hex;
  };
  const Case standard[] = {
      {"", ""}, {"AA==", "00"}, {"AAE=", "0001"}, {"+/+/", "fbffbf"}, {"AAEC", "000102"},
      {"AA=", std::nullopt},   {"AA", std::nullopt},   {"AB==", std::nullopt},  // unused bits set
      {"-_-_", std::nullopt},  {"AA==AA==", std::nullopt}, {"A===", std::nullopt}, {"AA AA", std::nullopt},
  };
  for (const auto& c : standard) {
    auto r = base64_decode(c.text);
    EXPECT_EQ(r.has_value(), c.hex.has_value()) << c.text;
    if (r && c.hex) {
      EXPECT_EQ(crypto::to_hex(*r), *c.hex) << c.text;
    }
  }
  EXPECT_EQ(base64_encode(crypto::testing::from_hex("fbffbf00")), "+/+/AA==");
  EXPECT_EQ(crypto::to_hex(*base64url_decode_unpadded("-_-_")), "fbffbf");
  for (const char* bad : {"AA==", "+/+/", "A", "AB"}) EXPECT_FALSE(base64url_decode_unpadded(bad)) << bad;
}

}  // namespace
}  // namespace vellumly::account
