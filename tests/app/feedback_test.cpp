/*
 * Checks how feedback is proved, packed, addressed and sent. The proof, body and endpoint
 * functions are tested directly with fixed inputs. The SendFeedback fixture then runs the real
 * command against a separate service process: service() starts it and stores its port, send()
 * points a new app at that address, and the log the service writes shows what arrived.
 */
#include "app/feedback.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>


#include "app/settings.hpp"
#include "app/shared_states.hpp"
#include "core/app.hpp"
#include "app/commands.hpp"
#include "app/diagnostics.hpp"
#include "app/child.hpp"
#include "support/temp_home.hpp"
#include "support/commands.hpp"

namespace vellumly::app {
namespace {

TEST(FeedbackProof, CountsLeadingZeroBitsFromTheFirstByte) {
  // Counting starts at the highest bit of the first byte: 0x00 0x0f gives 8 + 4 = 12 and 0x00 0x00
  // 0x01 gives 16 + 7 = 23. With no bit set, the answer is the full length, 16 for two bytes.
  const std::vector<std::pair<std::vector<unsigned char>, int>> cases = {
      {{0x80, 0x00}, 0}, {{0x40}, 1}, {{0x00, 0x0f}, 12}, {{0x00, 0x00, 0x01}, 23}, {{0x00, 0x00}, 16}, {{0x01}, 7},
  };
  for (const auto& [bytes, bits] : cases) EXPECT_EQ(leading_zero_bits(bytes.data(), bytes.size()), bits);
}

TEST(FeedbackProof, NonceGivesTwentyZeroBitsForItsTimeAndDigest) {
  const std::string digest = feedback_digest("hello", "report\n");
  EXPECT_EQ(proof_text(1700000000, 0, digest), "1700000000.0." + digest);
  auto nonce = find_feedback_nonce(1700000000, digest);
  ASSERT_TRUE(nonce);
  const std::string text = proof_text(1700000000, *nonce, digest);
  unsigned char d[SHA256_DIGEST_LENGTH];
  // The hash is computed here independently, over the text of time, nonce and digest joined by
  // dots, as a receiver would have to do.
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  EXPECT_GE(leading_zero_bits(d, sizeof d), kFeedbackZeroBits);
  // It is the first such candidate.
  for (std::uint64_t n = 0; n < std::min<std::uint64_t>(*nonce, 2000); ++n) {
    const std::string t = proof_text(1700000000, n, digest);
    SHA256(reinterpret_cast<const unsigned char*>(t.data()), t.size(), d);
    EXPECT_LT(leading_zero_bits(d, sizeof d), kFeedbackZeroBits);
  }
  // 256 zero bits would mean a SHA-256 hash of nothing but zeros, so the search has to give up and
  // return no nonce.
  EXPECT_FALSE(find_feedback_nonce(1700000000, digest, 256, 50));
}

TEST(FeedbackRequest, BodyIsCompactWithMembersInOrder) {
  // The text is compared byte for byte: no spaces, members in alphabetical order, the line break
  // escaped, and the empty message still present.
  EXPECT_EQ(feedback_body("1.0.9", "r\n", "", 42, "linux x86_64", 1700000000),
            R"({"app_version":"1.0.9","diagnostics":"r\n","message":"","nonce":42,"os":"linux x86_64","ts":1700000000})");
}

TEST(FeedbackRequest, EncryptedUnlessTheServiceIsOnThisComputer) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"https://feedback.example.org", "https://feedback.example.org/v1/feedback"},
      {"https://feedback.example.org/", "https://feedback.example.org/v1/feedback"},
      {"http://127.0.0.1:4000", "http://127.0.0.1:4000/v1/feedback"},
      {"http://localhost:4000", "http://localhost:4000/v1/feedback"},
      {"http://[::1]:4000", "http://[::1]:4000/v1/feedback"},
      {"http://feedback.example.org", std::nullopt},
      {"http://127.0.0.1.example.org", std::nullopt},
      {"http://127.0.0.1@example.org", std::nullopt},
      {"ftp://127.0.0.1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [base, endpoint] : cases) EXPECT_EQ(feedback_endpoint(base), endpoint) << base;
}

// send_feedback against the stand-in service.
class SendFeedback : public ::testing::Test {
 protected:
  testing::TempHome home;
  // Declared after home because its initial value is computed from it.
  std::filesystem::path log = home.root() / "received.log";

  core::Outcome send(const std::string& base, const std::string& message = "It broke") {
    // The address is read while the app is being built, so the variable can be removed straight
    // afterwards and does not leak into later tests.
    setenv("VELLUMLY_FEEDBACK_URL", base.c_str(), 1);
    core::App app({"vellumly"}, settings_from_env());
    unsetenv("VELLUMLY_FEEDBACK_URL");
    register_shared_states(app.states());
    return testing::call_command(app, "send_feedback", {{"message", message}});
  }

  std::unique_ptr<testing::Child> service(const std::vector<std::string>& knobs) {
    std::vector<std::string> argv{VELLUMLY_FAKE_FEEDBACK, "--log", log.string(), "--check-proof"};
    argv.insert(argv.end(), knobs.begin(), knobs.end());
    auto child = std::make_unique<testing::Child>(argv);
    // Waiting for this line ensures that the service is listening before a request is sent. The
    // port is the text after the 10 characters of "listening "; any other first line, or none,
    // gives a null pointer.
    auto line = child->line();
    if (!line || line->rfind("listening ", 0) != 0) return nullptr;
    port = line->substr(10);
    return child;
  }
  std::string port;
};

TEST_F(SendFeedback, AnswersFollowTheServiceStatus) {
  struct Case {
    std::vector<std::string> knobs;
    core::Outcome::Kind kind;
    std::string value;
  };
  // Only status 202 counts as received, so 200 is refused even with an id. An id that is missing
  // or not a string turns into "received".
  const std::vector<Case> cases = {
      {{"--status", "202", "--body", R"({"id":"r-17","extra":1})"}, core::Outcome::Kind::Ok, "r-17"},
      {{"--status", "202"}, core::Outcome::Kind::Ok, "received"},
      {{"--status", "202", "--body", R"({"id":5})"}, core::Outcome::Kind::Ok, "received"},
      {{"--status", "200", "--body", R"({"id":"r-1"})"}, core::Outcome::Kind::Error, kRefused},
      {{"--status", "409"}, core::Outcome::Kind::Error, kDuplicate},
      {{"--status", "429"}, core::Outcome::Kind::Error, kDailyLimit},
      {{"--status", "500"}, core::Outcome::Kind::Error, kRefused},
  };
  for (const auto& c : cases) {
    // Each case gets a new service, which ends with the loop pass, but all of them write to one
    // log, so the count below covers every case.
    auto svc = service(c.knobs);
    ASSERT_TRUE(svc);
    auto o = send("http://127.0.0.1:" + port);
    EXPECT_EQ(o.kind, c.kind) << c.knobs[1];
    EXPECT_EQ(o.value, c.value) << c.knobs[1];
  }
  // Every request passed the service's proof check and went as JSON.
  const std::string received = testing::read_file(log);
  std::size_t count = 0;
  // Moving pos on by one after a match keeps find() from returning the same place again.
  for (std::size_t pos = 0; (pos = received.find("application/json\t{\"app_version\":\"1.0.9\",\"diagnostics\":\"Vellumly diagnostics", pos)) != std::string::npos; ++pos) ++count;
  EXPECT_EQ(count, cases.size());
  EXPECT_NE(received.find("\"message\":\"It broke\",\"nonce\":"), std::string::npos);
  EXPECT_NE(received.find("\"os\":\"linux x86_64\",\"ts\":"), std::string::npos);
}

TEST_F(SendFeedback, UnreachableServiceOrPlainHttpFails) {
  // Taken from a service that really ran and was then killed, which makes it a port that was free
  // to use and has no listener now.
  int closed_port;
  {
    auto svc = service({});
    ASSERT_TRUE(svc);
    closed_port = std::stoi(port);
  }  // the service has ended: its port is closed
  // An address that is turned down before sending gives the same message as a service that does
  // not answer.
  for (const std::string& base : {"http://127.0.0.1:" + std::to_string(closed_port), std::string(), std::string("http://example.org")}) {
    auto o = send(base);
    EXPECT_EQ(o.kind, core::Outcome::Kind::Error) << base;
    EXPECT_EQ(o.value, kUnreachable) << base;
  }
}

}  // namespace
}  // namespace vellumly::app
