// Starting child programs: always with an argument vector (never through a shell), in a process
// group of their own, with standard input from /dev/null.
#pragma once

#include <string>
#include <vector>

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

}  // namespace vellumly::platform
