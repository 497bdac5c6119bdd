/*
 * Starts children as process group leaders and later ends each tree through a descriptor that
 * stays bound to one process, whatever happens to its pid number. The registry keeps such
 * descriptors under a mutex. kill_registered_trees first empties it and then signals entry by
 * entry, so the lock is not held while killing.
 */
#include "platform/process_group.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace vellumly::platform {

namespace {
int pidfd_open(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_send_signal(int fd, int sig) { return static_cast<int>(syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }
}  // namespace

PidFd::PidFd(pid_t pid) : fd_(pidfd_open(pid)), pid_(pid) {}

PidFd::~PidFd() {
  if (fd_ >= 0) close(fd_);
}

// The source keeps its pid but is left with -1, so its destructor closes nothing and the
// descriptor has one owner.
PidFd::PidFd(PidFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)), pid_(other.pid_) {}

PidFd& PidFd::operator=(PidFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    pid_ = other.pid_;
  }
  return *this;
}

// Signal 0 runs the kernel's checks and delivers nothing.
bool PidFd::alive() const { return fd_ >= 0 && pidfd_send_signal(fd_, 0) == 0; }

int spawn_group_leader(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       const posix_spawn_file_actions_t* actions, pid_t* pid) {
  if (argv.empty()) return EINVAL;
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Group 0 stands for the child's own pid: child 500 gets group 500, which kill_process_tree
  // later signals as -500.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigfillset(&defaults);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // The pointer arrays borrow the strings' buffers, which outlive the call, and must end in a null
  // pointer.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const int rc = posix_spawn(pid, args[0], actions, &attr, args.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  return rc;
}

bool kill_process_tree(const PidFd& process) {
  if (!process.alive()) return false;
  // While the pidfd's process exists (even as a zombie) its pid, and so its group id, cannot be
  // handed to another process: the group we signal is the tree we started.
  if (getpgid(process.pid()) == process.pid() && kill(-process.pid(), SIGKILL) == 0) return true;
  // Reached when the process leads no group or the group signal failed; descendants are then left
  // alone.
  return pidfd_send_signal(process.fd(), SIGKILL) == 0;
}

void ProcessRegistry::add(std::uint32_t pid) {
  // Opened before the lock is taken. A process already gone still gets an entry, with -1, which
  // kill_process_tree skips. Adding a pid again replaces its entry and closes the older
  // descriptor.
  PidFd fd(static_cast<pid_t>(pid));
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(pid, std::move(fd));
}

void ProcessRegistry::remove(std::uint32_t pid) {
  std::lock_guard lock(mutex_);
  entries_.erase(pid);
}

bool ProcessRegistry::contains(std::uint32_t pid) const {
  std::lock_guard lock(mutex_);
  return entries_.contains(pid);
}

std::vector<PidFd> ProcessRegistry::drain() {
  std::map<std::uint32_t, PidFd> taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(entries_);
  }
  std::vector<PidFd> out;
  for (auto& [pid, fd] : taken) out.push_back(std::move(fd));
  return out;
}

ProcessRegistry& server_pid_registry() {
  static ProcessRegistry registry;
  return registry;
}

void kill_registered_trees(ProcessRegistry& registry) {
  for (const auto& process : registry.drain()) kill_process_tree(process);
}

}  // namespace vellumly::platform
