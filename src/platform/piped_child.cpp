/*
 * Starts a program with its two output streams on separate pipes and owns the process until it is
 * collected. The caller reads from the descriptors, then calls reap() and asks for the exit code;
 * if it drops the object earlier, the destructor kills the group and waits. The reaped flag ties
 * this together: while it is false the pid is still ours to signal, and once it is true no more
 * signals or waits are issued.
 */
#include "platform/piped_child.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

extern char** environ;

namespace vellumly::platform {

namespace {
void close_fd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}
}  // namespace

std::optional<PipedChild> PipedChild::spawn(const ChildSpec& spec, int& error) {
  error = 0;
  if (spec.argv.empty()) {
    error = EINVAL;
    return std::nullopt;
  }
  int out[2];
  int err[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    error = errno;
    return std::nullopt;
  }
  if (pipe2(err, O_CLOEXEC) != 0) {
    error = errno;
    close(out[0]);
    close(out[1]);
    return std::nullopt;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The pipe ends are close-on-exec, but the copies made by dup2 are not, so the child keeps just
  // descriptors 1 and 2 of them.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  if (!spec.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, spec.cwd.c_str());
  pid_t pid = 0;
  const int rc = spawn_group_leader(spec.argv, spec.env, &actions, &pid);
  posix_spawn_file_actions_destroy(&actions);
  // Our copies of the write ends must go, or reading would never reach end of file after the child
  // closes its own.
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    error = rc;
    return std::nullopt;
  }
  PipedChild child;
  child.pid_ = pid;
  child.out_ = out[0];
  child.err_ = err[0];
  child.reaped_ = false;
  child.process_ = std::make_shared<const PidFd>(pid);
  return child;
}

// The source is left marked as reaped with no descriptors, so its destructor neither kills nor
// closes what now belongs to this object.
PipedChild::PipedChild(PipedChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_(std::exchange(other.out_, -1)),
      err_(std::exchange(other.err_, -1)),
      reaped_(std::exchange(other.reaped_, true)),
      exit_code_(other.exit_code_),
      process_(std::move(other.process_)) {}

PipedChild::~PipedChild() {
  close_fd(out_);
  close_fd(err_);
  if (!reaped_) {
    kill_group();
    reap();
  }
}

void PipedChild::kill_group() {
  // Until it is reaped the child's pid, and with it its group id, belongs to it.
  if (!reaped_ && pid_ > 0) kill(-pid_, SIGKILL);
}

bool PipedChild::reap() {
  if (reaped_) return true;
  int status = 0;
  pid_t r;
  while ((r = waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  // Set even when waiting failed, so that kill_group() cannot signal a pid that may no longer be
  // ours.
  reaped_ = true;
  if (r == pid_ && WIFEXITED(status)) exit_code_ = WEXITSTATUS(status);
  return r == pid_;
}

void PipedChild::close_stdout() { close_fd(out_); }
void PipedChild::close_stderr() { close_fd(err_); }

std::vector<std::string> current_environment(const std::vector<std::string>& drop) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    // Names are compared whole: dropping "PATH" removes "PATH=/bin" but keeps "PATHEXT=x". An
    // entry without "=" counts as a name in full.
    const std::string_view name = entry.substr(0, entry.find('='));
    bool skip = false;
    for (const auto& d : drop) skip = skip || d == name;
    if (!skip) out.emplace_back(entry);
  }
  return out;
}

}  // namespace vellumly::platform
