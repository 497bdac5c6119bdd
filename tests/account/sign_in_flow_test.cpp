// The OPAQUE client against the stand-in service, whose server side is an independent
// implementation: register, sign in with the second factor, change the passphrase, sign in with
// the new one and fail with the old.
#include <gtest/gtest.h>

#include <fstream>

#include "fake_sync_service.hpp"
#include "support.hpp"
#include "account/account_client.hpp"
#include "account/base64.hpp"
#include "account/opaque.hpp"
#include "crypto/keys.hpp"
#include "crypto/primitives.hpp"

namespace vellumly::account {
namespace {

using crypto::as_bytes;
using crypto::Bytes;

// Registration and sign-in both pass this one configuration. If their stretch settings differed,
// the envelope made at registration would not open at sign-in, and every passphrase would look
// wrong.
const opaque::Config kServiceConfig{};

// The member order matters: the service needs the directory for its log path, and the client needs
// the service's port. Destruction runs in reverse, so the service process is gone before the
// directory object is.
struct Fixture {
  crypto::testing::TempDir dir;
  testing::FakeSyncService service{dir.path() / "requests.jsonl"};
  AccountClient client{service.base_url(), "1.0.9", make_http_agent()};
  AccountPostAdapter post = account_post_adapter();

  // Reads the log from the start on each call, one JSON value per line in the order written. A log
  // that does not exist gives an empty list, the same as one without requests.
  std::vector<json::Value> logged() const {
    std::ifstream in(dir.path() / "requests.jsonl");
    std::vector<json::Value> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    return lines;
  }
};

// Missing members and members that are not text both give an empty string, so {"code":5} and {}
// look alike to the caller. The step that uses the value is the one that then fails.
std::string member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m && m->is_string() ? m->as_string() : std::string();
}

// Registration as the sync client will do it: a fresh salt, the passphrase key, a new bundle.
void register_account(Fixture& f, std::string_view email, std::string_view passphrase) {
  auto registration = opaque::ClientRegistration::start(as_bytes(passphrase));
  ASSERT_TRUE(registration);
  auto started = f.post.without_token(f.client, "/v1/auth/register/start",
                                      {{"email", std::string(email)},
                                       {"opaque_request", base64_encode(registration->request())}});
  ASSERT_TRUE(started) << started.error().code;
  auto response = base64_decode(member(*started, "opaque_response"));
  ASSERT_TRUE(response);
  ASSERT_EQ(response->size(), opaque::kRegistrationResponseBytes);
  auto registered = registration->finish(*response, kServiceConfig);
  ASSERT_TRUE(registered);
  ASSERT_EQ(registered->upload.size(), opaque::kRegistrationUploadBytes);

  // The passphrase is used twice, independently: above for OPAQUE, and here with a fresh salt to
  // derive the key that seals the bundle. The service gets the sealed bundle, the salt and the
  // cost settings, never the passphrase or the derived key.
  std::array<std::uint8_t, 16> salt;
  crypto::random_bytes(salt);
  auto kek = crypto::derive_kek(as_bytes(passphrase), salt, crypto::kNewKeyParams);
  ASSERT_TRUE(kek);
  crypto::KeyBundle bundle;
  crypto::random_bytes(bundle.aux_key.span());
  bundle.signing_key = crypto::SigningKey::from_seed(crypto::testing::key_of(0x5e));
  crypto::random_bytes(bundle.data_key.span());
  const Bytes sealed = crypto::seal_key_bundle_v2(bundle, crypto::derive_enc_key(*kek));
  // The three cost numbers must match crypto::kNewKeyParams, which sealed the bundle. A later
  // sign-in gets them back and derives the key from them; a mismatch would give another key and
  // the bundle would not open.
  auto finished = f.post.without_token(f.client, "/v1/auth/register/finish",
                                       {{"registration_id", member(*started, "registration_id")},
                                        {"opaque_upload", base64_encode(registered->upload)},
                                        {"key_bundle", base64_encode(sealed)},
                                        {"kdf_m_kib", 65536},
                                        {"kdf_t", 3},
                                        {"kdf_p", 4},
                                        {"kdf_salt", base64_encode(salt)}});
  ASSERT_TRUE(finished) << finished.error().code;
}

// Sign-in up to the second factor; the session answer, or the error of the step that failed.
AccountResult<SessionResponse> sign_in(Fixture& f, std::string_view email, std::string_view passphrase) {
  // No randomness is passed in, so each sign-in blinds the passphrase anew and its first message
  // differs even for the same passphrase.
  auto login = opaque::ClientLogin::start(as_bytes(passphrase));
  EXPECT_TRUE(login);
  EXPECT_EQ(login->ke1().size(), opaque::kKe1Bytes);
  auto started = f.post.without_token(f.client, "/v1/auth/login/start",
                                      {{"email", std::string(email)}, {"opaque_request", base64_encode(login->ke1())}});
  if (!started) return started.error();
  auto ke2 = base64_decode(member(*started, "opaque_response"));
  EXPECT_TRUE(ke2 && ke2->size() == opaque::kKe2Bytes);
  auto finished = login->finish(*ke2, kServiceConfig);
  // A wrong passphrase does not open the envelope: the client stops before the last message.
  if (!finished) return AccountApiError{"wrong_passphrase", std::nullopt};
  // The password step ends with a pending_auth_id, which is handed to the second factor check
  // below to tie the code to this login.
  auto done = f.post.without_token(f.client, "/v1/auth/login/finish",
                                   {{"login_id", member(*started, "login_id")},
                                    {"opaque_finish", base64_encode(finished->ke3)}});
  if (!done) return done.error();
  // The control port stands in for the user's authenticator and supplies the code for this
  // account.
  const json::Value totp = f.service.control("/totp", {{"email", std::string(email)}});
  return totp_verify(f.post.without_token, f.client, member(*done, "pending_auth_id"), member(totp, "code"), true);
}

// Follows one account through a passphrase change and checks three things: the service accepts the
// new passphrase only, the keys inside the bundle survive, and the two change requests have the
// expected form in the log.
TEST(SignInFlow, RegisterSignInChangePassphraseAndSignInAgain) {
  Fixture f;
  register_account(f, "ada@example.org", "first passphrase");

  auto session = sign_in(f, "ada@example.org", "first passphrase");
  ASSERT_TRUE(session) << session.error().code;
  ASSERT_TRUE(session->key_bundle && session->kdf);
  EXPECT_EQ(session->kdf->m_kib, 65536u);
  // The token's subject is compared with the account id as 16 raw bytes, so hyphens and letter
  // case in the text form play no part.
  auto subject = access_token_subject(session->access_token);
  ASSERT_TRUE(subject);
  const json::Value account = f.service.control("/account", {{"email", "ada@example.org"}});
  EXPECT_EQ(*subject, *parse_uuid_bytes(member(account, "account_id")));

  // The sync client's passphrase change: open with the old bundle key, re-seal under the new one.
  auto old_salt = base64_decode(session->kdf->salt);
  // SaltView is built from a bare pointer and the number 16, so the decoded salt must have exactly
  // that size; a shorter one would be read past its end.
  ASSERT_TRUE(old_salt && old_salt->size() == 16);
  // The cost settings come from the session answer and not from the constants, because the old
  // bundle opens only under the settings it was sealed with.
  auto old_kek = crypto::derive_kek(as_bytes("first passphrase"), crypto::SaltView(old_salt->data(), 16),
                                    {session->kdf->m_kib, session->kdf->t, session->kdf->p});
  ASSERT_TRUE(old_kek);
  auto bundle = crypto::open_key_bundle(*session->key_bundle, crypto::derive_enc_key(*old_kek));
  ASSERT_TRUE(bundle);
  std::array<std::uint8_t, 16> new_salt;
  crypto::random_bytes(new_salt);
  auto new_kek = crypto::derive_kek(as_bytes("second passphrase"), new_salt, crypto::kNewKeyParams);
  ASSERT_TRUE(new_kek);
  // The same bundle contents are sealed again under the new key. Only the wrapping changes, which
  // the comparison of data_key and aux_key at the end confirms.
  const Bytes resealed = crypto::seal_key_bundle_v2(*bundle, crypto::derive_enc_key(*new_kek));
  // The code is kept in a variable because the logged start request is later checked for this
  // exact value.
  const std::string totp = member(f.service.control("/totp", {{"email", "ada@example.org"}}), "code");
  auto changed = change_passphrase(f.post.with_token, f.client, session->access_token, totp,
                                   as_bytes("second passphrase"), resealed, new_salt);
  ASSERT_TRUE(changed) << changed.error().code;

  auto old_try = sign_in(f, "ada@example.org", "first passphrase");
  ASSERT_FALSE(old_try);
  EXPECT_EQ(old_try.error().code, "wrong_passphrase");

  auto again = sign_in(f, "ada@example.org", "second passphrase");
  ASSERT_TRUE(again) << again.error().code;
  // The salt the service returns must be the new one; with the old salt, the new passphrase would
  // derive a key that does not fit the stored bundle.
  EXPECT_EQ(again->kdf->salt, base64_encode(new_salt));
  auto reopened = crypto::open_key_bundle(*again->key_bundle, crypto::derive_enc_key(*new_kek));
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->data_key, bundle->data_key);
  EXPECT_EQ(reopened->aux_key, bundle->aux_key);

  // What went on the wire for the change: the token, the version header, sorted compact bodies.
  std::vector<json::Value> changes;
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // log's order is kept, which makes changes[0] the start request and changes[1] the finish
  // request.
  for (auto& line : f.logged())
    if (member(line, "path").rfind("/v1/auth/passphrase/change/", 0) == 0) changes.push_back(line);
  ASSERT_EQ(changes.size(), 2u);
  for (const auto& line : changes) {
    const json::Value* headers = line.find("headers");
    EXPECT_EQ(member(*headers, "authorization"), "Bearer " + session->access_token);
    EXPECT_EQ(member(*headers, "x-vellumly-client-version"), "1.0.9");
    EXPECT_EQ(member(*headers, "content-type"), "application/json");
  }
  const std::string start_body = member(changes[0], "body");
  // The raw text is checked at both ends: opaque_request opens the object and totp_code closes it,
  // with no blanks around the separators.
  EXPECT_EQ(start_body.find("{\"opaque_request\":\""), 0u) << start_body;
  EXPECT_NE(start_body.find("\",\"totp_code\":\"" + totp + "\"}"), std::string::npos) << start_body;
  const std::string finish_body = member(changes[1], "body");
  const json::Value finish = json::parse(finish_body);
  std::vector<std::string> keys;
  for (const auto& m : finish.as_object()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"change_id", "kdf_m_kib", "kdf_p", "kdf_salt", "kdf_t", "key_bundle",
                                            "opaque_upload"}));
  // This too looks at the raw text, since parsing would hide blanks between members and the
  // difference between 65536 and another spelling of it.
  EXPECT_NE(finish_body.find("\"kdf_m_kib\":65536,\"kdf_p\":4,"), std::string::npos);
  EXPECT_EQ(base64_decode(member(finish, "opaque_upload"))->size(), opaque::kRegistrationUploadBytes);
}

TEST(SignInFlow, SignsInToAnAccountThePackagesOwnClientRegistered) {
  // The stand-in's own client stretched the password with the account's Argon2id settings; only
  // the same stretching opens its envelope.
  Fixture f;
  f.service.control("/register", {{"email", "grace@example.org"}, {"password", "passphrase from js"}});
  auto session = sign_in(f, "grace@example.org", "passphrase from js");
  ASSERT_TRUE(session) << session.error().code;
  // Only the case of the last two letters differs, so the passphrase must reach the key exchange
  // without case folding.
  auto wrong = sign_in(f, "grace@example.org", "passphrase from JS");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code, "wrong_passphrase");
}

// The start step answers an unknown address with a message of the usual size instead of an error.
// The client fails at the envelope just as with a wrong passphrase, so the two cases give the same
// code.
TEST(SignInFlow, AnUnknownAccountGetsAnAnswerThatOpensNothing) {
  Fixture f;
  auto r = sign_in(f, "nobody@example.org", "whatever");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "wrong_passphrase");
}

TEST(SignInFlow, PassphraseChangeRefusesABundleThatIsNotVersionTwoAndSendsNothing) {
  Fixture f;
  std::array<std::uint8_t, 16> salt{};
  Bytes v1(137, 0);
  v1[0] = 0x01;
  // The first byte of a bundle gives its version. The empty bundle has no such byte, so the check
  // must cope with that before reading it.
  for (const Bytes& bundle : {v1, Bytes{}}) {
    auto r = change_passphrase(f.post.with_token, f.client, "token", "123456", as_bytes("p"), bundle, salt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (AccountApiError{"bundle_version", std::nullopt}));
  }
  // Both refusals happen before the first request, so an unsuitable bundle cannot leave a change
  // half done on the service.
  EXPECT_TRUE(f.logged().empty());
}

TEST(SignInFlow, PassphraseChangeReportsAMissingAnswerMemberAsProtocol) {
  Fixture f;
  // The answer has status 200 but holds change_id and nothing else, so the failure must come from
  // reading the body and not from the status.
  f.service.fault({{"path", "/v1/auth/passphrase/change/start"}, {"status", 200}, {"body", {{"change_id", "c"}}}});
  std::array<std::uint8_t, 16> salt{};
  // A version byte of 2 gets the call past the bundle check, so that it reaches the faulted
  // request.
  Bytes v2(137, 0);
  v2[0] = 0x02;
  auto r = change_passphrase(f.post.with_token, f.client, "token", "123456", as_bytes("p"), v2, salt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "protocol");
  // An error answer of the start step is passed on as it came.
  f.service.fault({{"path", "/v1/auth/passphrase/change/start"},
                   {"status", 429},
                   {"body", {{"error", "rate_limited"}, {"retry_after", 7}}}});
  auto limited = change_passphrase(f.post.with_token, f.client, "token", "123456", as_bytes("p"), v2, salt);
  ASSERT_FALSE(limited);
  // Both the code and the waiting time are taken from the body: rate_limited and 7.
  EXPECT_EQ(limited.error(), (AccountApiError{"rate_limited", 7}));
}

}  // namespace
}  // namespace vellumly::account
