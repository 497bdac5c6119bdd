#include "fake_sync_service.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "support.hpp"

namespace vellumly::account::testing {

namespace {
constexpr int kStartTimeoutMs = 20'000;
}

FakeSyncService::FakeSyncService(const std::filesystem::path& log_file, const std::vector<std::string>& extra_args)
    : agent_(make_http_agent()) {
  std::vector<std::string> argv = {NODE_PROGRAM, FAKE_SYNC_SERVICE, "--port", "0", "--log", log_file.string()};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  const auto child = crypto::testing::spawn_child(argv, /*own_group=*/true);
  pid_ = child.pid;
  stdin_fd_ = child.stdin_fd;
  std::string line;
  pollfd pfd{child.stdout_fd, POLLIN, 0};
  // One read may bring only part of the line, so pieces are appended until a newline arrives. A
  // timeout, error or end of output just ends the loop; sscanf below then throws if either port is
  // absent.
  while (line.find('\n') == std::string::npos) {
    if (::poll(&pfd, 1, kStartTimeoutMs) <= 0) break;
    char buf[256];
    const ssize_t n = ::read(child.stdout_fd, buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  ::close(child.stdout_fd);
  if (std::sscanf(line.c_str(), "listening %d control %d", &port_, &control_port_) != 2)
    throw std::runtime_error("the fake sync service did not start: " + line);
}

FakeSyncService::~FakeSyncService() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

json::Value FakeSyncService::control(std::string_view path, const RequestBody& body) const {
  HttpPost request;
  request.url = "http://127.0.0.1:" + std::to_string(control_port_) + std::string(path);
  request.headers = {{"Content-Type", "application/json"}};
  request.body = body.dump();
  const auto answer = agent_->post(request);
  if (!answer || answer->status != 200) throw std::runtime_error("control " + std::string(path) + " failed");
  return json::parse(answer->body);
}

}  // namespace vellumly::account::testing
