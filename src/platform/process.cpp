/*
 * Runs child programs in three ways: waiting without a limit, handing back an owned child, or
 * capturing output up to a deadline. Each child leads its own process group, so a signal to the
 * negative pid reaches the descendants that stayed in it. An owned child remains unreaped until
 * kill_and_reap(), which keeps its pid from being reused while it may still be signalled. End of
 * output and end of process are separate events, so output is read first and the process is waited
 * for afterwards.
 */
#include "platform/process.hpp"

#include "platform/piped_child.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>
#include <signal.h>

#include <cerrno>
#include <utility>

extern char** environ;

namespace vellumly::platform {

RunResult run_and_wait(const std::vector<std::string>& argv, Output output) {
  RunResult result;
  if (argv.empty()) {
    result.spawn_error = EINVAL;
    return result;
  }
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    result.spawn_error = errno;
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (output == Output::Capture) {
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  } else {
    // The child gets no copy of the pipe here, so the read loop below meets end of file at once
    // and long-lived grandchildren cannot hold it up.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group whose id is the child's own pid.
  posix_spawnattr_setpgroup(&attr, 0);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // While we held this end open, the read loop would never see end of file.
  close(pipe_fds[1]);
  if (rc != 0) {
    close(pipe_fds[0]);
    result.spawn_error = rc;
    return result;
  }
  result.started = true;
  char buf[4096];
  for (;;) {
    ssize_t n = read(pipe_fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Reading goes on past the limit and the surplus is thrown away; a child facing a full pipe
    // would otherwise block and never end.
    if (result.output.size() < kMaxCapturedOutput) {
      result.output.append(buf, static_cast<size_t>(n));
      if (result.output.size() > kMaxCapturedOutput) result.output.resize(kMaxCapturedOutput);
    }
  }
  close(pipe_fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

}  // namespace vellumly::platform

namespace vellumly::platform {

namespace {

// A pidfd turns readable when its process ends, even before it is reaped. A timeout of 0 asks
// without waiting.
bool process_ended(int pidfd, int timeout_ms) {
  pollfd p{pidfd, POLLIN, 0};
  int rc;
  while ((rc = poll(&p, 1, timeout_ms)) < 0 && errno == EINTR) {
  }
  return rc > 0;
}

}  // namespace

std::vector<std::string> environment_with(const std::vector<std::string>& replace) {
  std::vector<std::string> names;
  for (const auto& r : replace) names.push_back(r.substr(0, r.find('=')));
  // The old entries are removed before the new ones are appended, so no name appears twice because
  // of them: "LANG=C" drops an inherited "LANG=de" and is added at the end.
  std::vector<std::string> out = current_environment(names);
  out.insert(out.end(), replace.begin(), replace.end());
  return out;
}

ChildProcess::~ChildProcess() { kill_and_reap(); }

// Pid 0 marks an object that owns nothing, so the source's destructor does no killing.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)), pidfd_(std::move(other.pidfd_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The child held so far is ended before its pid is overwritten, since nothing else would reap
    // it.
    kill_and_reap();
    pid_ = std::exchange(other.pid_, 0);
    pidfd_ = std::move(other.pidfd_);
  }
  return *this;
}

std::optional<bool> ChildProcess::running() const {
  if (pid_ <= 0) return false;
  if (!pidfd_.valid()) return std::nullopt;
  return !process_ended(pidfd_.fd(), 0);
}

bool ChildProcess::wait_for_exit(std::chrono::milliseconds limit) const {
  if (pid_ <= 0) return true;
  // Without a pidfd the end cannot be observed, so false means "not known to have ended".
  if (!pidfd_.valid()) return false;
  return process_ended(pidfd_.fd(), static_cast<int>(limit.count()));
}

void ChildProcess::kill_and_reap() {
  if (pid_ <= 0) return;
  // The pid stays ours until it is reaped below, so its group cannot be someone else's.
  if (kill(-pid_, SIGKILL) != 0) kill(pid_, SIGKILL);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // Clearing the pid makes a second call, or the destructor after an explicit call, do nothing.
  pid_ = 0;
  pidfd_ = PidFd();
}

std::optional<ChildProcess> spawn_child(const SpawnSpec& spec, int* error) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (spec.output_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, spec.output_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (spec.error_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, spec.error_fd, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // File actions run in order, so this must follow the dup2 calls, whose source descriptors are
  // usually 3 or higher and would already be closed.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!spec.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, spec.cwd.c_str());
  std::vector<std::string> argv{spec.program.string()};
  argv.insert(argv.end(), spec.args.begin(), spec.args.end());
  pid_t pid = 0;
  const int rc = spawn_group_leader(argv, spec.env, &actions, &pid);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    if (error) *error = rc;
    return std::nullopt;
  }
  ChildProcess child;
  child.pid_ = pid;
  child.pidfd_ = PidFd(pid);
  return child;
}

// The spec is taken by value because its two output descriptors are replaced here.
LimitedRun run_with_limit(SpawnSpec spec, std::chrono::milliseconds limit) {
  LimitedRun result;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    result.spawn_error = errno;
    return result;
  }
  spec.output_fd = fds[1];
  spec.error_fd = -1;
  auto child = spawn_child(spec, &result.spawn_error);
  close(fds[1]);
  if (!child) {
    close(fds[0]);
    return result;
  }
  result.started = true;
  // One deadline covers both reading and the final wait: with a limit of 5000 ms and output closed
  // after 3000, the program has 2000 ms left to end. The steady clock keeps changes of the system
  // time out of it.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    const int rc = poll(&p, 1, static_cast<int>(left.count()));
    // Going round again recomputes the time left, so interruptions do not extend the limit.
    if (rc < 0 && errno == EINTR) continue;
    if (rc == 0) {
      result.timed_out = true;
      break;
    }
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (result.output.size() < kMaxCapturedOutput) {
      result.output.append(buf, static_cast<std::size_t>(n));
      if (result.output.size() > kMaxCapturedOutput) result.output.resize(kMaxCapturedOutput);
    }
  }
  close(fds[0]);
  // Output closed: the program has ended or is about to; a hung one is killed with its group.
  if (!result.timed_out) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Clamped to zero because poll takes a negative timeout as "wait forever".
    if (!child->wait_for_exit(std::max(left, std::chrono::milliseconds(0)))) result.timed_out = true;
  }
  // Needed after a normal end too: it collects the zombie and kills descendants still running in
  // the group.
  child->kill_and_reap();
  return result;
}

}  // namespace vellumly::platform
