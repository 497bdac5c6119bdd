// A stand-in for the cloud chat providers and the web search service, on 127.0.0.1 only.
//
//   fake-cloud --port 0 --log FILE [--behaviour FILE] [--slow-ms N] [--tls CERT KEY]
//
// Prints "listening PORT" once ready. Under any path prefix it answers POST …/messages (the
// Anthropic event stream, or one JSON answer without "stream"), POST …/chat/completions (the
// OpenAI-compatible "data:" stream ending in [DONE], or one JSON answer), GET …/models, and
// GET /res/v1/web/search. Each dialect's key header is checked: a missing key or one starting
// "bad" is refused with 401.
//
// A suffix "+NAME" on the model name, on the search query's last word or on the key picks a
// fault: 401 403 404 404msg 429 500html 302 slow cut splitutf8 noend reasoning errorevent big
// html200 publicmodels long.
//
// The behaviour file holds reply rules, a JSON list of {match, content, reasoning, chunks,
// finish, delayMs, status}: the first rule whose `match` occurs in the text of the request's
// messages answers; unmatched requests get "OK.". Every request is appended to the log as one
// JSON line: method, path, query, headers (lower-case names), body.
#define CPPHTTPLIB_OPENSSL_SUPPORT
#include <httplib.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace {

using Json = nlohmann::json;

// One scripted answer, chosen by rule_for from the request's text. The initial values are the
// answer given when no rule matches: "OK." in one piece, no delay, status 200. main starts from
// the same values, so a rule in the behaviour file needs to name only what differs.
struct Rule {
  std::string match;
  std::string content = "OK.";
  std::string reasoning;
  // A target for split_chunks, not a guaranteed count: rounding can give fewer pieces, and an
  // empty content gives none.
  int chunks = 1;
  std::string finish = "stop";
  int delay_ms = 0;
  // Only values of 400 and above have an effect; answer_chat ignores lower ones and answers
  // normally.
  int status = 200;
};

std::string g_log_path;
// Filled in main before the server starts listening and only read afterwards, so the handlers need
// no lock for it. The same holds for the log path, the slow delay and the port.
std::vector<Rule> g_rules;
int g_slow_ms = 3000;
int g_port = 0;
// Keeps log lines whole: the server runs handlers on several threads, and each of them appends to
// the same file.
std::mutex g_log_mutex;

// The handlers call this first, before they check the key, so refused requests show up in the log
// too.
void log_request(const httplib::Request& req) {
  Json headers = Json::object();
  for (const auto& [name, value] : req.headers) {
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A JSON object holds one value per name, so when a header is repeated the value visited last
    // replaces the earlier ones.
    headers[lower] = value;
  }
  std::string query;
  // Joins the parsed parameters without encoding them again, so the logged text can differ from
  // the query as it was sent.
  for (const auto& [k, v] : req.params) query += (query.empty() ? "" : "&") + k + "=" + v;
  Json line = {{"method", req.method}, {"path", req.path}, {"query", query}, {"headers", headers}, {"body", req.body}};
  std::lock_guard lock(g_log_mutex);
  if (g_log_path.empty()) return;
  // Opened and closed for each request, so a line is in the file before the handler goes on to
  // answer.
  std::ofstream log(g_log_path, std::ios::app);
  // The body may hold bytes that are not valid UTF-8, for which a plain dump would throw. The
  // replace handler writes a substitute character instead, so the request is still logged.
  log << line.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n";
}

// Takes what follows the last plus sign: "model-a+429" gives "429" and "a+b+slow" gives "slow". No
// plus, or one at the very end, gives an empty string, which callers take as no fault.
std::string suffix_fault(const std::string& text) {
  const auto plus = text.rfind('+');
  return plus == std::string::npos ? "" : text.substr(plus + 1);
}

// Collects the text that rules are matched against: a string "system" field first, then the
// messages in order, one newline after each piece. Content may be a plain string or a list of
// parts, of which only those with a string "text" count. A body that failed to parse contains
// nothing and gives an empty string.
std::string messages_text(const Json& body) {
  std::string text;
  if (body.contains("system") && body["system"].is_string()) text += body["system"].get<std::string>() + "\n";
  if (!body.contains("messages") || !body["messages"].is_array()) return text;
  for (const auto& m : body["messages"]) {
    if (!m.is_object() || !m.contains("content")) continue;
    const auto& c = m["content"];
    if (c.is_string()) text += c.get<std::string>() + "\n";
    else if (c.is_array())
      for (const auto& part : c)
        if (part.is_object() && part.contains("text") && part["text"].is_string())
          text += part["text"].get<std::string>() + "\n";
  }
  return text;
}

// Rules are tried in file order, so specific ones must stand before general ones. A rule with an
// empty match occurs in any text, even an empty one, and so hides the rules after it.
Rule rule_for(const Json& body) {
  const std::string text = messages_text(body);
  for (const auto& r : g_rules)
    if (text.find(r.match) != std::string::npos) return r;
  return Rule{};
}

// The key the request carries in its dialect's header; none when absent.
std::optional<std::string> request_key(const httplib::Request& req, bool anthropic) {
  if (anthropic) {
    if (!req.has_header("x-api-key")) return std::nullopt;
    return req.get_header_value("x-api-key");
  }
  const std::string auth = req.get_header_value("Authorization");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // prefix is seven characters long, hence the substr below.
  if (auth.rfind("Bearer ", 0) != 0) return std::nullopt;
  return auth.substr(7);
}

// Answers a status fault; true when it did.
bool status_fault(const std::string& fault, httplib::Response& res) {
  if (fault == "401" || fault == "403" || fault == "404" || fault == "429") {
    res.status = std::stoi(fault);
    if (fault == "429") res.set_header("Retry-After", "7");
    res.set_content(fault == "404" ? "not here" : "", "text/plain");
    return true;
  }
  if (fault == "404msg") {
    res.status = 404;
    res.set_content(R"({"error":{"message":"The model does not exist here."}})", "application/json");
    return true;
  }
  if (fault == "500html") {
    res.status = 500;
    res.set_content("<html><body>Internal error</body></html>", "text/html");
    return true;
  }
  if (fault == "302") {
    res.status = 302;
    // The target is another loopback address than the one this server binds, so following the
    // redirect means leaving the original host. The port is already the real one, because main
    // stores it before requests are served.
    res.set_header("Location", "http://127.0.0.2:" + std::to_string(g_port) + "/elsewhere");
    return true;
  }
  return false;
}

// Cuts text into pieces of equal byte size, rounded up. Eleven bytes in 3 chunks give size (11 +
// 2) / 3 = 4 and pieces of 4, 4 and 3 bytes; five bytes in 4 chunks give size 2 and only three
// pieces. Joined again, the pieces are the original text.
std::vector<std::string> split_chunks(const std::string& text, int chunks) {
  std::vector<std::string> out;
  // Guards the division below against zero and negative counts from the behaviour file.
  if (chunks < 1) chunks = 1;
  const std::size_t size = (text.size() + chunks - 1) / chunks;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t n = std::min(size, text.size() - i);
    // Never split a character: the stream's own splitting is a separate fault.
    while (i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80) ++n;
    out.push_back(text.substr(i, n));
    i += n;
  }
  return out;
}

std::string sse_anthropic(const std::string& type, const Json& data) {
  return "event: " + type + "\ndata: " + data.dump() + "\n\n";
}

// The events of one streamed answer, as separate writes.
std::vector<std::string> stream_events(bool anthropic, const Rule& rule, const std::string& fault) {
  // Each entry becomes one write in answer_chat's content provider, so the borders between entries
  // decide how the bytes are handed to the connection. An entry is usually a whole event, but
  // "splitutf8" and "big" break that on purpose.
  std::vector<std::string> events;
  auto text_event = [&](const std::string& t) {
    return anthropic ? sse_anthropic("content_block_delta",
                                     {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", t}}}})
                     : "data: " + Json{{"choices", {{{"delta", {{"content", t}}}, {"finish_reason", nullptr}}}}}.dump() +
                           "\n\n";
  };
  auto reasoning_event = [&](const std::string& t) {
    return anthropic ? sse_anthropic("content_block_delta", {{"type", "content_block_delta"},
                                                             {"index", 0},
                                                             {"delta", {{"type", "thinking_delta"}, {"thinking", t}}}})
                     : "data: " + Json{{"choices", {{{"delta", {{"reasoning_content", t}}}, {"finish_reason", nullptr}}}}}.dump() +
                           "\n\n";
  };
  if (anthropic) events.push_back(sse_anthropic("message_start", {{"type", "message_start"}}));
  if (fault == "big") {
    // A single line of 8 MiB plus 1024 bytes of data, with neither a newline nor the blank line
    // that ends an event. It makes a reader buffer without ever completing an event.
    events.push_back("data: " + std::string((8u << 20) + 1024, 'x'));
    return events;
  }
  if (fault == "errorevent") {
    if (anthropic) {
      // One event with two data lines, which an event stream reader joins into one payload. The
      // list is not returned here, so the rule's normal text and the ending events follow the
      // error.
      events.push_back("event: error\ndata: " + Json{{"type", "error"}, {"error", {{"type", "overloaded_error"}, {"message", "Overloaded"}}}}.dump() +
                       "\n" + "data: " + Json{{"type", "error"}, {"error", {{"message", "second"}}}}.dump() + "\n\n");
    } else {
      events.push_back("data: " + Json{{"error", {{"message", "Overloaded"}}}}.dump() + "\n\n");
    }
  }
  if (fault == "reasoning") {
    // Reasoning alone, with no text event, followed by the normal ending.
    events.push_back(reasoning_event("Thinking about it."));
  } else if (fault == "long") {
    // Ten events are built once and repeated to make 10000, which saves serialising JSON for each.
    // The text runs "w0 " to "w9 " a thousand times over, and the rule's content is not used.
    std::vector<std::string> ten;
    for (int i = 0; i < 10; ++i) ten.push_back(text_event("w" + std::to_string(i) + " "));
    for (int i = 0; i < 10000; ++i) events.push_back(ten[i % 10]);
  } else if (fault == "splitutf8") {
    const std::string whole = text_event("h\xC3\xA9llo \xE2\x82\xAC");
    // The euro sign is the three bytes E2 82 AC. The search finds E2 and the added 1 puts the cut
    // after it, so the first write ends inside the character and the second starts with 82 AC.
    const std::size_t at = whole.find("\xE2\x82") + 1;
    events.push_back(whole.substr(0, at));
    events.push_back(whole.substr(at));
  } else {
    if (!rule.reasoning.empty()) events.push_back(reasoning_event(rule.reasoning));
    for (const auto& piece : split_chunks(rule.content, rule.chunks)) events.push_back(text_event(piece));
  }
  // Both faults omit the ending events and differ only in the provider: "noend" closes the
  // response properly, while "cut" breaks the connection.
  if (fault == "noend" || fault == "cut") return events;
  if (anthropic) {
    // The rule's finish is given in the OpenAI wording. Only "length" is translated, to
    // "max_tokens"; other values pass through unchanged.
    events.push_back(sse_anthropic("message_delta", {{"type", "message_delta"}, {"delta", {{"stop_reason", rule.finish == "length" ? "max_tokens" : rule.finish}}}}));
    events.push_back(sse_anthropic("message_stop", {{"type", "message_stop"}}));
  } else {
    events.push_back("data: " + Json{{"choices", {{{"delta", Json::object()}, {"finish_reason", rule.finish}}}}}.dump() + "\n\n");
    events.push_back("data: [DONE]\n\n");
  }
  return events;
}

// Settles the answer in a fixed order: key, status fault, rule delay, rule status, HTML page, then
// JSON or stream. An earlier step hides the later ones, so a request with a 429 fault never waits
// for its rule's delay.
void answer_chat(const httplib::Request& req, httplib::Response& res, bool anthropic) {
  log_request(req);
  const auto key = request_key(req, anthropic);
  if (!key || key->rfind("bad", 0) == 0) {
    res.status = 401;
    res.set_content(R"({"error":{"message":"invalid key"}})", "application/json");
    return;
  }
  // With exceptions turned off, a malformed body yields a discarded value instead of throwing. It
  // then has no model and no messages, so the fault can come only from the key.
  const Json body = Json::parse(req.body, nullptr, false);
  const std::string model = body.is_object() && body.contains("model") && body["model"].is_string() ? body["model"].get<std::string>() : "";
  // The model's suffix wins over the key's: model "m+slow" with key "k+429" runs the slow fault.
  std::string fault = suffix_fault(model);
  if (fault.empty()) fault = suffix_fault(*key);
  if (status_fault(fault, res)) return;
  const Rule rule = rule_for(body);
  if (rule.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(rule.delay_ms));
  if (rule.status >= 400) {
    res.status = rule.status;
    res.set_content(Json{{"error", {{"message", rule.content}}}}.dump(), "application/json");
    return;
  }
  if (fault == "html200") {
    res.set_content("<html><body>Sign in</body></html>", "text/html");
    return;
  }
  const bool stream = body.is_object() && body.value("stream", false);
  // The faults that shape a stream, such as "slow", "cut" or "reasoning", have no effect from here
  // on: a request without streaming gets the rule's content at once.
  if (!stream) {
    const Json answer = anthropic ? Json{{"content", {{{"type", "text"}, {"text", rule.content}}}}}
                                  : Json{{"choices", {{{"message", {{"role", "assistant"}, {"content", rule.content}}}}}}};
    res.set_content(answer.dump(), "application/json");
    return;
  }
  // The server calls the provider after this handler has returned, so the events cannot live on
  // its stack. The shared pointer keeps them alive and lets copies of the lambda share them.
  auto events = std::make_shared<std::vector<std::string>>(stream_events(anthropic, rule, fault));
  res.set_chunked_content_provider("text/event-stream", [events, fault, i = std::size_t{0}](
                                                            std::size_t, httplib::DataSink& sink) mutable {
    // The provider is called again after each write, and i remembers the next event. At the end,
    // done() finishes the chunked body, while returning false abandons it.
    if (i == events->size()) {
      if (fault == "cut") return false;  // the connection breaks off
      sink.done();
      return true;
    }
    // Waits before the second write, so the client already has the first event: message_start in
    // the Anthropic dialect, the first text or reasoning in the other.
    if (fault == "slow" && i == 1) std::this_thread::sleep_for(std::chrono::milliseconds(g_slow_ms));
    // The pause makes it likely that the two halves of the character arrive in separate reads.
    if (fault == "splitutf8" && i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::string& e = (*events)[i++];
    return sink.write(e.data(), e.size());
  });
}

void answer_models(const httplib::Request& req, httplib::Response& res) {
  log_request(req);
  // Both dialects share this path, so the header that is present tells which one is asking.
  const bool anthropic = req.has_header("x-api-key");
  const auto key = request_key(req, anthropic);
  const std::string fault = key ? suffix_fault(*key) : "";
  // A key ending in "+publicmodels" gets the list even if it starts with "bad". A request with no
  // key has no suffix and is still refused.
  if (fault != "publicmodels") {
    if (!key || key->rfind("bad", 0) == 0) {
      res.status = 401;
      return;
    }
    if (status_fault(fault, res)) return;
  }
  if (fault == "html200") {
    res.set_content("<html></html>", "text/html");
    return;
  }
  // Only two of the four entries have a string id; one has a number and one has no id, so a
  // client's handling of odd entries is exercised.
  res.set_content(R"({"data":[{"id":"model-a"},{"id":1},{"name":"x"},{"id":"model-b"}]})", "application/json");
}

void answer_search(const httplib::Request& req, httplib::Response& res) {
  log_request(req);
  const std::string key = req.get_header_value("X-Subscription-Token");
  if (key.empty() || key.rfind("bad", 0) == 0) {
    res.status = 401;
    return;
  }
  const std::string q = req.get_param_value("q");
  // Looks at the last word only: "cats and dogs+429" has its last space at 8, so the word is
  // "dogs+429" and the fault "429". A query without spaces is one word.
  std::string fault = suffix_fault(q.substr(q.rfind(' ') == std::string::npos ? 0 : q.rfind(' ') + 1));
  if (fault.empty()) fault = suffix_fault(key);
  if (status_fault(fault, res)) return;
  if (fault == "html200") {
    res.set_content("<html></html>", "text/html");
    return;
  }
  if (fault == "slow") std::this_thread::sleep_for(std::chrono::milliseconds(g_slow_ms));
  // Eleven results. The first carries markup, entities, a line break and spaces around its
  // address, the second a script address, and the third an upper-case address without a title. The
  // eight after them are plain.
  Json results = Json::array();
  results.push_back({{"title", "<b>Cats</b> &amp; dogs"}, {"url", " https://example.com/cats "}, {"description", "a\r\nb &lt;3"}});
  results.push_back({{"title", "Skipped"}, {"url", "javascript:alert(1)"}});
  results.push_back({{"url", "HTTP://EXAMPLE.ORG/"}});
  for (int i = 0; i < 8; ++i)
    results.push_back({{"title", "Result " + std::to_string(i)}, {"url", "https://example.com/" + std::to_string(i)}, {"description", "d"}});
  res.set_content(Json{{"web", {{"results", results}}}}.dump(), "application/json");
}

}  // namespace

int main(int argc, char** argv) {
  std::string behaviour, cert, key;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Moves the loop's own index forward, so a value is not read again as an option.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << a << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--port") g_port = std::stoi(next());
    else if (a == "--log") g_log_path = next();
    else if (a == "--behaviour") behaviour = next();
    else if (a == "--slow-ms") g_slow_ms = std::stoi(next());
    else if (a == "--tls") {
      // Two separate statements fix the order: the certificate comes first, then its key.
      cert = next();
      key = next();
    }
    else {
      std::cerr << "unknown option " << a << "\n";
      return 2;
    }
  }
  if (!behaviour.empty()) {
    std::ifstream in(behaviour);
    // A file that cannot be read or parsed gives no array, so no rules are loaded and chat
    // requests get the default answer.
    const Json rules = Json::parse(in, nullptr, false);
    if (rules.is_array())
      for (const auto& r : rules) {
        Rule rule;
        rule.match = r.value("match", "");
        rule.content = r.value("content", rule.content);
        rule.reasoning = r.value("reasoning", "");
        rule.chunks = r.value("chunks", 1);
        rule.finish = r.value("finish", rule.finish);
        rule.delay_ms = r.value("delayMs", 0);
        rule.status = r.value("status", 200);
        g_rules.push_back(rule);
      }
  }
  // Held through the base class, so the routes and the binding below serve both plain and TLS
  // servers.
  std::unique_ptr<httplib::Server> owner;
  if (cert.empty()) owner = std::make_unique<httplib::Server>();
  else owner = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
  if (!owner->is_valid()) {
    std::cerr << "could not load the certificate\n";
    return 1;
  }
  httplib::Server& server = *owner;
  // The patterns must match the whole path, and the leading wildcard accepts any prefix, so
  // "/v1/messages" and "/x/y/messages" both arrive here.
  server.Post(R"(.*/messages)", [](const httplib::Request& q, httplib::Response& r) { answer_chat(q, r, true); });
  server.Post(R"(.*/chat/completions)", [](const httplib::Request& q, httplib::Response& r) { answer_chat(q, r, false); });
  server.Get(R"(.*/models)", answer_models);
  server.Get("/res/v1/web/search", answer_search);
  server.set_default_headers({});
  // The chosen port replaces the 0, because the redirect fault and the line printed below need the
  // real number. Both ways of failing end up as a value that is not positive.
  if (g_port == 0) g_port = server.bind_to_any_port("127.0.0.1");
  else if (!server.bind_to_port("127.0.0.1", g_port)) g_port = -1;
  if (g_port <= 0) {
    std::cerr << "could not listen\n";
    return 1;
  }
  // Printed after binding, so a program that waits for this line can connect at once. The flush
  // matters when output goes to a pipe, where the line would otherwise stay in the buffer while
  // the next call blocks.
  std::cout << "listening " << g_port << std::endl;
  server.listen_after_bind();
  return 0;
}
