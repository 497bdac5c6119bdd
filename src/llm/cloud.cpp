#include "llm/cloud.hpp"

#include <nlohmann/json.hpp>

#include "common/http_client.hpp"
#include "common/unicode.hpp"
#include "common/url_host.hpp"
#include "core/app.hpp"
#include "llm/keys.hpp"

namespace vellumly::llm {

namespace http = common::http;
using Sorted = nlohmann::json;  // std::map underneath: keys come out sorted

CloudLimits& cloud_limits() {
  static CloudLimits limits;
  return limits;
}

namespace {

constexpr const char* kNotSetUp = "Cloud provider not set up.";
constexpr const char* kNothingToSend = "Nothing to send.";
constexpr const char* kNoKey = "No API key found for this provider. Add one in Settings.";
constexpr const char* kNoTestKey = "No API key to test.";
constexpr const char* kNeedBaseUrl = "Enter a base URL first.";
constexpr std::string_view kAnthropicName = "Anthropic";

std::string provider_name(const CloudProvider& p) {
  return p.kind == ProviderKind::Anthropic ? std::string(kAnthropicName) : p.label;
}

std::vector<http::Header> auth_headers(ProviderKind kind, std::string_view key) {
  if (kind == ProviderKind::Anthropic)
    return {{"x-api-key", std::string(key), true}, {"anthropic-version", kAnthropicVersion}};
  return {{"Authorization", "Bearer " + std::string(key), true}};
}

// A request that carries a key: never redirected, so the key never reaches another host.
http::Request keyed_request(std::string method, std::string url, std::vector<http::Header> headers, std::string body,
                            bool idle_limit, const std::string& ca_file) {
  http::Request r;
  r.extra_ca_file = ca_file;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers = std::move(headers);
  if (r.method == "POST") r.headers.push_back({"Content-Type", "application/json"});
  r.body = std::move(body);
  r.connect_timeout = cloud_limits().connect;
  if (idle_limit) r.idle_timeout = cloud_limits().idle;
  r.follow_redirects = false;
  r.max_body = kMaxAnswerBody;
  return r;
}

bool success(int status) { return status >= 200 && status <= 299; }

std::string trimmed(std::string_view s) { return std::string(common::trim_unicode_whitespace(s)); }

std::filesystem::path data_folder(core::Call& call) {
  const auto& folder = call.app().data_dir();
  if (!folder) throw core::CommandError(kNoDataFolder);
  return *folder;
}

std::optional<CloudProvider> find_provider(core::Call& call, const std::filesystem::path& folder, std::string_view id,
                                           bool enabled_only) {
  for (auto& p : load_cloud_providers(folder, call.app().settings().get<CloudSettings>()))
    if (p.id == id && (!enabled_only || p.enabled)) return p;
  return std::nullopt;
}

SecretText required_key(const std::filesystem::path& folder, std::string_view id) {
  auto found = VaultKeyStore(folder).lookup_cloud_key(id);
  if (found.error) throw core::CommandError(*found.error);
  if (!found.key) throw core::CommandError(kNoKey);
  return std::move(*found.key);
}

std::optional<std::string> string_member(const json::Value* v, std::string_view key) {
  if (!v || !v->is_object()) return std::nullopt;
  const json::Value* m = v->find(key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->as_string();
}

const json::Value* member(const json::Value* v, std::string_view key) {
  return v && v->is_object() ? v->find(key) : nullptr;
}

const json::Value* first_element(const json::Value* v) {
  return v && v->is_array() && !v->as_array().empty() ? &v->as_array().front() : nullptr;
}

}  // namespace

std::string provider_endpoint(std::string_view base_url, std::string_view path) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return std::string(base_url) + std::string(path);
}

AnthropicConversation to_anthropic_messages(const std::vector<ChatMsg>& messages) {
  AnthropicConversation out;
  for (const auto& m : messages) {
    if (m.role == "system") {
      if (!out.system.empty()) out.system += "\n";
      out.system += m.content;
    } else if (out.messages.empty() && m.role == "assistant") {
      continue;
    } else if (!out.messages.empty() && out.messages.back().role == m.role) {
      out.messages.back().content += "\n\n" + m.content;
    } else {
      out.messages.push_back(m);
    }
  }
  if (!out.messages.empty() && out.messages.back().role == "assistant" &&
      common::trim_unicode_whitespace(out.messages.back().content).empty())
    out.messages.pop_back();
  return out;
}

std::string anthropic_chat_body(const CloudProvider& p, const AnthropicConversation& c, std::uint32_t max_tokens) {
  Sorted body = Sorted::object();
  body["model"] = p.model;
  Sorted list = Sorted::array();
  for (const auto& m : c.messages) list.push_back(Sorted{{"role", m.role}, {"content", m.content}});
  body["messages"] = std::move(list);
  body["max_tokens"] = max_tokens;
  body["stream"] = true;
  if (!c.system.empty()) body["system"] = c.system;
  return body.dump(-1, ' ', false, Sorted::error_handler_t::replace);
}

std::string openai_chat_body(const CloudProvider& p, const std::vector<ChatMsg>& messages, std::uint32_t max_tokens,
                             bool thinking) {
  Sorted body = Sorted::object();
  body["model"] = p.model;
  Sorted list = Sorted::array();
  for (const auto& m : messages) list.push_back(Sorted{{"role", m.role}, {"content", m.content}});
  body["messages"] = std::move(list);
  body["stream"] = true;
  body["max_tokens"] = max_tokens;
  if (p.id == "custom" && p.supports_thinking) body["chat_template_kwargs"] = Sorted{{"enable_thinking", thinking}};
  return body.dump(-1, ' ', false, Sorted::error_handler_t::replace);
}

std::string image_body(ProviderKind kind, std::string_view model, std::string_view image_base64,
                       std::string_view media_type, std::string_view prompt) {
  Sorted text = {{"type", "text"}, {"text", prompt}};
  Sorted image;
  if (kind == ProviderKind::Anthropic) {
    image = {{"type", "image"},
             {"source", {{"type", "base64"}, {"media_type", media_type}, {"data", image_base64}}}};
  } else {
    std::string url = "data:" + std::string(media_type) + ";base64," + std::string(image_base64);
    image = {{"type", "image_url"}, {"image_url", {{"url", std::move(url)}}}};
  }
  Sorted message = {{"role", "user"}, {"content", Sorted::array({std::move(text), std::move(image)})}};
  Sorted body = {{"model", model}, {"max_tokens", kImageMaxTokens}, {"messages", Sorted::array({std::move(message)})}};
  return body.dump(-1, ' ', false, Sorted::error_handler_t::replace);
}

bool AnthropicStreamReader::handle_block(std::string_view block, std::vector<StreamEvent>& out) {
  while (true) {
    const std::size_t nl = block.find('\n');
    std::string_view line = block.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.substr(0, 6) == "data: ") {
      json::Value v;
      bool parsed = true;
      try {
        v = json::parse(line.substr(6));
      } catch (const json::Error&) {
        parsed = false;
      }
      if (auto type = parsed ? string_member(&v, "type") : std::nullopt) {
        const json::Value* delta = member(&v, "delta");
        if (*type == "content_block_delta") {
          auto text = string_member(delta, "text");
          if (string_member(delta, "type") == "text_delta" && text && !text->empty())
            out.push_back({StreamEventKind::Content, std::move(*text)});
        } else if (*type == "message_delta") {
          if (auto reason = string_member(delta, "stop_reason"))
            out.push_back({StreamEventKind::Finish, *reason == "max_tokens" ? "length" : *reason});
        } else if (*type == "error") {
          if (!provider_error_) provider_error_ = string_member(member(&v, "error"), "message");
        } else if (*type == "message_stop") {
          return false;
        }
      }
    }
    if (nl == std::string_view::npos) return true;
    block.remove_prefix(nl + 1);
  }
}

AnthropicStreamReader::State AnthropicStreamReader::feed(std::string_view bytes) {
  if (state_ != State::Reading) return state_;
  buffer_ += decoder_.feed(bytes);
  std::size_t consumed = 0;
  bool stopped = false;
  std::size_t from = searched_ > 0 ? searched_ - 1 : 0;
  std::vector<StreamEvent> events;
  while (true) {
    const std::size_t at = buffer_.find("\n\n", std::max(from, consumed));
    if (at == std::string::npos) break;
    const bool more = handle_block(std::string_view(buffer_).substr(consumed, at - consumed), events);
    consumed = at + 2;
    if (!more) {
      stopped = true;
      break;
    }
  }
  buffer_.erase(0, consumed);
  searched_ = buffer_.size();
  send_stream_events(sink_, std::move(events));
  if (sink_.failure) {
    failure_ = CloudError::unexpected(*sink_.failure);
    return state_ = State::Failed;
  }
  if (provider_error_) {
    failure_ = CloudError::unexpected(std::string(kAnthropicName) + ": " + *provider_error_);
    return state_ = State::Failed;
  }
  if (stopped) return state_ = State::Stopped;
  if (buffer_.size() > max_unterminated_) {
    failure_ = CloudError::unexpected(kMalformedStream);
    return state_ = State::Failed;
  }
  return state_;
}

std::optional<std::string> cloud_chat_stream(const CloudProvider& provider, std::string_view key,
                                             const std::vector<ChatMsg>& messages, std::uint32_t max_tokens,
                                             bool thinking, core::Channel& channel, const std::string& ca_file) {
  const bool anthropic = provider.kind == ProviderKind::Anthropic;
  const std::string name = provider_name(provider);
  std::string body = anthropic ? anthropic_chat_body(provider, to_anthropic_messages(messages), max_tokens)
                               : openai_chat_body(provider, messages, max_tokens, thinking);
  auto request = keyed_request("POST", provider_endpoint(provider.base_url, anthropic ? "/messages" : "/chat/completions"),
                               auth_headers(provider.kind, key), std::move(body), true, ca_file);

  StreamEventSink sink{&channel, std::nullopt, 0};
  AnthropicStreamReader anthropic_reader(sink);
  CompletionStreamReader openai_reader(sink);
  int status = 0;
  std::string error_body;
  bool error_body_cut = false;
  request.on_head = [&](const http::Head& head) {
    status = head.status;
    return true;
  };
  request.on_body = [&](std::string_view piece) {
    if (!success(status)) {
      if (error_body.size() + piece.size() > kMaxErrorBody) {
        error_body_cut = true;
        return false;
      }
      error_body.append(piece);
      return true;
    }
    if (anthropic) return anthropic_reader.feed(piece) == AnthropicStreamReader::State::Reading;
    return openai_reader.feed(piece) == CompletionStreamReader::State::Reading;
  };
  const http::Result result = http::perform(request);
  const bool stopped_by_us = result.failed && result.error.kind == http::Failure::Stopped;
  if (result.failed && !stopped_by_us && status == 0) return cloud_error_text(CloudError::unreachable(name));
  if (!success(status)) {
    // A body that broke off or grew too long counts as no body.
    if (result.failed || error_body_cut) error_body.clear();
    return cloud_error_text(cloud_error_from_status(static_cast<std::uint16_t>(status), name, provider.model, error_body));
  }
  if (result.failed && !stopped_by_us) return cloud_error_text(CloudError::unreachable(name));

  if (anthropic) {
    if (anthropic_reader.state() == AnthropicStreamReader::State::Failed)
      return cloud_error_text(anthropic_reader.failure());
  } else {
    switch (openai_reader.state()) {
      case CompletionStreamReader::State::SendFailed:
        return cloud_error_text(CloudError::unexpected(sink.failure.value_or(std::string(core::kChannelGone))));
      case CompletionStreamReader::State::Malformed:
        return cloud_error_text(CloudError::unexpected(kMalformedStream));
      default:
        break;
    }
  }
  if (sink.content_events == 0) return cloud_error_text(CloudError::empty_reply(name));
  return std::nullopt;
}

core::Reply chat_stream_cloud(core::Call& call) {
  const std::string provider_id = call.arg<std::string>("providerId");
  std::vector<ChatMsg> messages;
  try {
    messages = deserialize_chat_msg_list(call.arg<json::Value>("messages"));
  } catch (const json::Error& e) {
    throw call.invalid_args("messages", e.message());
  }
  const std::uint32_t max_tokens = call.opt_arg<std::uint32_t>("maxTokens").value_or(kCloudDefaultMaxTokens);
  const bool thinking = call.arg<bool>("thinking");
  core::Channel channel = call.channel("onToken");

  const auto folder = data_folder(call);
  auto provider = find_provider(call, folder, provider_id, true);
  if (!provider) throw core::CommandError(kNotSetUp);
  const bool has_turn = std::any_of(messages.begin(), messages.end(),
                                    [](const ChatMsg& m) { return m.role == "user" || m.role == "assistant"; });
  if (!has_turn) throw core::CommandError(kNothingToSend);
  SecretText key = required_key(folder, provider->id);
  auto failed = cloud_chat_stream(*provider, key.str(), messages, max_tokens, thinking, channel,
                                  call.app().settings().get<CloudSettings>().ca_file);
  key.wipe();
  if (failed) throw core::CommandError(*failed);
  return core::Json(nullptr);
}

std::optional<std::string> image_answer_text(ProviderKind kind, const json::Value& answer) {
  if (kind == ProviderKind::Anthropic) return string_member(first_element(member(&answer, "content")), "text");
  return string_member(member(first_element(member(&answer, "choices")), "message"), "content");
}

core::Reply describe_image_cloud(core::Call& call) {
  const std::string provider_id = call.arg<std::string>("providerId");
  const std::string image = call.arg<std::string>("imageBase64");
  const std::string media_type = call.arg<std::string>("mediaType");
  const std::string prompt = call.arg<std::string>("prompt");
  const auto folder = data_folder(call);
  auto provider = find_provider(call, folder, provider_id, true);
  if (!provider) throw core::CommandError(kNotSetUp);
  SecretText key = required_key(folder, provider->id);

  const bool anthropic = provider->kind == ProviderKind::Anthropic;
  const std::string name = provider_name(*provider);
  auto request = keyed_request("POST", provider_endpoint(provider->base_url, anthropic ? "/messages" : "/chat/completions"),
                               auth_headers(provider->kind, key.str()),
                               image_body(provider->kind, provider->model, image, media_type, prompt), true,
                               call.app().settings().get<CloudSettings>().ca_file);
  const http::Result result = http::perform(request);
  key.wipe();
  const int status = result.response.head.status;
  if (result.failed && !result.error.head_received && status == 0)
    throw core::CommandError(cloud_error_text(CloudError::unreachable(name)));
  if (!success(status)) {
    const std::string body = result.failed ? std::string() : result.response.body;
    throw core::CommandError(
        cloud_error_text(cloud_error_from_status(static_cast<std::uint16_t>(status), name, provider->model, body)));
  }
  json::Value answer;
  try {
    if (result.failed) throw json::Error("body", std::nullopt);
    answer = json::parse(result.response.body);
  } catch (const json::Error&) {
    throw core::CommandError(cloud_error_text(CloudError::unexpected(name + ": could not read response body")));
  }
  auto text = image_answer_text(provider->kind, answer);
  const std::string words = text ? trimmed(*text) : std::string();
  if (words.empty()) throw core::CommandError(cloud_error_text(CloudError::empty_reply(name)));
  return core::Json(words);
}

// ---- The connection test ---------------------------------------------------------------------

namespace {

struct TestResult {
  bool ok = false;
  std::optional<std::string> error;
  std::vector<std::string> models;
  core::Json to_json() const {
    core::Json j = core::Json::object();
    j["ok"] = ok;
    j["error"] = error ? core::Json(*error) : core::Json(nullptr);
    j["models"] = models;
    return j;
  }
};

std::optional<std::string> origin_of(std::string_view url) {
  auto parsed = common::url::parse_http_url(url);
  if (!parsed) return std::nullopt;
  return parsed->scheme + "://" + parsed->host.serialize() + ":" +
         std::to_string(parsed->port.value_or(parsed->scheme == "http" ? 80 : 443));
}

std::vector<std::string> model_ids(const std::string& body) {
  std::vector<std::string> out;
  try {
    json::Value v = json::parse(body);
    const json::Value* data = member(&v, "data");
    if (!data || !data->is_array()) return out;
    for (const auto& e : data->as_array())
      if (auto id = string_member(&e, "id")) out.push_back(*id);
  } catch (const json::Error&) {
  }
  return out;
}

TestResult run_test_probe(const CloudProvider& p, const std::string& base, const std::string& model,
                          std::string_view key, const std::string& ca_file) {
  Sorted body = {{"model", model},
                 {"max_tokens", 1},
                 {"messages", Sorted::array({Sorted{{"role", "user"}, {"content", "hi"}}})}};
  const bool anthropic = p.kind == ProviderKind::Anthropic;
  auto request = keyed_request("POST", base + (anthropic ? "/messages" : "/chat/completions"),
                               auth_headers(p.kind, key), body.dump(), true, ca_file);
  request.max_body = kMaxErrorBody;
  const http::Result r = http::perform(request);
  const int status = r.response.head.status;
  if (r.failed && status == 0) return {false, cloud_error_text(CloudError::unreachable(p.label)), {}};
  if (success(status)) return {true, std::nullopt, {}};
  if (status == 401 || status == 403) return {false, cloud_error_text(CloudError::auth(p.label)), {}};
  if (status == 400) {
    try {
      if (r.failed) throw json::Error("body", std::nullopt);
      json::Value v = json::parse(r.response.body);
      auto message = string_member(member(&v, "error"), "message");
      if (!message) message = string_member(&v, "message");
      return {true, message, {}};
    } catch (const json::Error&) {
      return {false, p.label + " returned HTTP 400.", {}};
    }
  }
  return {false, p.label + " returned HTTP " + std::to_string(status) + ".", {}};
}

}  // namespace

core::Reply cloud_test(core::Call& call) {
  const std::string id = call.arg<std::string>("id");
  std::optional<SecretText> key_arg;
  if (auto k = call.opt_arg<std::string>("key")) key_arg.emplace(std::move(*k));
  auto base_arg = call.opt_arg<std::string>("baseUrl");
  const auto folder = data_folder(call);
  auto provider = find_provider(call, folder, id, false);
  if (!provider) throw core::CommandError("Unknown provider: " + id);

  if (base_arg) {
    *base_arg = trimmed(*base_arg);
    if (base_arg->empty()) base_arg.reset();
  }
  std::string base_url;
  bool foreign_base = false;
  if (id != "custom") {
    base_url = provider->base_url;
  } else if (base_arg) {
    auto checked = check_base_url(*base_arg);
    if (!checked.ok) throw core::CommandError(checked.text);
    base_url = *base_arg;
    // The stored key belongs to the stored address; it is never sent anywhere else.
    auto stored = origin_of(trimmed(provider->base_url));
    foreign_base = !stored || stored != origin_of(base_url);
  } else {
    base_url = trimmed(provider->base_url);
    if (base_url.empty()) throw core::CommandError(kNeedBaseUrl);
  }

  SecretText key;
  if (key_arg && !common::trim_unicode_whitespace(key_arg->str()).empty()) {
    key = SecretText(trimmed(key_arg->str()));
  } else {
    if (foreign_base) throw core::CommandError(kNoTestKey);
    auto found = VaultKeyStore(folder).lookup_cloud_key(id);
    if (found.error) throw core::CommandError(*found.error);
    if (!found.key) throw core::CommandError(kNoTestKey);
    key = std::move(*found.key);
  }
  key_arg.reset();

  const std::string base = provider_endpoint(base_url, "");
  const std::string model = common::trim_unicode_whitespace(provider->model).empty() ? "test" : provider->model;
  const std::string& ca_file = call.app().settings().get<CloudSettings>().ca_file;
  auto list_request = keyed_request("GET", base + "/models", auth_headers(provider->kind, key.str()), "", true, ca_file);
  const http::Result listed = http::perform(list_request);
  const int status = listed.response.head.status;
  std::vector<std::string> models;
  if (!listed.failed && success(status)) models = model_ids(listed.response.body);
  const bool listed_ok = success(status);

  TestResult result;
  // OpenRouter lists its models to anyone, so only the probe can vouch for the key.
  if (id == "openrouter") {
    result = run_test_probe(*provider, base, model, key.str(), ca_file);
    result.models = std::move(models);
  } else if (listed_ok) {
    result = {true, std::nullopt, std::move(models)};
  } else if (status == 401 || status == 403) {
    result = {false, cloud_error_text(CloudError::auth(provider->label)), {}};
  } else {
    result = run_test_probe(*provider, base, model, key.str(), ca_file);
  }
  key.wipe();
  return result.to_json();
}

}  // namespace vellumly::llm
