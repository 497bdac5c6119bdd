/*
 * Answers the page's chat and embedding commands by talking over HTTP to engine servers on the
 * loopback address. A chat command launches or reuses the chat server, posts a request and streams
 * the reply through the completion reader into the page's channel. Embedding keeps a separate
 * server in its own state, guarded by its own lock, and returns normalized vectors. When an engine
 * stops or refuses, the error shown to the user usually includes the end of that server's log.
 */
#include "llm/chat.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cmath>

#include "common/file_io.hpp"
#include "common/http_client.hpp"
#include "core/app.hpp"
#include "llm/server.hpp"
#include "platform/private_files.hpp"

namespace vellumly::llm {

namespace fs = std::filesystem;

namespace {

std::string chat_crash(core::App& app, const std::string& phrase) {
  return engine_crash_message(phrase, server_log_tail(server_log_path(app, "chat")));
}

std::string embed_crash(core::App& app, const std::string& phrase) {
  return engine_crash_message(phrase, server_log_tail(server_log_path(app, "embed")));
}

// Rethrows a decoding error as an argument error that names `key`, so the caller learns which
// argument was wrong.
std::vector<ChatMsg> messages_arg(const core::Call& call, std::string_view key) {
  const auto value = call.arg<json::Value>(key);
  try {
    return deserialize_chat_msg_list(value);
  } catch (const json::Error& e) {
    throw call.invalid_args(key, e.message());
  }
}

common::http::Request post_to(std::uint16_t port, const std::string& path, const std::string& key, std::string body) {
  common::http::Request r;
  r.method = "POST";
  r.url = "http://127.0.0.1:" + std::to_string(port) + path;
  r.headers = {{"Authorization", "Bearer " + key, true}, {"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

}  // namespace

core::Json chat_request_body(const ChatRequest& request, std::uint32_t parallel) {
  core::Json body = core::Json::object();
  body["messages"] = chat_messages_to_json(request.messages);
  body["stream"] = true;
  body["cache_prompt"] = true;
  body["chat_template_kwargs"] = core::Json{{"enable_thinking", request.thinking}};
  body["max_tokens"] = request.max_tokens.value_or(kDefaultMaxTokens);
  // With two or more slots, background work goes to slot 1 and the user's chat to slot 0, so
  // background prompts do not push the chat's cached prompt out. With one slot the field is left
  // out.
  if (parallel >= 2) body["id_slot"] = request.background ? 1 : 0;
  return body;
}

// Processes the system prompt ahead of the first question. Slot, `thinking` and the system message
// must match those of the later chat request, or the rendered prompt differs and its cached start
// is of no use. One token is the least worth asking for, since the answer is thrown away.
core::Json warm_request_body(const std::string& system, bool thinking, std::uint32_t parallel) {
  core::Json body = core::Json::object();
  body["messages"] = chat_messages_to_json({{"system", system}});
  body["cache_prompt"] = true;
  body["chat_template_kwargs"] = core::Json{{"enable_thinking", thinking}};
  body["max_tokens"] = 1;
  if (parallel >= 2) body["id_slot"] = 0;
  return body;
}

// Arguments are read before the server is launched, so a bad one costs no model load. The reader
// refers to the sink and the sink to the channel; all three are locals that outlive the transfer.
core::Reply chat_stream(core::Call& call) {
  const auto model = call.arg<std::string>("modelPath");
  const auto ctx = call.arg<std::uint32_t>("ctxSize");
  ChatRequest request;
  request.messages = messages_arg(call, "messages");
  request.max_tokens = call.opt_arg<std::uint32_t>("maxTokens");
  request.thinking = call.arg<bool>("thinking");
  request.background = call.opt_arg<bool>("background").value_or(false);
  core::Channel channel = call.channel("onToken");
  core::App& app = call.app();

  const ChatServerInfo server =
      launch_chat_server(app, call.state<LlmState>("llm"), call.state<AccelState>("accel"), fs::path(model), ctx);

  StreamEventSink sink;
  sink.channel = &channel;
  CompletionStreamReader reader(sink);
  int status = 0;
  auto http = post_to(server.port, "/v1/chat/completions", server.api_key, chat_request_body(request, server.parallel).dump());
  http.connect_timeout = kChatConnectTimeout;
  http.idle_timeout = app.settings().get<EngineSettings>().chat_read_timeout;
  http.piece_interval = kChatPieceInterval;
  // Refusing the head on 400 to 599 keeps an error body away from the stream reader, which would
  // find no events in it. The status is kept for the message below.
  http.on_head = [&](const common::http::Head& head) {
    status = head.status;
    return status < 400 || status > 599;
  };
  // A sink that refuses (page gone, stream done or malformed) ends the transfer, and with it the
  // server's work on this answer.
  http.on_body = [&](std::string_view piece) { return reader.feed(piece) == CompletionStreamReader::State::Reading; };
  const auto result = common::http::perform(http);

  // The reader's verdict comes before the transfer's result, because the reader itself ends the
  // transfer on these outcomes and an aborted transfer must not be reported as an engine crash.
  switch (reader.state()) {
    case CompletionStreamReader::State::Done: return core::Json(nullptr);
    case CompletionStreamReader::State::SendFailed: throw common::UserError(*sink.failure);
    case CompletionStreamReader::State::Malformed: throw common::UserError(kMalformedStream);
    // Still Reading means the end marker never came. The checks below look for a reason; if the
    // transfer ended normally, the answer counts as complete.
    case CompletionStreamReader::State::Reading: break;
  }
  if (status >= 400 && status <= 599) {
    throw common::UserError(chat_crash(app, "rejected the request (HTTP " + common::http::status_text(status) + ")"));
  }
  if (!result.ok()) {
    // A setup failure arises before the engine is involved, so its own message is shown without
    // the engine's log.
    if (result.error.kind == common::http::Failure::Setup) throw common::UserError(result.error.message);
    throw common::UserError(chat_crash(app, result.error.head_received ? "stopped while replying" : "could not be reached"));
  }
  return core::Json(nullptr);
}

core::Reply cancel_chat(core::Call& call) {
  // Raised before the lock is tried, so the cancellation is recorded even when someone else holds
  // the lock.
  bump_chat_cancel_generation();
  LlmState& llm = call.state<LlmState>("llm");
  // Never waits: if the lock is taken, the command returns at once and leaves the server alone.
  std::unique_lock lock(llm.lock, std::try_to_lock);
  if (!lock.owns_lock()) return core::Json(nullptr);
  std::optional<EngineServer> taken = std::move(llm.server);
  // Moving out of an optional leaves it engaged with a hollow value; the reset is what makes the
  // state say that no server exists.
  llm.server.reset();
  // The lock is given up first, so shutting the process down does not hold up other commands.
  lock.unlock();
  drop_engine_server(taken);
  return core::Json(nullptr);
}

// Starts the chat server for the model and reports what it runs on; a failed launch leaves as its
// exception. The reply is "ready" when nothing is recorded, the backend's name alone when no
// device is known, and otherwise the form "backend (device)".
core::Reply verify_engine(core::Call& call) {
  const auto model = call.arg<std::string>("modelPath");
  const auto ctx = call.arg<std::uint32_t>("ctxSize");
  AccelState& accel = call.state<AccelState>("accel");
  launch_chat_server(call.app(), call.state<LlmState>("llm"), accel, fs::path(model), ctx);
  const auto info = accel.get();
  if (!info) return core::Json("ready");
  if (!info->device) return core::Json(info->backend);
  return core::Json(info->backend + " (" + *info->device + ")");
}

// Launches through the same call as a chat, so the server stays up for the conversation that
// follows. The outcome of the warming request itself is ignored, since it only saves time later.
core::Reply warm_model(core::Call& call) {
  const auto model = call.arg<std::string>("modelPath");
  const auto ctx = call.arg<std::uint32_t>("ctxSize");
  const auto system = call.arg<std::string>("system");
  const bool thinking = call.arg<bool>("thinking");
  const ChatServerInfo server =
      launch_chat_server(call.app(), call.state<LlmState>("llm"), call.state<AccelState>("accel"), fs::path(model), ctx);
  auto http = post_to(server.port, "/v1/chat/completions", server.api_key, warm_request_body(system, thinking, server.parallel).dump());
  http.connect_timeout = std::chrono::milliseconds(0);
  // Only the head is awaited; whatever it says is ignored.
  http.on_head = [](const common::http::Head&) { return false; };
  (void)common::http::perform(http);
  return core::Json(nullptr);
}

// Scales to length 1, so that a dot product of two results is their cosine similarity: {3, 4} has
// the sum 25 and becomes {0.6, 0.8}.
void normalize_embedding(std::vector<float>& v) {
  float sum = 0.0f;
  for (float x : v) sum += x * x;
  // Written as a negation so that NaN is caught as well as zero; such a vector stays as it is.
  if (!(sum > 0.0f)) return;
  const float norm = std::sqrt(sum);
  for (float& x : v) x /= norm;
}

// Goes through the shortest decimal text that identifies the float. Widening 0.1f directly would
// print as 0.10000000149011612; by way of text it becomes the double 0.1. Infinity and NaN have no
// JSON form and turn into null.
core::Json float_json(float v) {
  if (!std::isfinite(v)) return core::Json(nullptr);
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  double shortest = 0;
  std::from_chars(buf, end, shortest);
  return core::Json(shortest);
}

namespace {

// Makes sure the embedding server for `model` runs; its port and key.
std::pair<std::uint16_t, std::string> ensure_embed_server(core::App& app, EmbState& emb, const fs::path& model) {
  refuse_model_larger_than_memory(model);
  // Held through the entire launch: a second caller waits, then finds the running server instead
  // of starting another.
  std::lock_guard lock(emb.lock);
  // Paths are compared by spelling after normalizing, so "/m/./a" equals "/m/a", but links are not
  // resolved. A child whose running state is unknown is replaced, like one that has exited.
  if (auto& s = emb.server; s && s->model_path.lexically_normal() == model.lexically_normal() && s->child) {
    auto running = s->child->running();
    if (running && *running) return {s->port, s->api_key};
  }
  {
    // The old server goes before the new one starts, so two models are not held in memory
    // together.
    std::optional<EngineServer> taken = std::move(emb.server);
    emb.server.reset();
    drop_engine_server(taken);
  }
  const EngineSettings& settings = app.settings().get<EngineSettings>();
  const std::string key = make_server_api_key();
  // The key is registered before any process receives it.
  if (settings.register_key) settings.register_key(key);
  const std::uint32_t threads = settings.threads.value_or(this_machine().threads);
  const fs::path folder = engine_dir(app);
  const fs::path program = server_program(app);
  const fs::path log_path = server_log_path(app, "embed");
  {
    std::error_code ec;
    ec = platform::create_private_dirs(folder);
    // Emptied once before the attempts, so the tail quoted on failure comes from this launch and
    // covers all of its attempts. The mode keeps a newly created log readable by its owner alone.
    const int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
  const AccelRung cpu{false, {}, 0};
  for (int attempt = 0; attempt < kEmbedAttempts; ++attempt) {
    // Another process may take the port between this choice and the server's own bind, so each
    // attempt picks afresh.
    const std::uint16_t port = pick_free_port();
    // Both batch sizes equal the context size because mean pooling needs a whole input within one
    // physical batch.
    std::vector<std::string> args = {"-m", common::utf8_lossy(model.native()), "--host", "127.0.0.1", "--port",
                                     std::to_string(port), "--ctx-size", std::to_string(kEmbedContext), "--batch-size",
                                     std::to_string(kEmbedContext), "--ubatch-size", std::to_string(kEmbedContext),
                                     "--threads", std::to_string(threads), "--parallel", "1", "--embedding",
                                     "--pooling", "mean"};
    for (auto& a : rung_server_args(cpu)) args.push_back(std::move(a));
    EngineServer candidate;
    try {
      candidate.child = spawn_server_process(folder, program, args, log_path, key);
    } catch (const common::OsError&) {
      continue;
    }
    // Recorded before the health wait, so a server that hangs while loading is already known.
    register_server_pid(static_cast<std::uint32_t>(candidate.child->pid()));
    if (!wait_server_healthy(*candidate.child, port, key, std::nullopt, settings)) continue;
    candidate.api_key = key;
    candidate.model_path = model;
    candidate.rung_index = 0;
    candidate.ctx_size = kEmbedContext;
    candidate.parallel = 1;
    candidate.port = port;
    // Stored only once healthy; a failed attempt leaves the state without a server.
    emb.server = std::move(candidate);
    return {port, key};
  }
  const std::string tail = server_log_tail(log_path);
  if (!tail.empty()) throw common::UserError("embedding server did not become healthy on GPU or CPU.\n\nEngine output:\n" + tail);
  throw common::UserError("embedding server did not become healthy on GPU or CPU (check engine install)");
}

}  // namespace

// No texts means an empty array without starting a server. Otherwise all texts go in one request,
// and the reply keeps the order of the response's `data` array. One malformed item fails the whole
// call, so the caller never receives a partial set.
core::Reply embed_texts(core::Call& call) {
  const auto model = call.arg<std::string>("modelPath");
  const auto texts = call.arg<std::vector<std::string>>("texts");
  if (texts.empty()) return core::Json::array();
  core::App& app = call.app();
  const auto [port, key] = ensure_embed_server(app, call.state<EmbState>("emb"), fs::path(model));

  core::Json input = core::Json::array();
  std::size_t longest = 0;
  for (const auto& t : texts) {
    input.push_back(t);
    longest = std::max(longest, t.size());
  }
  auto http = post_to(port, "/v1/embeddings", key, core::Json{{"input", input}}.dump());
  http.connect_timeout = std::chrono::milliseconds(0);
  const auto result = common::http::perform(http);
  // Only a failure before the response head means the server was out of reach. One that broke off
  // later goes on to the status check and then to the parsing step.
  if (!result.ok() && !result.error.head_received) throw common::UserError(embed_crash(app, "could not be reached while indexing your notes"));
  const int status = result.response.head.status;
  if (status < 200 || status > 299) {
    throw common::UserError("embedding server " + common::http::status_text(status) + " (inputs: " + std::to_string(texts.size()) +
                            ", longest " + std::to_string(longest) + " chars): " + (result.ok() ? result.response.body : ""));
  }
  json::Value value;
  try {
    // Thrown into the handler just below, so a body that broke off and one that is not JSON give
    // the same message.
    if (!result.ok()) throw json::Error("unreadable", std::nullopt);
    value = json::parse(result.response.body);
  } catch (const json::Error&) {
    throw common::UserError(embed_crash(app, "stopped while indexing your notes"));
  }
  const json::Value* data = value.is_object() ? value.find("data") : nullptr;
  if (!data || !data->is_array()) throw common::UserError("embeddings response missing data");
  core::Json out = core::Json::array();
  for (const auto& item : data->as_array()) {
    const json::Value* embedding = item.is_object() ? item.find("embedding") : nullptr;
    if (!embedding || !embedding->is_array()) throw common::UserError("embedding item missing vector");
    std::vector<float> v;
    v.reserve(embedding->as_array().size());
    for (const auto& x : embedding->as_array()) {
      if (!x.is_number()) throw common::UserError("embedding response contained a non-numeric value");
      v.push_back(static_cast<float>(x.as_number()));
    }
    normalize_embedding(v);
    core::Json vec = core::Json::array();
    for (float x : v) vec.push_back(float_json(x));
    out.push_back(std::move(vec));
  }
  return out;
}

}  // namespace vellumly::llm
