// A stand-in for the update host, on 127.0.0.1 only. GET /desktop/latest.json answers the
// update manifest for the package it was given; GET /package/vellumly.tar.gz serves that
// package. Every request line is appended to the log file; "listening PORT" is printed once it
// is ready.
//
//   fake-update-host --package P.tar.gz --signature P.tar.gz.minisig --version 1.1.0
//                    [--mode update|none|no-content|bad-signature|truncated|stall|no-platform]
//                    [--log requests.log] [--port N]
//
// Modes: "none" answers a manifest whose version is --version (give the running one);
// "no-content" answers 204; "bad-signature" serves the package with one byte changed;
// "truncated" announces the whole length and closes after half; "stall" sends the package's
// head and then nothing until the program ends; "no-platform" lists no package for Linux.
#include <httplib.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace {

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string base64(const std::string& in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += t[v >> 18 & 63];
    out += t[v >> 12 & 63];
    out += t[v >> 6 & 63];
    out += t[v & 63];
  }
  if (i + 1 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16;
    out += t[v >> 18 & 63];
    out += t[v >> 12 & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += t[v >> 18 & 63];
    out += t[v >> 12 & 63];
    out += t[v >> 6 & 63];
    out += '=';
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string package_path, signature_path, version = "1.1.0", mode = "update", log_path;
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << a << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--package") package_path = next();
    else if (a == "--signature") signature_path = next();
    else if (a == "--version") version = next();
    else if (a == "--mode") mode = next();
    else if (a == "--log") log_path = next();
    else if (a == "--port") port = std::stoi(next());
    else {
      std::cerr << "unknown option " << a << "\n";
      return 2;
    }
  }
  std::string package = package_path.empty() ? std::string() : read_all(package_path);
  const std::string signature = signature_path.empty() ? std::string() : read_all(signature_path);
  if (mode == "bad-signature" && !package.empty()) package[package.size() / 2] ^= 0x01;

  std::mutex mutex;
  std::atomic<bool> stopping{false};
  auto log = [&](const httplib::Request& req) {
    std::lock_guard lock(mutex);
    if (log_path.empty()) return;
    std::ofstream out(log_path, std::ios::app);
    out << req.method << " " << req.path;
    if (!req.params.empty()) {
      char sep = '?';
      for (const auto& [k, v] : req.params) {
        out << sep << k << "=" << v;
        sep = '&';
      }
    }
    out << "\n";
  };

  httplib::Server server;
  server.Get("/desktop/latest.json", [&](const httplib::Request& req, httplib::Response& res) {
    log(req);
    if (mode == "no-content") {
      res.status = 204;
      return;
    }
    const std::string host = "http://127.0.0.1:" + std::to_string(port);
    nlohmann::json platforms = nlohmann::json::object();
    if (mode != "no-platform") {
      platforms["linux-x86_64"] = {{"url", host + "/package/vellumly.tar.gz"}, {"signature", base64(signature)}};
    }
    nlohmann::json manifest = {{"version", version},
                               {"notes", "Fixes and improvements."},
                               {"pub_date", "2026-12-01T00:00:00Z"},
                               {"platforms", platforms}};
    res.set_content(manifest.dump(), "application/json");
  });
  server.Get("/package/vellumly.tar.gz", [&](const httplib::Request& req, httplib::Response& res) {
    log(req);
    if (mode == "truncated") {
      res.set_content_provider(package.size(), "application/gzip", [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
        if (offset >= package.size() / 2) return false;  // close early
        sink.write(package.data() + offset, package.size() / 2 - offset);
        return true;
      });
      return;
    }
    if (mode == "stall") {
      res.set_content_provider(package.size(), "application/gzip", [&](std::size_t, std::size_t, httplib::DataSink& sink) {
        while (!stopping && sink.is_writable()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return false;
      });
      return;
    }
    res.set_content(package, "application/gzip");
  });
  if (port == 0) port = server.bind_to_any_port("127.0.0.1");
  else if (!server.bind_to_port("127.0.0.1", port)) port = -1;
  if (port <= 0) {
    std::cerr << "could not listen\n";
    return 1;
  }
  std::cout << "listening " << port << std::endl;
  server.listen_after_bind();
  stopping = true;
  return 0;
}
