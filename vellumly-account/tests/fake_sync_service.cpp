/*
 * Runs a Node program as a child process for tests and talks to it over local HTTP. The
 * constructor spawns it, waits for the line on its stdout that names two ports, and stores them;
 * control() posts JSON to the second. The child's stdin pipe is held open for the object's
 * lifetime, and the destructor closes it, then kills and reaps the child.
 */
#include "fake_sync_service.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

extern char** environ;

namespace vellumly::account::testing {

namespace {
constexpr int kStartTimeoutMs = 20'000;
}

FakeSyncService::FakeSyncService(const std::filesystem::path& log_file) : agent_(make_http_agent()) {
  int in_pipe[2], out_pipe[2];
  // Close-on-exec keeps the parent's pipe ends out of the child; the dup2 actions below make
  // copies on 0 and 1 that survive the exec.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Together with group 0 this gives the child a new group numbered like its pid, so the
  // destructor's kill(-pid_) also reaches processes the child started in that group.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  const std::string log = log_file.string();
  const char* argv[] = {NODE_PROGRAM, FAKE_SYNC_SERVICE, "--port", "0", "--log", log.c_str(), nullptr};
  const int rc = ::posix_spawn(&pid_, NODE_PROGRAM, &actions, &attr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  stdin_fd_ = in_pipe[1];
  if (rc != 0) {
    ::close(out_pipe[0]);
    throw std::runtime_error("cannot start the fake sync service");
  }
  std::string line;
  pollfd pfd{out_pipe[0], POLLIN, 0};
  while (line.find('\n') == std::string::npos) {
    // The timeout applies to each wait, not to the start as a whole; the loop is there because the
    // line may arrive in several reads.
    if (::poll(&pfd, 1, kStartTimeoutMs) <= 0) break;
    char buf[256];
    const ssize_t n = ::read(out_pipe[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out_pipe[0]);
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
