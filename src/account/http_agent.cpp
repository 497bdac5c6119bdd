/*
 * Carries out the account client's POSTs through the program's HTTP client. Each call copies the
 * URL, headers, body and limits into a new request, waits, and reduces the result to a status and
 * body, or to nothing.
 */
#include "account/http_agent.hpp"

#include "common/http_client.hpp"

namespace vellumly::account {

namespace {

class ProgramAgent final : public HttpAgent {
 public:
  explicit ProgramAgent(HttpLimits limits) : limits_(limits) {}

  std::optional<HttpAnswer> post(const HttpPost& post) const override {
    common::http::Request request;
    request.method = "POST";
    request.url = post.url;
    for (const auto& [name, value] : post.headers) {
      // The bearer token is never written anywhere by the client.
      const bool sensitive = name == "authorization";
      request.headers.push_back({name, value, sensitive});
    }
    request.body = post.body;
    request.connect_timeout = limits_.connect_timeout;
    request.idle_timeout = limits_.idle_timeout;
    request.max_body = limits_.max_answer_bytes;
    // The redirect status is left for account_post_json to judge, which rejects it.
    request.follow_redirects = false;
    const common::http::Result result = common::http::perform(request);
    // The cause of the failure is dropped here; callers learn only that there is no answer.
    if (!result.ok()) return std::nullopt;
    return HttpAnswer{result.response.head.status, result.response.body};
  }

 private:
  HttpLimits limits_;
};

}  // namespace

std::shared_ptr<const HttpAgent> make_http_agent(HttpLimits limits) { return std::make_shared<ProgramAgent>(limits); }

}  // namespace vellumly::account
