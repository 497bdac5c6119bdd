// A stand-in for the inference server program, for tests and local runs. Tests install it as
// `llama-server` in the engine folder (or name it with VELLUMLY_LLAMA_SERVER). It speaks the
// parts of the real server's interface the engine relies on, on the host and port it is given:
//
//   llama-server --list-devices
//       "Available devices:" and then the lines of $FAKE_LLAMA_DEVICES (none by default).
//   llama-server -m MODEL --host H --port P [--api-key K] [server options...]
//       MODEL must be a file that begins with "GGUF". The key comes from --api-key or
//       $LLAMA_API_KEY; every /v1/ request must carry "Authorization: Bearer KEY" (else 401).
//       GET /health answers 503 while "loading", then 200. POST /v1/chat/completions answers
//       plainly (with timings.prompt_per_second) or as an event stream; POST /v1/embeddings
//       answers one vector per input, the same vector for the same text.
//
// Behaviour comes from the JSON file named by $FAKE_LLAMA_BEHAVIOUR:
//   {
//     "listDevicesDelayMs": 0,
//     "rungs": { "gpu:999": {...}, "gpu:24": {...}, "cpu": {...}, "embed": {...} },
//     "replies": [ {"match", "content", "reasoning", "chunks", "finish", "delayMs", "status"} ]
//   }
// A rung is "gpu:N" (from -ngl when --device is not "none"), "cpu", or "embed" (--embedding).
// Per rung: "loadMs" (default 50), "exitWhileLoading", "neverHealthy", "probeStatus",
// "probeDelayMs", "probeRate" (a number, or null for no timings), "dieAfterChats",
// "script" (raw stream steps: {"write": text}, {"writeHex": "c3"}, {"repeat": text, "bytes": n},
// {"sleepMs": n},
// {"exit": true} — _exit at once — and {"close": true}), "embedStatus", "embedBody",
// "vectors" (the "embedding" arrays to answer with), "tokens" (stream that many one-character
// deltas, for the benchmark).
// A reply rule answers the first streamed or plain chat whose messages' text contains "match";
// "chunks" splits its content into that many deltas; status >= 400 rejects; else "OK.".
// "holdWhile" names a file: a streamed reply sends its first delta only once that file is gone,
// so a test decides when an answer moves on rather than guessing how long a step takes.
//
// $FAKE_LLAMA_LOG gets one JSON line per start {"pid","argv"} and per request
// {"method","path","auth","body"}, the body as received.
#include <fcntl.h>
#include <httplib.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using nlohmann::json;

namespace {

std::mutex log_mutex;

void log_line(const json& entry) {
  const char* path = std::getenv("FAKE_LLAMA_LOG");
  if (!path || !*path) return;
  std::string line = entry.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  std::lock_guard lock(log_mutex);
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!write(fd, line.data(), line.size());
  close(fd);
}

json read_behaviour() {
  const char* path = std::getenv("FAKE_LLAMA_BEHAVIOUR");
  if (!path || !*path) return json::object();
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  json j = json::parse(ss.str(), nullptr, false);
  return j.is_object() ? j : json::object();
}

// How often a held reply looks for its file.
constexpr long kHoldPollMs = 20;

void sleep_ms(long ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

long num(const json& j, const char* key, long fallback) {
  auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<long>() : fallback;
}

std::string messages_text(const json& body) {
  std::string text;
  auto it = body.find("messages");
  if (it == body.end() || !it->is_array()) return text;
  for (const auto& m : *it) {
    if (m.is_object() && m.contains("content") && m["content"].is_string()) text += m["content"].get<std::string>() + "\n";
  }
  return text;
}

std::string chunk_json(const json& delta, const json& finish) {
  json c = {{"object", "chat.completion.chunk"}, {"choices", json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}};
  return "data: " + c.dump() + "\n\n";
}

// Splits text into n pieces of whole characters (as even as the characters allow).
std::vector<std::string> split_text(const std::string& text, long n) {
  std::vector<std::string> chars;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 1;
    while (i + len < text.size() && (static_cast<unsigned char>(text[i + len]) & 0xC0) == 0x80) ++len;
    chars.push_back(text.substr(i, len));
    i += len;
  }
  if (n < 1) n = 1;
  if (static_cast<std::size_t>(n) > chars.size()) n = static_cast<long>(std::max<std::size_t>(chars.size(), 1));
  std::vector<std::string> out(static_cast<std::size_t>(n));
  for (std::size_t i = 0; i < chars.size(); ++i) out[i * static_cast<std::size_t>(n) / chars.size()] += chars[i];
  return out;
}

std::vector<float> embedding_of(const std::string& text) {
  std::vector<float> v(8);
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  for (std::size_t i = 0; i < v.size(); ++i) {
    h = (h ^ (i + 1)) * 1099511628211ull;
    v[i] = static_cast<float>(static_cast<int>(h % 2001) - 1000) / 100.0f;
  }
  return v;
}

const std::set<std::string> kValued = {"-m", "--host", "--port", "--api-key", "--ctx-size", "--batch-size", "--ubatch-size",
                                       "--threads", "--threads-batch", "--parallel", "--flash-attn", "--cache-type-k",
                                       "--cache-type-v", "--device", "-ngl", "--pooling"};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  json behaviour = read_behaviour();

  if (args.size() == 1 && args[0] == "--list-devices") {
    sleep_ms(num(behaviour, "listDevicesDelayMs", 0));
    std::cout << "Available devices:\n";
    if (const char* devices = std::getenv("FAKE_LLAMA_DEVICES")) std::cout << devices << "\n";
    return 0;
  }

  std::string model, host = "127.0.0.1", key, device = "auto", ngl = "0";
  int port = 8080;
  bool embedding = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--embedding") {
      embedding = true;
      continue;
    }
    if (!kValued.count(a) || i + 1 >= args.size()) {
      std::cerr << "error: invalid argument: " << a << "\n";
      return 1;
    }
    const std::string& v = args[++i];
    if (a == "-m") model = v;
    else if (a == "--host") host = v;
    else if (a == "--port") port = std::atoi(v.c_str());
    else if (a == "--api-key") key = v;
    else if (a == "--device") device = v;
    else if (a == "-ngl") ngl = v;
  }
  if (key.empty()) {
    if (const char* k = std::getenv("LLAMA_API_KEY")) key = k;
  }
  log_line({{"pid", getpid()}, {"argv", args}});

  const std::string rung = embedding ? "embed" : device == "none" ? "cpu" : "gpu:" + ngl;
  json rb = json::object();
  if (behaviour.contains("rungs") && behaviour["rungs"].contains(rung)) rb = behaviour["rungs"][rung];
  const json replies = behaviour.value("replies", json::array());

  std::cout << "main: loading model from '" << model << "' (rung " << rung << ")" << std::endl;
  {
    std::ifstream in(model, std::ios::binary);
    char magic[4] = {0};
    if (!in.read(magic, 4) || std::string(magic, 4) != "GGUF") {
      std::cerr << "llama_model_load: error loading model: failed to load model '" << model << "'" << std::endl;
      std::cerr << "main: failed to load model" << std::endl;
      return 1;
    }
  }

  httplib::Server server;
  std::atomic<bool> ready{false};
  std::atomic<long> chats{0};
  const long die_after = num(rb, "dieAfterChats", -1);

  // True (with a 401 answer) when the request lacks the key.
  auto refused = [&](const httplib::Request& req, httplib::Response& res) {
    if (key.empty() || req.get_header_value("Authorization") == "Bearer " + key) return false;
    res.status = 401;
    res.set_content(R"({"error":{"code":401,"message":"Invalid API Key"}})", "application/json");
    return true;
  };
  auto log_request = [&](const httplib::Request& req) {
    log_line({{"method", req.method}, {"path", req.path}, {"auth", req.get_header_value("Authorization")}, {"body", req.body}});
  };

  server.Get("/health", [&](const httplib::Request& req, httplib::Response& res) {
    log_request(req);
    if (!ready) {
      res.status = 503;
      res.set_content(R"({"error":{"code":503,"message":"Loading model"}})", "application/json");
      return;
    }
    res.set_content(R"({"status":"ok"})", "application/json");
  });

  auto after_chat = [&] {
    if (die_after >= 0 && ++chats >= die_after) {
      std::thread([] {
        sleep_ms(100);
        std::cerr << "fake: dying after its chats" << std::endl;
        _exit(3);
      }).detach();
    }
  };

  server.Post("/v1/chat/completions", [&](const httplib::Request& req, httplib::Response& res) {
    log_request(req);
    if (refused(req, res)) return;
    json body = json::parse(req.body, nullptr, false);
    if (!body.is_object()) {
      res.status = 400;
      return;
    }
    const bool stream = body.value("stream", false);
    const std::string text = messages_text(body);
    json rule = json::object();
    for (const auto& r : replies) {
      if (r.is_object() && r.contains("match") && text.find(r["match"].get<std::string>()) != std::string::npos) {
        rule = r;
        break;
      }
    }
    if (!stream) {
      sleep_ms(num(rb, "probeDelayMs", 0));
      const long status = num(rb, "probeStatus", num(rule, "status", 200));
      if (status >= 400) {
        res.status = static_cast<int>(status);
        res.set_content(R"({"error":{"message":"rejected"}})", "application/json");
        return;
      }
      json answer = {{"choices", json::array({{{"index", 0},
                                               {"message", {{"role", "assistant"}, {"content", rule.value("content", "OK.")}}},
                                               {"finish_reason", "stop"}}})}};
      if (!rb.contains("probeRate")) answer["timings"] = {{"prompt_per_second", 500.0}};
      else if (rb["probeRate"].is_number()) answer["timings"] = {{"prompt_per_second", rb["probeRate"]}};
      res.set_content(answer.dump(), "application/json");
      return;
    }
    const long status = num(rule, "status", 200);
    if (status >= 400) {
      res.status = static_cast<int>(status);
      res.set_content(R"({"error":{"message":"rejected"}})", "application/json");
      return;
    }
    if (rb.contains("script")) {
      json script = rb["script"];
      res.set_chunked_content_provider("text/event-stream", [script, after_chat](std::size_t, httplib::DataSink& sink) {
        for (const auto& step : script) {
          if (step.contains("write")) {
            const std::string w = step["write"].get<std::string>();
            if (!sink.write(w.data(), w.size())) return false;
          } else if (step.contains("writeHex")) {
            // Bytes that are no text on their own (half a character), as hexadecimal digits.
            const std::string hex = step["writeHex"].get<std::string>();
            std::string bytes;
            for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
            if (!sink.write(bytes.data(), bytes.size())) return false;
          } else if (step.contains("repeat")) {
            const std::string unit = step["repeat"].get<std::string>();
            std::string block;
            while (block.size() < 65536) block += unit;
            long left = step.value("bytes", 0L);
            while (left > 0) {
              const std::size_t n = std::min<std::size_t>(block.size(), static_cast<std::size_t>(left));
              if (!sink.write(block.data(), n)) return false;
              left -= static_cast<long>(n);
            }
          } else if (step.contains("sleepMs")) {
            sleep_ms(step["sleepMs"].get<long>());
          } else if (step.contains("exit")) {
            _exit(4);
          } else if (step.contains("close")) {
            break;
          }
        }
        sink.done();
        after_chat();
        return true;
      });
      return;
    }
    const long tokens = num(rb, "tokens", 0);
    const std::string content = rule.value("content", "OK.");
    const std::string reasoning = rule.value("reasoning", "");
    const long chunks = num(rule, "chunks", 1);
    const long delay = num(rule, "delayMs", 0);
    const json finish = rule.contains("finish") ? rule["finish"] : json("stop");
    const std::string hold = rule.value("holdWhile", "");
    res.set_chunked_content_provider("text/event-stream", [=](std::size_t, httplib::DataSink& sink) {
      auto put = [&](const std::string& s) { return sink.write(s.data(), s.size()); };
      while (!hold.empty() && access(hold.c_str(), F_OK) == 0) {
        if (sink.is_writable && !sink.is_writable()) return false;
        sleep_ms(kHoldPollMs);
      }
      if (tokens > 0) {
        const std::string one = chunk_json({{"content", "x"}}, nullptr);
        std::string batch;
        for (long i = 0; i < tokens; ++i) {
          batch += one;
          if (batch.size() > 16384) {
            if (!put(batch)) return false;
            batch.clear();
          }
        }
        if (!batch.empty() && !put(batch)) return false;
      } else {
        if (!reasoning.empty()) {
          for (const auto& piece : split_text(reasoning, chunks)) {
            sleep_ms(delay);
            if (!put(chunk_json({{"reasoning_content", piece}}, nullptr))) return false;
          }
        }
        for (const auto& piece : split_text(content, chunks)) {
          sleep_ms(delay);
          if (!put(chunk_json({{"content", piece}}, nullptr))) return false;
        }
      }
      if (!put(chunk_json(json::object(), finish)) || !put("data: [DONE]\n\n")) return false;
      sink.done();
      after_chat();
      return true;
    });
  });

  server.Post("/v1/embeddings", [&](const httplib::Request& req, httplib::Response& res) {
    log_request(req);
    if (refused(req, res)) return;
    if (rb.contains("embedStatus")) {
      res.status = rb["embedStatus"].get<int>();
      res.set_content(rb.value("embedBody", ""), "text/plain");
      return;
    }
    if (rb.contains("embedBody")) {
      res.set_content(rb["embedBody"].get<std::string>(), "application/json");
      return;
    }
    json body = json::parse(req.body, nullptr, false);
    json data = json::array();
    if (rb.contains("vectors")) {
      for (std::size_t i = 0; i < rb["vectors"].size(); ++i) data.push_back({{"index", i}, {"embedding", rb["vectors"][i]}});
    } else if (body.is_object() && body.contains("input") && body["input"].is_array()) {
      std::size_t i = 0;
      for (const auto& t : body["input"]) data.push_back({{"index", i++}, {"embedding", embedding_of(t.is_string() ? t.get<std::string>() : t.dump())}});
    }
    res.set_content(json{{"object", "list"}, {"data", data}}.dump(), "application/json");
  });

  if (!server.bind_to_port(host, port)) {
    std::cerr << "main: couldn't bind HTTP server socket, hostname: " << host << ", port: " << port << std::endl;
    return 1;
  }
  std::cout << "main: server is listening on http://" << host << ":" << port << " - starting the main loop" << std::endl;

  std::thread loader([&] {
    sleep_ms(num(rb, "loadMs", 50));
    if (rb.value("exitWhileLoading", false)) {
      std::cerr << "llama_init_from_model: failed to initialize the context: device lost" << std::endl;
      _exit(1);
    }
    if (rb.value("neverHealthy", false)) return;
    std::cout << "main: model loaded" << std::endl;
    ready = true;
  });
  loader.detach();
  server.listen_after_bind();
  return 0;
}
