#include "shell/browser_door.hpp"

#include <httplib.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "common/os_error.hpp"
#include "shell/acl.hpp"
#include "shell/asset_scope.hpp"
#include "shell/mime.hpp"

namespace vellumly::shell {

int default_port() { return kDefaultPortBase + static_cast<int>(getuid() % kDefaultPortSpan); }

std::string new_launch_token() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not start");
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  char hex[sizeof bytes * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  return hex;
}

namespace {

bool same_secret(const std::string& a, const std::string& b) {
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string cookie_value(const httplib::Request& req, const std::string& name) {
  const std::string cookies = req.get_header_value("Cookie");
  std::size_t pos = 0;
  while (pos < cookies.size()) {
    std::size_t end = cookies.find(';', pos);
    if (end == std::string::npos) end = cookies.size();
    std::string part = cookies.substr(pos, end - pos);
    std::size_t start = part.find_first_not_of(' ');
    if (start != std::string::npos) part = part.substr(start);
    if (part.rfind(name + "=", 0) == 0) return part.substr(name.size() + 1);
    pos = end + 1;
  }
  return {};
}

std::string percent_decode(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

void common_headers(httplib::Response& res) {
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Referrer-Policy", "no-referrer");
  res.set_header("Cross-Origin-Resource-Policy", "same-origin");
  res.set_header("Cache-Control", "no-store");
}

void refuse(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  common_headers(res);
  res.set_content(text + "\n", "text/plain; charset=utf-8");
}

}  // namespace

struct BrowserDoor::Impl {
  httplib::Server server;
  std::mutex mutex;
  bool stop_requested = false;
  bool run_started = false;
  std::atomic<bool> run_done{false};
};

BrowserDoor::BrowserDoor(ShellCore& core, std::string token)
    : impl_(std::make_unique<Impl>()), core_(core), token_(std::move(token)) {}

BrowserDoor::~BrowserDoor() { stop(); }

std::string BrowserDoor::origin() const { return std::string("http://") + kLoopbackHost + ":" + std::to_string(port_); }

std::string BrowserDoor::launch_url() const { return origin() + "/?token=" + token_; }

bool BrowserDoor::bind(int port, std::string& error) {
  auto& svr = impl_->server;
  svr.new_task_queue = [] { return new httplib::ThreadPool(kDoorThreads); };
  svr.set_tcp_nodelay(true);
  // No SO_REUSEPORT: a second program must not be able to share the door's port.
  svr.set_socket_options([](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  svr.set_keep_alive_max_count(1u << 20);
  svr.set_keep_alive_timeout(kKeepAliveTimeoutSeconds);
  svr.set_payload_max_length(std::size_t{1} << 31);
  if (port == 0) {
    port_ = svr.bind_to_any_port(kLoopbackHost);
    if (port_ <= 0) {
      error = "could not listen on a free port of " + std::string(kLoopbackHost);
      return false;
    }
  } else {
    errno = 0;
    if (!svr.bind_to_port(kLoopbackHost, port)) {
      int err = errno;
      error = "could not listen on " + std::string(kLoopbackHost) + ":" + std::to_string(port) +
              (err ? " (" + common::os_error_text(err) + ")" : std::string()) +
              ". Another program, or another Vellumly, is using that port; start with --port N to choose another.";
      return false;
    }
    port_ = port;
  }

  core_.set_origins(DoorOrigins{origin(), origin()});
  const std::string host = std::string(kLoopbackHost) + ":" + std::to_string(port_);
  const std::string own_origin = origin();

  // Every request: the door's own Host and Origin, and the launch token.
  svr.set_pre_routing_handler([this, host, own_origin](const httplib::Request& req, httplib::Response& res) {
    // Compressing on the fly only costs time on a loopback connection (a 1 MiB answer took
    // longer to gzip than to send). The library offers no switch, so the request stops asking
    // for it; the request object is the server's own, not a constant.
    const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
    if (req.get_header_value("Host") != host) {
      refuse(res, 403, "Forbidden: unknown host");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.has_header("Origin") && req.get_header_value("Origin") != own_origin) {
      refuse(res, 403, "Forbidden: foreign origin");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.has_header("Sec-Fetch-Site")) {
      const auto site = req.get_header_value("Sec-Fetch-Site");
      if (site != "same-origin" && site != "none") {
        refuse(res, 403, "Forbidden: cross-site request");
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    if (req.method == "GET" && req.path == "/" && req.has_param("token")) {
      if (!same_secret(req.get_param_value("token"), token_)) {
        refuse(res, 403, "Forbidden: this address is out of date. Open the one Vellumly printed when it started.");
        return httplib::Server::HandlerResponse::Handled;
      }
      // Keep the token out of the address bar and history from here on.
      common_headers(res);
      res.set_header("Set-Cookie", std::string(kTokenCookie) + "=" + token_ + "; Path=/; HttpOnly; SameSite=Strict");
      res.set_redirect("/", 303);
      return httplib::Server::HandlerResponse::Handled;
    }
    std::string presented = cookie_value(req, kTokenCookie);
    if (presented.empty()) {
      const auto auth = req.get_header_value("Authorization");
      if (auth.rfind("Bearer ", 0) == 0) presented = auth.substr(7);
    }
    if (presented.empty() || !same_secret(presented, token_)) {
      refuse(res, 403, "Forbidden: open the address that Vellumly printed when it started.");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  svr.Post(R"(/ipc/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string name = percent_decode(req.matches[1].str());
    const std::string page = req.get_header_value(kPageHeader);
    common_headers(res);
    if (!core_.page_may_call(page)) {
      res.status = 409;
      res.set_content(core::Json("This Vellumly page was replaced by a newer one. Reload it to continue.").dump(),
                      "application/json");
      return;
    }
    std::promise<Outcome> promise;
    auto future = promise.get_future();
    auto shared = std::make_shared<std::promise<Outcome>>(std::move(promise));
    core_.invoke(name, req.body, page, kMainWindowLabel, [shared](Outcome o) { shared->set_value(std::move(o)); });
    Outcome outcome = future.get();
    switch (outcome.kind) {
      case Outcome::Kind::Ok:
        res.status = 200;
        res.set_content(outcome.value.dump(-1, ' ', false, core::Json::error_handler_t::replace), "application/json");
        break;
      case Outcome::Kind::Bytes:
        res.status = 200;
        res.set_content(reinterpret_cast<const char*>(outcome.bytes.data()), outcome.bytes.size(),
                        "application/octet-stream");
        break;
      case Outcome::Kind::Error:
        res.status = 400;
        res.set_content(outcome.value.dump(-1, ' ', false, core::Json::error_handler_t::replace), "application/json");
        break;
    }
  });

  svr.Get("/events", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string page = req.get_param_value("page");
    common_headers(res);
    if (page.empty()) return refuse(res, 400, "Bad request: the page id is missing");
    auto stream = core_.attach_page(page);
    res.set_chunked_content_provider(
        "application/x-ndjson",
        [this, stream](std::size_t, httplib::DataSink& sink) {
          auto line = stream->pop(kStreamKeepAlive);
          if (!line) {
            if (stream->closed()) {
              sink.done();
              return true;
            }
            static const char keep_alive[] = "\n";
            return sink.write(keep_alive, 1);
          }
          *line += '\n';
          return sink.write(line->data(), line->size());
        },
        [this, stream](bool) { core_.detach_page(stream); });
  });

  svr.Get(R"(/asset/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
    common_headers(res);
    const std::string requested = percent_decode(req.matches[1].str());
    auto resolution = resolve_asset(requested, core_.app().settings().home_dir, core_.app().data_dir());
    if (resolution.verdict == AssetVerdict::Missing) return refuse(res, 404, "Not found");
    if (resolution.verdict != AssetVerdict::Allowed) return refuse(res, 403, "Forbidden: outside the asset scope");
    std::error_code ec;
    auto size = std::filesystem::file_size(resolution.path, ec);
    auto file = std::make_shared<std::ifstream>(resolution.path, std::ios::binary);
    if (ec || !*file) return refuse(res, 404, "Not found");
    res.set_content_provider(
        static_cast<std::size_t>(size), mime_for(resolution.path.filename().string()),
        [file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          std::vector<char> buf(std::min<std::size_t>(length, 1 << 16));
          file->seekg(static_cast<std::streamoff>(offset));
          file->read(buf.data(), static_cast<std::streamsize>(buf.size()));
          auto got = file->gcount();
          if (got <= 0) return false;
          return sink.write(buf.data(), static_cast<std::size_t>(got));
        });
  });

  svr.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
    common_headers(res);
    std::string path = req.path == "/" ? "/index.html" : req.path;
    const auto& assets = *core_.context().assets;
    const AssetRecord* record = assets.find(path);
    if (!record) return refuse(res, 404, "Not found");
    auto bytes = assets.read(*record);
    if (!bytes) return refuse(res, 500, "The program's own files are damaged; reinstall Vellumly.");
    if (path.size() > 5 && path.compare(path.size() - 5, 5, ".html") == 0) {
      res.set_header("Content-Security-Policy", core_.context().page_policy(path));
    }
    res.set_content(std::move(*bytes), record->mime);
  });
  return true;
}

void BrowserDoor::run() {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stop_requested) return;
    impl_->run_started = true;
  }
  impl_->server.listen_after_bind();
  impl_->run_done = true;
}

void BrowserDoor::stop() {
  core_.close_pages();
  bool started;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stop_requested = true;
    started = impl_->run_started;
  }
  if (!started) return;
  // A stop that comes before the listening loop is up would be lost: wait for it.
  while (!impl_->server.is_running() && !impl_->run_done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  impl_->server.stop();
}

}  // namespace vellumly::shell
