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

PidFd::PidFd(PidFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)), pid_(other.pid_) {}

PidFd& PidFd::operator=(PidFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    pid_ = other.pid_;
  }
  return *this;
}

bool PidFd::alive() const { return fd_ >= 0 && pidfd_send_signal(fd_, 0) == 0; }

bool kill_process_tree(const PidFd& process) {
  if (!process.alive()) return false;
  // While the pidfd's process exists (even as a zombie) its pid, and so its group id, cannot be
  // handed to another process: the group we signal is the tree we started.
  if (getpgid(process.pid()) == process.pid() && kill(-process.pid(), SIGKILL) == 0) return true;
  return pidfd_send_signal(process.fd(), SIGKILL) == 0;
}

void ProcessRegistry::add(std::uint32_t pid) {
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
