// Starting child programs: always with an argument vector (never through a shell), in a process
// group of their own, with standard input from /dev/null.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/process_group.hpp"

namespace vellumly::platform {

struct RunResult {
  bool started = false;
  int spawn_error = 0;   // errno when the program could not be started
  int exit_code = -1;    // exit status, or -1 when ended by a signal
  int signal = 0;        // the signal that ended it, if any
  std::string output;    // standard output and standard error, up to kMaxCapturedOutput bytes
};

inline constexpr std::size_t kMaxCapturedOutput = 64 * 1024;

enum class Output { Capture, Discard };

// Runs argv[0] (looked up on PATH when it has no "/") and waits for it to end. Use Discard for
// programs that may leave long-lived children holding the output open (URL openers).
RunResult run_and_wait(const std::vector<std::string>& argv, Output output = Output::Capture);

// A child that must see nothing of ours but what is named here: standard input from /dev/null,
// standard output to `output_fd` and standard error to `error_fd` (/dev/null when -1), every
// other descriptor closed in the child (an orphan must not hold one of our sockets or files).
struct SpawnSpec {
  std::filesystem::path program;        // run as given, never looked up on PATH
  std::vector<std::string> args;        // after the program name
  std::vector<std::string> env;         // the whole environment, "NAME=value"
  std::filesystem::path cwd;            // empty: ours
  int output_fd = -1;
  int error_fd = -1;
};

// The environment of this process with `replace` set (each "NAME=value" replaces NAME).
std::vector<std::string> environment_with(const std::vector<std::string>& replace);

// A started child, leader of its own process group. Dropping it kills its group and reaps it.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool owned() const { return pid_ > 0; }
  // True until the process has ended (a zombie has ended). Asking the system may fail: then
  // `std::nullopt`.
  std::optional<bool> running() const;
  // Kills the group (unless the process already ended), then waits for it without a limit.
  void kill_and_reap();
  // Waits up to `limit` for the process to end on its own; true when it has.
  bool wait_for_exit(std::chrono::milliseconds limit) const;

 private:
  friend std::optional<ChildProcess> spawn_child(const SpawnSpec&, int*);
  pid_t pid_ = 0;
  PidFd pidfd_;
};

// Starts the child; none with *error set to the errno when it could not be started.
std::optional<ChildProcess> spawn_child(const SpawnSpec& spec, int* error);

struct LimitedRun {
  bool started = false;
  int spawn_error = 0;
  bool timed_out = false;  // the limit passed: the group was killed
  std::string output;      // standard output only, up to kMaxCapturedOutput bytes
};

// Runs a program with standard output captured and standard error discarded, for at most
// `limit`; then its whole group is killed and reaped.
LimitedRun run_with_limit(SpawnSpec spec, std::chrono::milliseconds limit);

}  // namespace vellumly::platform
