/*
 * Sends the user's message with a fresh diagnostics report to the feedback service, paid for with
 * a proof of work. send_feedback builds the report, takes the time, digests message and report,
 * and has a worker search for a nonce that fits them. It then posts everything as JSON and turns
 * the HTTP status into an id or an error the user can read. The time, message and report that were
 * hashed must be the very ones sent, or the proof no longer matches the body.
 */
#include "app/feedback.hpp"

#include <openssl/evp.h>

#include <charconv>
#include <cstdio>
#include <future>
#include <memory>

#include "app/settings.hpp"
#include "core/app.hpp"
#include "app/diagnostics.hpp"
#include "common/http_client.hpp"
#include "common/sha256.hpp"

namespace vellumly::app {

// Whole zero bytes count eight each, then the first non-zero byte is scanned from its top bit: 00
// 1F gives 8 + 3 = 11. An all-zero digest gives size * 8.
int leading_zero_bits(const unsigned char* digest, std::size_t size) {
  int bits = 0;
  for (std::size_t i = 0; i < size; ++i) {
    if (digest[i] == 0) {
      bits += 8;
      continue;
    }
    for (int b = 7; b >= 0 && !(digest[i] & (1u << b)); --b) ++bits;
    break;
  }
  return bits;
}

// find_feedback_nonce hashes these same bytes in pieces without calling this, so a change of
// format has to be made in both places.
std::string proof_text(std::int64_t ts, std::uint64_t n, std::string_view digest_hex) {
  return std::to_string(ts) + "." + std::to_string(n) + "." + std::string(digest_hex);
}

// Gives no value both when the limit is exhausted and when OpenSSL fails. With 20 zero bits a hit
// takes 2^20, about 1.05 million, tries on average, far below the default limit.
std::optional<std::uint64_t> find_feedback_nonce(std::int64_t ts, std::string_view digest_hex, int zero_bits,
                                                 std::uint64_t limit) {
  // A million or so candidates: the hasher is fetched once and the shared prefix hashed once, so a
  // candidate costs a context copy and two short updates instead of a one-shot digest's lookup.
  using Md = std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)>;
  using Ctx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
  Md md(EVP_MD_fetch(nullptr, "SHA256", nullptr), &EVP_MD_free);
  Ctx prefixed(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  Ctx ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  const std::string prefix = std::to_string(ts) + ".";
  const std::string suffix = "." + std::string(digest_hex);
  if (!md || !prefixed || !ctx || EVP_DigestInit_ex(prefixed.get(), md.get(), nullptr) != 1 ||
      EVP_DigestUpdate(prefixed.get(), prefix.data(), prefix.size()) != 1) {
    return std::nullopt;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  // The largest 64-bit number has 20 digits, and to_chars writes no terminator, so the length
  // comes from the returned pointer.
  char number[24];
  for (std::uint64_t n = 0; n <= limit; ++n) {
    const auto written = std::to_chars(number, number + sizeof number, n).ptr;
    unsigned int size = 0;
    // Finalizing uses up ctx, so each candidate starts again from the untouched prefix state.
    if (EVP_MD_CTX_copy_ex(ctx.get(), prefixed.get()) != 1 ||
        EVP_DigestUpdate(ctx.get(), number, static_cast<std::size_t>(written - number)) != 1 ||
        EVP_DigestUpdate(ctx.get(), suffix.data(), suffix.size()) != 1 || EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1) {
      return std::nullopt;
    }
    if (leading_zero_bits(digest, size) >= zero_bits) return n;
  }
  return std::nullopt;
}

std::string feedback_digest(std::string_view message, std::string_view report) {
  common::Sha256 h;
  h.update(message);
  h.update("\n");
  h.update(report);
  return h.hex_digest();
}

// The members are in alphabetical order, so they come out the same whether the JSON object sorts
// its keys or keeps insertion order.
std::string feedback_body(std::string_view app_version, std::string_view report, std::string_view message,
                          std::uint64_t nonce, std::string_view os, std::int64_t ts) {
  core::Json body = core::Json::object();
  body["app_version"] = std::string(app_version);
  body["diagnostics"] = std::string(report);
  body["message"] = std::string(message);
  body["nonce"] = nonce;
  body["os"] = std::string(os);
  body["ts"] = ts;
  return body.dump();
}

std::optional<std::string> feedback_endpoint(std::string_view base) {
  std::string b(base);
  while (!b.empty() && b.back() == '/') b.pop_back();
  if (b.rfind("https://", 0) == 0 && b.size() > 8) return b + std::string(kFeedbackPath);
  if (b.rfind("http://", 0) == 0) {
    std::string rest = b.substr(7);
    std::string host = rest.substr(0, rest.find_first_of("/?#"));
    // userinfo would let "http://127.0.0.1@evil" look like the loopback
    if (host.find('@') != std::string::npos) return std::nullopt;
    std::string name = host.rfind('[', 0) == 0 ? host.substr(0, host.find(']') + 1) : host.substr(0, host.find(':'));
    if (name == "127.0.0.1" || name == "localhost" || name == "[::1]") return b + std::string(kFeedbackPath);
  }
  return std::nullopt;
}

// Status 202 alone means accepted: a body that is not JSON or has no string id still counts as
// success. Every other status throws, including 200.
std::string feedback_answer(long status, std::string_view body) {
  if (status == 202) {
    try {
      auto v = json::parse(body);
      if (const json::Value* id = v.is_object() ? v.find("id") : nullptr; id && id->is_string()) return id->as_string();
    } catch (const json::Error&) {
    }
    return "received";
  }
  if (status == 409) throw core::CommandError(kDuplicate);
  if (status == 429) throw core::CommandError(kDailyLimit);
  throw core::CommandError(kRefused);
}


core::Reply send_feedback(core::Call& call) {
  const std::string message = call.arg<std::string>("message");
  core::App& app = call.app();
  const std::string report = build_diagnostics_report(app);

  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // A time before 1970 is negative and cannot be a real sending time.
  if (now.count() < 0) throw core::CommandError(kClockWrong);
  const std::int64_t ts = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  const std::string digest = feedback_digest(message, report);

  // The search is CPU work of about a second: it runs as its own blocking job.
  auto job = std::make_shared<std::promise<std::optional<std::uint64_t>>>();
  // The job shares ownership of the promise and copies its inputs, so it depends on nothing in
  // this stack frame.
  auto found = job->get_future();
  if (!app.workers().post([job, ts, digest] {
        try {
          job->set_value(find_feedback_nonce(ts, digest));
        } catch (...) {
          // The promise is fulfilled on an exception too, so the wait below gets an answer.
          job->set_value(std::nullopt);
        }
      })) {
    // A job that was not accepted would never fulfil the promise, so this must throw before
    // waiting on it.
    throw core::CommandError(kNotPrepared);
  }
  auto nonce = found.get();
  if (!nonce) throw core::CommandError(kNotPrepared);

  const std::string body = feedback_body(core::kAppVersion, report, message, *nonce, platform_text(), ts);

  auto endpoint = feedback_endpoint(app.settings().get<AppSettings>().feedback_url);
  if (!endpoint) throw core::CommandError(kUnreachable);
  common::http::Request request;
  request.method = "POST";
  request.url = *endpoint;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = body;
  request.connect_timeout = kFeedbackConnectTimeout;
  request.total_timeout = kFeedbackRequestTimeout;
  // An id is short; a longer answer is not an answer.
  request.max_body = kFeedbackMaxAnswer;
  const auto result = common::http::perform(request);
  if (!result.ok()) throw core::CommandError(kUnreachable);
  const long status = result.response.head.status;
  const std::string& answer = result.response.body;
  return core::Json(feedback_answer(status, answer));
}

}  // namespace vellumly::app
