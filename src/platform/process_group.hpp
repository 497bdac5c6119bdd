// Ending child process trees. Every engine and converter child is spawned as the leader of its
// own process group, so a tree ends with one SIGKILL to the group. A pid is only signalled while
// a pidfd proves it is still the process we mean (never a recycled pid).
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace vellumly::platform {

// An owned pidfd; -1 when the process was already gone.
class PidFd {
 public:
  PidFd() = default;
  explicit PidFd(pid_t pid);
  ~PidFd();
  PidFd(PidFd&& other) noexcept;
  PidFd& operator=(PidFd&& other) noexcept;
  PidFd(const PidFd&) = delete;
  PidFd& operator=(const PidFd&) = delete;

  bool valid() const { return fd_ >= 0; }
  pid_t pid() const { return pid_; }
  int fd() const { return fd_; }
  // True while the process exists (running or not yet reaped).
  bool alive() const;

 private:
  int fd_ = -1;
  pid_t pid_ = 0;
};

// posix_spawn of argv[0] (a path, never looked up) as the leader of a new process group, with
// default signal handling and an empty signal mask (our handlers and blocked signals are not the
// child's). 0, or the error number.
int spawn_group_leader(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       const posix_spawn_file_actions_t* actions, pid_t* pid);

// SIGKILL to the process's group when it leads one, else to the process alone. False when the
// process was already gone.
bool kill_process_tree(const PidFd& process);

// The process ids of the engine servers this program started. Their owners add an id when they
// spawn a server and remove it when they reap it; exit drains whatever is left.
class ProcessRegistry {
 public:
  void add(std::uint32_t pid);
  void remove(std::uint32_t pid);
  bool contains(std::uint32_t pid) const;
  // Takes every entry out (the registry is left empty), with its pidfd taken when it was added.
  std::vector<PidFd> drain();

 private:
  mutable std::mutex mutex_;
  std::map<std::uint32_t, PidFd> entries_;
};

// The process-wide registry of engine server ids.
ProcessRegistry& server_pid_registry();

// Ends every process tree in the registry, one after the other.
void kill_registered_trees(ProcessRegistry& registry);

}  // namespace vellumly::platform
