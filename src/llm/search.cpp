/*
 * Runs a web search or a key check against the Brave Search service and turns the outcome into
 * JSON or a sentence for the user. Both commands go through search_request, which reduces the HTTP
 * result to an Exchange, and status_sentence, which maps the status to an error text. web_search
 * takes its key from the vault, shortens the query first and passes the parsed answer to
 * collect_web_results for filtering and cleaning. brave_key_test uses the key it is given and
 * looks only at the status.
 */
#include "llm/search.hpp"

#include "common/http_client.hpp"
#include "common/unicode.hpp"
#include "core/app.hpp"
#include "llm/cloud_constants.hpp"
#include "llm/cloud_errors.hpp"
#include "llm/keys.hpp"

namespace vellumly::llm {

namespace http = common::http;

namespace {

constexpr const char* kRejected = "Brave Search rejected your API key. Check it in Settings.";
constexpr const char* kRateLimited = "Brave Search rate limit reached. Try again shortly.";
constexpr const char* kUnreachable = "Could not reach Brave Search.";
// Unlike its neighbours this is a code, not a sentence, so its exact text matters to whoever
// receives the error.
constexpr const char* kNoSearchKey = "no-search-key";

// The search resumes after the inserted text, so replacing "&amp;" with "&" cannot loop on its own
// output. An empty from would never finish.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

// body_ok is false when the transfer failed, even if a status and part of the body came in.
struct Exchange {
  int status = 0;  // 0: no answer
  std::string body;
  bool body_ok = false;
};

Exchange search_request(const CloudSettings& settings, std::string_view key, std::string_view query,
                        std::string_view count, bool read_body) {
  http::Request r;
  r.extra_ca_file = settings.ca_file;
  const std::string& origin = settings.search_url;
  r.url = search_endpoint(origin) + "?q=" + form_encode(query) + "&count=" + std::string(count);
  r.headers = {{"X-Subscription-Token", std::string(key), true}, {"Accept", "application/json"}};
  r.connect_timeout = cloud_limits().connect;
  // Not part of the service's contract, but a silent server must not hold a search for ever.
  r.idle_timeout = cloud_limits().idle;
  // A redirect is therefore an ordinary 3xx status here, which status_sentence reports as
  // unreachable.
  r.follow_redirects = false;
  r.max_body = kMaxAnswerBody;
  if (!read_body) r.on_body = [](std::string_view) { return true; };
  const http::Result res = http::perform(r);
  Exchange out;
  out.status = res.response.head.status;
  out.body_ok = !res.failed;
  // A failure after the head keeps its status, so a 401 with a broken body is still reported as a
  // rejected key.
  if (res.failed && !res.error.head_received) out.status = 0;
  out.body = res.response.body;
  return out;
}

std::optional<std::string> status_sentence(int status) {
  if (status >= 200 && status <= 299) return std::nullopt;
  if (status == 401 || status == 403) return kRejected;
  if (status == 429) return kRateLimited;
  return kUnreachable;
}

}  // namespace

// Collapses runs of whitespace to one space, then applies the word limit and the character limit
// in that order. "  red \t fox " becomes "red fox".
std::string normalize_search_query(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  std::string out;
  std::size_t words = 0;
  bool in_word = false;
  while (p < end && words <= kSearchMaxWords) {
    if (std::size_t ws = common::unicode_whitespace_bytes(p, end)) {
      p += ws;
      in_word = false;
      continue;
    }
    if (!in_word) {
      // The 51st word stops the loop before its space or first byte is written, so no trailing
      // space is left.
      if (++words > kSearchMaxWords) break;
      if (!out.empty()) out.push_back(' ');
      in_word = true;
    }
    out.push_back(static_cast<char>(*p++));
  }
  // Counts code points, not bytes, by stepping over continuation bytes. The cut falls on the start
  // of a character: 401 two-byte letters are cut to 800 bytes.
  std::size_t chars = 0, i = 0;
  for (; i < out.size(); ++chars) {
    if (chars == kSearchMaxChars) {
      out.resize(i);
      break;
    }
    ++i;
    while (i < out.size() && (static_cast<unsigned char>(out[i]) & 0xC0) == 0x80) ++i;
  }
  return out;
}

// Tags go before entities are decoded, so an escaped "&lt;b&gt;" survives as the visible text
// "<b>". After a "<" that is never closed, the rest is dropped.
std::string clean_snippet_html(std::string_view text) {
  std::string plain;
  bool in_tag = false;
  for (char c : text) {
    if (c == '<') in_tag = true;
    else if (c == '>') in_tag = false;
    else if (!in_tag) plain.push_back(c);
  }
  std::string out(common::trim_unicode_whitespace(plain));
  for (char& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  replace_all(out, "&amp;", "&");
  replace_all(out, "&quot;", "\"");
  replace_all(out, "&#39;", "'");
  replace_all(out, "&#x27;", "'");
  replace_all(out, "&lt;", "<");
  replace_all(out, "&gt;", ">");
  return out;
}

// Works byte by byte, so a UTF-8 "é" becomes "%C3%A9" and "a&b" becomes "a%26b".
std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') out.push_back(static_cast<char>(c));
    else if (c == ' ') out.push_back('+');
    else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string search_endpoint(std::string_view origin) {
  std::string base = std::string(origin) + "/res/v1";
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/web/search";
}

std::vector<WebResult> collect_web_results(const json::Value& body) {
  std::vector<WebResult> out;
  const json::Value* web = body.is_object() ? body.find("web") : nullptr;
  const json::Value* results = web && web->is_object() ? web->find("results") : nullptr;
  if (!results || !results->is_array()) return out;
  for (const auto& e : results->as_array()) {
    // Counts accepted hits, so skipped entries do not use up the limit.
    if (out.size() == kSearchMaxResults) break;
    if (!e.is_object()) continue;
    const json::Value* url = e.find("url");
    if (!url || !url->is_string()) continue;
    const std::string trimmed(common::trim_unicode_whitespace(url->as_string()));
    std::string lower = trimmed.substr(0, 8);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (trimmed.empty() || (lower.rfind("http://", 0) != 0 && lower.rfind("https://", 0) != 0)) continue;
    // A missing or non-string field gives an empty text and does not cost the hit its place.
    auto text_of = [&](std::string_view key) {
      const json::Value* v = e.find(key);
      return v && v->is_string() ? clean_snippet_html(v->as_string()) : std::string();
    };
    out.push_back({text_of("title"), trimmed, text_of("description")});
  }
  return out;
}

core::Reply web_search(core::Call& call) {
  const std::string query = call.arg<std::string>("query");
  const auto& folder = call.app().data_dir();
  if (!folder) throw core::CommandError(kNoDataFolder);
  const std::string_view trimmed = common::trim_unicode_whitespace(query);
  // A blank query gives an empty list before the vault is opened, so it succeeds even without a
  // stored key.
  if (trimmed.empty()) return core::Json::array();
  auto found = VaultKeyStore(*folder).lookup_cloud_key("brave-search");
  if (found.error) throw core::CommandError(*found.error);
  if (!found.key) throw core::CommandError(kNoSearchKey);
  // The "6" asked for matches kSearchMaxResults; change them together.
  const Exchange ex = search_request(call.app().settings().get<CloudSettings>(), found.key->str(),
                                     normalize_search_query(trimmed), "6", true);
  // Wiped before the checks below, since they may throw.
  found.key->wipe();
  if (ex.status == 0) throw core::CommandError(kUnreachable);
  if (auto bad = status_sentence(ex.status)) throw core::CommandError(*bad);
  json::Value body;
  try {
    // A body cut short joins the parse failures in the catch below, so both end in the same
    // sentence.
    if (!ex.body_ok) throw json::Error("body", std::nullopt);
    body = json::parse(ex.body);
  } catch (const json::Error&) {
    throw core::CommandError(kUnreachable);
  }
  core::Json list = core::Json::array();
  for (auto& r : collect_web_results(body)) {
    core::Json o = core::Json::object();
    o["title"] = r.title;
    o["url"] = r.url;
    o["snippet"] = r.snippet;
    list.push_back(std::move(o));
  }
  return list;
}

// Any 2xx status accepts the key and yields a JSON null; the vault is not touched.
core::Reply brave_key_test(core::Call& call) {
  SecretText key(std::string(common::trim_unicode_whitespace(call.arg<std::string>("key"))));
  const Exchange ex = search_request(call.app().settings().get<CloudSettings>(), key.str(), "test", "1",
                                     false);
  key.wipe();
  if (ex.status == 0) throw core::CommandError(kUnreachable);
  if (auto bad = status_sentence(ex.status)) throw core::CommandError(*bad);
  return core::Json(nullptr);
}

}  // namespace vellumly::llm
