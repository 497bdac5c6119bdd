// A stand-in for the feedback service, on 127.0.0.1 only. It answers POST /v1/feedback with
// the status and body it was started with, writes every request body it receives (one per
// line) to the log file, and prints "listening PORT" once it is ready.
//
//   fake-feedback-service --status 202 --body '{"id":"r-1"}' --log received.jsonl [--port N]
//
// With --check-proof it answers 400 when the body's nonce does not give the digest of its
// message and report 20 leading zero bits, the way the real service turns away reports.
#include <httplib.h>
#include <openssl/sha.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>

namespace {

std::string hex(const unsigned char* d, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[d[i] >> 4];
    out += digits[d[i] & 15];
  }
  return out;
}

int zero_bits(const unsigned char* d, std::size_t n) {
  int bits = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (d[i] == 0) {
      bits += 8;
      continue;
    }
    for (int b = 7; b >= 0 && !(d[i] & (1 << b)); --b) ++bits;
    break;
  }
  return bits;
}

bool proof_holds(const std::string& body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object() || !j["message"].is_string() || !j["diagnostics"].is_string() || !j["nonce"].is_number_unsigned() ||
      !j["ts"].is_number_integer()) {
    return false;
  }
  std::string text = j["message"].get<std::string>() + "\n" + j["diagnostics"].get<std::string>();
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  std::string proof = std::to_string(j["ts"].get<long long>()) + "." + std::to_string(j["nonce"].get<unsigned long long>()) +
                      "." + hex(d, sizeof d);
  SHA256(reinterpret_cast<const unsigned char*>(proof.data()), proof.size(), d);
  return zero_bits(d, sizeof d) >= 20;
}

}  // namespace

int main(int argc, char** argv) {
  int status = 202;
  std::string body;
  std::string log_path;
  int port = 0;
  bool check_proof = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << a << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--status") status = std::stoi(next());
    else if (a == "--body") body = next();
    else if (a == "--log") log_path = next();
    else if (a == "--port") port = std::stoi(next());
    else if (a == "--check-proof") check_proof = true;
    else {
      std::cerr << "unknown option " << a << "\n";
      return 2;
    }
  }
  std::mutex mutex;
  httplib::Server server;
  server.Post("/v1/feedback", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mutex);
      if (!log_path.empty()) {
        std::ofstream log(log_path, std::ios::app);
        log << req.get_header_value("Content-Type") << "\t" << req.body << "\n";
      }
    }
    if (check_proof && !proof_holds(req.body)) {
      res.status = 400;
      res.set_content("bad proof of work", "text/plain");
      return;
    }
    res.status = status;
    if (!body.empty()) res.set_content(body, "application/json");
  });
  if (port == 0) port = server.bind_to_any_port("127.0.0.1");
  else if (!server.bind_to_port("127.0.0.1", port)) port = -1;
  if (port <= 0) {
    std::cerr << "could not listen\n";
    return 1;
  }
  std::cout << "listening " << port << std::endl;
  server.listen_after_bind();
  return 0;
}
