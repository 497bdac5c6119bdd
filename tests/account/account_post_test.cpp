// The account POST and its error convention, through the stand-in service's canned answers.
#include <gtest/gtest.h>

#include <fstream>

#include "fake_sync_service.hpp"
#include "support.hpp"
#include "account/account_client.hpp"

namespace vellumly::account {
namespace {

using namespace std::chrono_literals;

// Faults are registered for this path and requests posted to it, so a canned answer meets its
// request.
const std::string kPath = "/v1/test/echo";

struct Fixture {
  // Declared before the service, which gets a log path inside it: members are built in this order
  // and destroyed in reverse, so the folder outlasts the service.
  crypto::testing::TempDir dir;
  testing::FakeSyncService service{dir.path() / "requests.jsonl"};

  // Reads the log afresh at each call, one JSON value per line, so it shows the requests made up
  // to then.
  std::vector<json::Value> logged() const {
    std::ifstream in(dir.path() / "requests.jsonl");
    std::vector<json::Value> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    return lines;
  }
};

TEST(AccountPost, ErrorAnswersFollowTheServiceConvention) {
  Fixture f;
  // Limits shrunk so a stall and an oversized body end quickly.
  const AccountClient client{f.service.base_url(), std::nullopt,
                             make_http_agent({.connect_timeout = 2s, .idle_timeout = 1s, .max_answer_bytes = 4096})};
  struct Case {
    const char* name;
    RequestBody fault;
    AccountApiError expected;
  };
  // The rows pin three rules. An error status gives the body's "error" when that is text,
  // otherwise "server_error". A success status with an unusable body, an unfollowed redirect or a
  // broken exchange gives "network". The retry time survives only as an integer that fits a signed
  // 64-bit value: 30 and -5 are kept, while 2.5 and 18446744073709551615 become nullopt. The stall
  // of 4000 ms outlasts the 1 s idle limit, and 8192 bytes of padding exceed the 4096-byte cap.
  const Case cases[] = {
      {"error text and an integer retry time", {{"status", 429}, {"body", {{"error", "slow_down"}, {"retry_after", 30}}}},
       {"slow_down", 30}},
      {"a fractional retry time and no error text", {{"status", 503}, {"body", {{"retry_after", 2.5}}}},
       {"server_error", std::nullopt}},
      {"a negative retry time", {{"status", 400}, {"body", {{"error", "bad"}, {"retry_after", -5}}}}, {"bad", -5}},
      {"a retry time beyond 64 bits", {{"status", 400}, {"body", {{"error", "bad"}, {"retry_after", 18446744073709551615u}}}},
       {"bad", std::nullopt}},
      {"an error that is not text", {{"status", 401}, {"body", {{"error", 7}}}}, {"server_error", std::nullopt}},
      {"an HTML error page", {{"status", 502}, {"raw", "<html><body>Bad gateway</body></html>"}},
       {"server_error", std::nullopt}},
      {"an empty error body", {{"status", 500}}, {"server_error", std::nullopt}},
      {"an empty success body", {{"status", 200}}, {"network", std::nullopt}},
      {"a success body that is not JSON", {{"status", 200}, {"raw", "ok"}}, {"network", std::nullopt}},
      {"a dropped connection", {{"drop", true}}, {"network", std::nullopt}},
      {"a stall longer than the idle limit", {{"delay_ms", 4000}, {"status", 200}, {"body", {{"late", true}}}},
       {"network", std::nullopt}},
      {"a body above the cap", {{"status", 200}, {"body", {{"pad", std::string(8192, 'x')}}}}, {"network", std::nullopt}},
      {"a redirect is not followed",
       {{"status", 307}, {"headers", {{"location", "/v1/redirected"}}}, {"body", {{"moved", true}}}},
       {"network", std::nullopt}},
  };
  for (const auto& c : cases) {
    // Copied because the table is const and the path still has to be added.
    RequestBody fault = c.fault;
    fault["path"] = kPath;
    f.service.fault(fault);
    auto r = account_post_json(client, kPath, {{"x", 1}}, std::nullopt);
    // A success has no error to compare, so this assertion leaves the test before r.error() is
    // read; the comparison below it lets the remaining rows run.
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.expected) << c.name << ": " << r.error().code;
  }
  // Had the client followed the 307, a request for /v1/redirected would stand in the log and fail
  // here.
  for (const auto& line : f.logged()) EXPECT_EQ(line.find("path")->as_string(), kPath);
}

TEST(AccountPost, SendsCompactSortedJsonWithItsHeadersAndReturnsTheAnswer) {
  Fixture f;
  // Status 201 shows that success is not limited to 200.
  f.service.fault({{"path", kPath}, {"status", 201}, {"body", {{"answer", {1, 2}}}}});
  const AccountClient client{f.service.base_url(), "1.0.9", make_http_agent()};
  // The keys are given out of order at both levels, so the sorted body expected below cannot come
  // from insertion order.
  auto r = account_post_json(client, kPath, {{"zeta", "z"}, {"alpha", true}, {"mid", {{"b", 1}, {"a", 2}}}}, "tok");
  ASSERT_TRUE(r) << r.error().code;
  EXPECT_EQ(r->find("answer")->as_array().size(), 2u);

  // Shares the first client's agent but has no version and no token, to show what a request
  // carries without them.
  auto without = account_post_json({f.service.base_url() + "/", std::nullopt, client.agent}, kPath, {}, std::nullopt);
  const auto lines = f.logged();
  // Must hold before lines[0] and lines[1] are indexed. The refused second request is logged as
  // well.
  ASSERT_EQ(lines.size(), 2u);
  // The log holds the body as text, so this comparison also fixes the key order and the absence of
  // spaces, which comparing parsed values would miss.
  EXPECT_EQ(lines[0].find("body")->as_string(), R"({"alpha":true,"mid":{"a":2,"b":1},"zeta":"z"})");
  EXPECT_EQ(lines[0].find("method")->as_string(), "POST");
  const json::Value* headers = lines[0].find("headers");
  EXPECT_EQ(headers->find("authorization")->as_string(), "Bearer tok");
  EXPECT_EQ(headers->find("x-vellumly-client-version")->as_string(), "1.0.9");
  EXPECT_EQ(headers->find("content-type")->as_string(), "application/json");

  // A base URL ending in "/" and a path starting with one are joined as they are.
  EXPECT_EQ(lines[1].find("path")->as_string(), "/" + kPath);
  // A missing token or version leaves its header out altogether; an empty header would fail these
  // two checks.
  EXPECT_EQ(lines[1].find("headers")->find("authorization"), nullptr);
  EXPECT_EQ(lines[1].find("headers")->find("x-vellumly-client-version"), nullptr);
  EXPECT_FALSE(without.ok());  // no route there: the service's 404
}

// Both calls use an address where nothing is expected to listen, so the error code tells how far
// each one got.
TEST(AccountPost, NoServiceListeningIsNetworkAndABodyThatCannotBeWrittenIsNeverSent) {
  const AccountClient client{"http://127.0.0.1:1", std::nullopt, make_http_agent()};
  auto r = account_post_json(client, "/v1/auth/totp/verify", {}, std::nullopt);
  ASSERT_FALSE(r);
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(r.error(), (AccountApiError{"network", std::nullopt}));
  // The byte 0xff is never valid in UTF-8, so the body cannot be written as JSON. The code is
  // "protocol" and not the "network" of the call above, so the failure comes before any attempt to
  // connect.
  auto bad = account_post_json(client, "/v1/auth/totp/verify", {{"code", "12\xff"}}, std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, "protocol");
}

TEST(AccountPost, TotpVerifySendsItsBodyWithoutATokenAndReadsTheSession) {
  Fixture f;
  // The number among the recovery codes is deliberate: the answer must still be accepted, with
  // that entry dropped and the others kept in order.
  f.service.fault({{"path", "/v1/auth/totp/verify"},
                   {"status", 200},
                   {"body",
                    {{"access_token", "a"},
                     {"refresh_token", "r"},
                     {"expires_in", 900},
                     {"session_id", "s"},
                     {"device_id", "d"},
                     {"recovery_codes", {"one", 2, "three"}}}}});
  const AccountClient client{f.service.base_url(), "1.0.9", make_http_agent()};
  auto r = totp_verify(account_post_adapter().without_token, client, "pending-1", "123456", false);
  ASSERT_TRUE(r) << r.error().code;
  EXPECT_EQ(r->refresh_token, "r");
  EXPECT_EQ(*r->recovery_codes, (std::vector<std::string>{"one", "three"}));
  const auto lines = f.logged();
  ASSERT_EQ(lines.size(), 1u);
  // The false flag is sent explicitly, not left out.
  EXPECT_EQ(lines[0].find("body")->as_string(), R"({"code":"123456","include_bundle":false,"pending_auth_id":"pending-1"})");
  EXPECT_EQ(lines[0].find("headers")->find("authorization"), nullptr);

  // The same path now answers with a refusal, whose error text must come through totp_verify
  // unchanged.
  f.service.fault({{"path", "/v1/auth/totp/verify"}, {"status", 401}, {"body", {{"error", "invalid_totp"}}}});
  auto refused = totp_verify(account_post_adapter().without_token, client, "pending-1", "000000", true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "invalid_totp");
}

}  // namespace
}  // namespace vellumly::account
