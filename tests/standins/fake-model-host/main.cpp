// A stand-in for the model hosting service and the engine download host, on 127.0.0.1 only,
// serving the files of one folder.
//
//   fake-model-host --root DIR [--port N] [--log FILE] [--knobs FILE] [--tls CERT KEY]
//
// Prints "listening PORT" once it is ready. Routes:
//   POST /api/models/{repo}/paths-info/main   body {"paths": [...]}: for each path that is a file
//        DIR/{repo}/{path}, {"type":"file","path","size","oid","lfs":{"oid": sha256,"size",
//        "pointerSize"}} in an array (files that do not exist are left out);
//   GET  /{repo}/resolve/main/{file}          302 to /blobs/{repo}/{file};
//   GET  /blobs/{repo}/{file}                 the bytes of DIR/{repo}/{file};
//   GET  /{name}                              the bytes of DIR/{name} (engine archives).
// Byte routes honour "Range: bytes=N-" (206 with "Content-Range: bytes N-L/S"; N at or past the
// end: 416 with "bytes */S").
//
// Knobs: a JSON file read again on every request (a changed file starts the status sequences
// over), so a test can change behaviour between requests:
//   "status": {"paths-info": [429, 429], "resolve": [503], "blob": [], "file": []}
//        statuses answered in order to the first requests of that route, then normal answers;
//   "throttle_chunk": bytes per piece, "throttle_ms": wait after each piece (so a kill lands
//        mid-file);
//   "stall_ms": wait before the first byte of a body;
//   "drop_after": close the connection after this many body bytes ("drop_requests": only in the
//        first N byte requests);
//   "ignore_range": answer 200 with the whole file to a range request;
//   "flip_byte": offset of a byte sent inverted;
//   "omit_length": send bodies chunked, without Content-Length;
//   "digests": {"path": "digest"} paths-info digests to answer instead of the real ones;
//   "omit_lfs_size": leave "size" out of "lfs" (the element's own "size" stays);
//   "redirect_to": an absolute address the resolve route redirects to instead.
// Log: one JSON line per request: {"method","path","range"} (range "" when absent).
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

fs::path g_root;
std::string g_log_path;
std::string g_knobs_path;
std::mutex g_mutex;  // the log, the knobs and the counters
std::string g_knobs_text;
Json g_knobs = Json::object();
std::map<std::string, std::size_t> g_counters;
std::map<std::string, std::pair<std::string, std::string>> g_digests;  // path -> (stamp, digest)

void log_request(const httplib::Request& q) {
  if (g_log_path.empty()) return;
  Json line{{"method", q.method}, {"path", q.path}, {"range", q.get_header_value("Range")}};
  std::ofstream out(g_log_path, std::ios::app);
  out << line.dump() << "\n";
}

Json knobs() {
  std::lock_guard lock(g_mutex);
  if (!g_knobs_path.empty()) {
    std::ifstream in(g_knobs_path);
    std::stringstream text;
    text << in.rdbuf();
    if (text.str() != g_knobs_text) {
      g_knobs_text = text.str();
      Json parsed = Json::parse(g_knobs_text, nullptr, false);
      g_knobs = parsed.is_object() ? parsed : Json::object();
      g_counters.clear();
    }
  }
  return g_knobs;
}

// The next forced status of a route, or 0.
int forced_status(const Json& k, const std::string& route) {
  if (!k.contains("status") || !k["status"].contains(route)) return 0;
  const Json& seq = k["status"][route];
  std::lock_guard lock(g_mutex);
  std::size_t& n = g_counters[route];
  if (!seq.is_array() || n >= seq.size()) return 0;
  return seq[n++].get<int>();
}

std::string sha256_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in.gcount() > 0) EVP_DigestUpdate(ctx, buf.data(), static_cast<std::size_t>(in.gcount()));
  }
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, d, &n);
  EVP_MD_CTX_free(ctx);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += hex[d[i] >> 4];
    out += hex[d[i] & 15];
  }
  return out;
}

std::string cached_digest(const fs::path& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return {};
  const std::string stamp = std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
                            std::to_string(st.st_mtim.tv_nsec);
  {
    std::lock_guard lock(g_mutex);
    auto it = g_digests.find(path.string());
    if (it != g_digests.end() && it->second.first == stamp) return it->second.second;
  }
  std::string digest = sha256_file(path);
  std::lock_guard lock(g_mutex);
  g_digests[path.string()] = {stamp, digest};
  return digest;
}

// No "..": the stand-in serves its folder and nothing else.
bool safe_relative(const std::string& p) {
  if (p.empty() || p.front() == '/') return false;
  for (const auto& part : fs::path(p)) {
    if (part == "..") return false;
  }
  return true;
}

void answer_paths_info(const httplib::Request& q, httplib::Response& r, const std::string& repo) {
  const Json k = knobs();
  if (int s = forced_status(k, "paths-info")) {
    r.status = s;
    r.set_content("{\"error\":\"forced\"}", "application/json");
    return;
  }
  Json body = Json::parse(q.body, nullptr, false);
  Json out = Json::array();
  if (body.is_object() && body["paths"].is_array()) {
    for (const auto& p : body["paths"]) {
      if (!p.is_string() || !safe_relative(repo + "/" + p.get<std::string>())) continue;
      const fs::path file = g_root / repo / p.get<std::string>();
      std::error_code ec;
      if (!fs::is_regular_file(file, ec)) continue;
      const auto size = fs::file_size(file, ec);
      std::string digest = cached_digest(file);
      if (k.contains("digests") && k["digests"].contains(p.get<std::string>())) digest = k["digests"][p.get<std::string>()];
      Json lfs{{"oid", digest}, {"size", size}, {"pointerSize", 134}};
      if (k.value("omit_lfs_size", false)) lfs.erase("size");
      out.push_back({{"type", "file"}, {"oid", "0000000000000000000000000000000000000000"}, {"size", size},
                     {"path", p.get<std::string>()}, {"lfs", lfs}});
    }
  }
  r.set_content(out.dump(), "application/json");
}

void serve_bytes(const httplib::Request& q, httplib::Response& r, const fs::path& file, const std::string& route) {
  const Json k = knobs();
  if (int s = forced_status(k, route)) {
    r.status = s;
    r.set_content("forced", "text/plain");
    return;
  }
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) {
    r.status = 404;
    r.set_content("not found", "text/plain");
    return;
  }
  const std::uint64_t size = fs::file_size(file, ec);
  std::uint64_t start = 0;
  const std::string range = q.get_header_value("Range");
  // Ranges are ours to answer: httplib would otherwise cut the body a second time.
  const_cast<httplib::Request&>(q).ranges.clear();
  if (!range.empty() && !k.value("ignore_range", false)) {
    std::uint64_t n = 0;
    if (std::sscanf(range.c_str(), "bytes=%lu-", &n) == 1) start = n;
    if (start >= size) {
      r.status = 416;
      r.set_header("Content-Range", "bytes */" + std::to_string(size));
      return;
    }
    r.status = 206;
    r.set_header("Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(size - 1) + "/" + std::to_string(size));
  } else {
    r.status = 200;
  }
  const std::uint64_t chunk = k.value("throttle_chunk", std::uint64_t{1} << 16);
  const int throttle_ms = k.value("throttle_ms", 0);
  const int stall_ms = k.value("stall_ms", 0);
  std::int64_t drop_after = k.value("drop_after", std::int64_t{-1});
  if (drop_after >= 0 && k.contains("drop_requests")) {
    std::lock_guard lock(g_mutex);
    if (g_counters["drops"]++ >= k["drop_requests"].get<std::size_t>()) drop_after = -1;
  }
  const std::int64_t flip = k.value("flip_byte", std::int64_t{-1});
  auto in = std::make_shared<std::ifstream>(file, std::ios::binary);
  auto sent = std::make_shared<std::uint64_t>(0);
  auto provide = [=](std::size_t offset, httplib::DataSink& sink) -> bool {
    if (offset == 0 && stall_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(stall_ms));
    const std::uint64_t pos = start + offset;
    if (pos >= size) {
      sink.done();
      return true;
    }
    std::uint64_t want = std::min<std::uint64_t>(chunk, size - pos);
    if (drop_after >= 0) {
      if (*sent >= static_cast<std::uint64_t>(drop_after)) return false;
      want = std::min<std::uint64_t>(want, static_cast<std::uint64_t>(drop_after) - *sent);
    }
    std::string buf(want, '\0');
    in->seekg(static_cast<std::streamoff>(pos));
    in->read(buf.data(), static_cast<std::streamsize>(want));
    if (flip >= 0 && static_cast<std::uint64_t>(flip) >= pos && static_cast<std::uint64_t>(flip) < pos + want) {
      buf[static_cast<std::size_t>(static_cast<std::uint64_t>(flip) - pos)] ^= static_cast<char>(0xff);
    }
    if (!sink.write(buf.data(), buf.size())) return false;
    *sent += want;
    if (throttle_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(throttle_ms));
    return true;
  };
  if (k.value("omit_length", false)) {
    r.set_chunked_content_provider("application/octet-stream", provide);
  } else {
    r.set_content_provider(static_cast<std::size_t>(size - start), "application/octet-stream",
                           [provide](std::size_t offset, std::size_t, httplib::DataSink& sink) { return provide(offset, sink); });
  }
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  std::string cert, key;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << a << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--port") port = std::stoi(next());
    else if (a == "--root") g_root = next();
    else if (a == "--log") g_log_path = next();
    else if (a == "--knobs") g_knobs_path = next();
    else if (a == "--tls") {
      cert = next();
      key = next();
    } else {
      std::cerr << "unknown option " << a << "\n";
      return 2;
    }
  }
  if (g_root.empty()) {
    std::cerr << "--root is required\n";
    return 2;
  }
  std::unique_ptr<httplib::Server> owner;
  if (cert.empty()) owner = std::make_unique<httplib::Server>();
  else owner = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
  if (!owner->is_valid()) {
    std::cerr << "could not load the certificate\n";
    return 1;
  }
  httplib::Server& server = *owner;
  // Logged on arrival, so a transfer cut short by a kill is in the log too.
  server.set_pre_routing_handler([](const httplib::Request& q, httplib::Response&) {
    {
      std::lock_guard lock(g_mutex);
      log_request(q);
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server.Post(R"(/api/models/(.+)/paths-info/main)", [](const httplib::Request& q, httplib::Response& r) {
    answer_paths_info(q, r, q.matches[1]);
  });
  server.Get(R"(/(.+)/resolve/main/(.+))", [](const httplib::Request& q, httplib::Response& r) {
    const Json k = knobs();
    if (int s = forced_status(k, "resolve")) {
      r.status = s;
      r.set_content("forced", "text/plain");
      return;
    }
    const std::string repo = q.matches[1], file = q.matches[2];
    r.status = 302;
    r.set_header("Location", k.value("redirect_to", "/blobs/" + repo + "/" + file));
  });
  server.Get(R"(/blobs/(.+))", [](const httplib::Request& q, httplib::Response& r) {
    const std::string rel = q.matches[1];
    if (!safe_relative(rel)) {
      r.status = 404;
      return;
    }
    serve_bytes(q, r, g_root / rel, "blob");
  });
  server.Get(R"(/([^/]+))", [](const httplib::Request& q, httplib::Response& r) {
    const std::string rel = q.matches[1];
    if (!safe_relative(rel)) {
      r.status = 404;
      return;
    }
    serve_bytes(q, r, g_root / rel, "file");
  });
  server.set_default_headers({});
  server.new_task_queue = [] { return new httplib::ThreadPool(16); };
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
