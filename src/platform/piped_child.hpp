// A child program whose standard output and standard error come back through pipes, started as
// the leader of its own process group so that the whole tree it starts can be ended at once.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/process_group.hpp"

namespace vellumly::platform {

struct ChildSpec {
  std::vector<std::string> argv;            // argv[0] is the program's path (never looked up)
  std::filesystem::path cwd;                // empty: the current folder
  std::vector<std::string> env;             // NAME=value, the whole environment
};

class PipedChild {
 public:
  // Starts the child with standard input from /dev/null. Nothing and the error number when it
  // cannot start (a missing program included).
  static std::optional<PipedChild> spawn(const ChildSpec& spec, int& error);

  PipedChild(PipedChild&& other) noexcept;
  PipedChild& operator=(PipedChild&&) = delete;
  PipedChild(const PipedChild&) = delete;
  // A child that was not reaped is killed with its whole group, then reaped.
  ~PipedChild();

  pid_t pid() const { return pid_; }
  int stdout_fd() const { return out_; }
  int stderr_fd() const { return err_; }
  // Readable once the child has ended (it stays unreaped until reap()).
  const std::shared_ptr<const PidFd>& process() const { return process_; }

  // SIGKILL to the child's process group while the child is known not to be reaped.
  void kill_group();
  // Waits for the child to end and collects it; false when waiting failed.
  bool reap();
  // After reap(): the exit status, or -1 when a signal ended the child.
  int exit_code() const { return exit_code_; }
  void close_stdout();
  void close_stderr();

 private:
  PipedChild() = default;
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  bool reaped_ = true;
  int exit_code_ = -1;
  std::shared_ptr<const PidFd> process_;
};

// The environment of this process as NAME=value entries, without the entries named in `drop`.
std::vector<std::string> current_environment(const std::vector<std::string>& drop = {});

}  // namespace vellumly::platform
