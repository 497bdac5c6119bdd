/*
 * Turns test text into bytes and keys, gives each test a folder that disappears with it, and runs
 * outside programs through pipes. A program run starts the child, feeds its input from a second
 * thread while the caller collects the output, and then waits for the exit status. Whoever starts
 * a child directly takes over both pipe ends and the duty to wait for it. Setup failures are
 * thrown as exceptions, which ends the test that met them.
 */
#include "support.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace vellumly::crypto::testing {

Bytes from_hex(std::string_view hex) {
  Bytes out;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("not hex");
  };
  // Blanks and newlines are dropped before the digits are paired, so a vector may be broken at any
  // point. Other characters throw: an oracle's ERROR fails at its first R instead of becoming
  // bytes.
  std::string digits;
  for (char c : hex)
    if (c != ' ' && c != '\n') digits.push_back(c);
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(nibble(digits[i]) << 4 | nibble(digits[i + 1])));
  return out;
}

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::array<std::uint8_t, 32> key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> key;
  key.fill(fill);
  return key;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vellumly-crypto-XXXXXX").string();
  // mkdtemp replaces the six X characters in place with a unique ending, so the pattern must be a
  // writable string and holds the real path afterwards.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The overload with an error code does not throw for file system errors, which matters because
  // an exception leaving a destructor would end the program.
  std::filesystem::remove_all(path_, ec);
}

Child spawn_child(const std::vector<std::string>& argv, bool own_group) {
  int in_pipe[2], out_pipe[2];
  // Close-on-exec keeps the original pipe ends out of the child; the copies made by dup2 lose the
  // flag and stay open as 0 and 1. Without it the child would hold the write end of its own input
  // and never see that input end.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (own_group) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // A group of 0 means the child's own pid becomes the group id.
    posix_spawnattr_setpgroup(&attr, 0);
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  Child child;
  // posix_spawn does not search PATH, so argv[0] must be a path to the program. The argument
  // pointers borrow from argv, which outlives the call.
  const int rc = ::posix_spawn(&child.pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  if (rc != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    throw std::runtime_error("cannot start " + argv[0]);
  }
  child.stdin_fd = in_pipe[1];
  child.stdout_fd = out_pipe[0];
  return child;
}

ProgramRun run_program(const std::vector<std::string>& argv, std::string_view input) {
  const Child child = spawn_child(argv);
  // A pipe holds a limited amount. If one thread wrote all the input first, a child blocked on its
  // own full output would stop reading and both would wait forever. Closing the descriptor
  // afterwards is what tells the child that its input has ended.
  std::thread writer([fd = child.stdin_fd, input] {
    std::size_t done = 0;
    while (done < input.size()) {
      ssize_t n = ::write(fd, input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  ProgramRun run;
  char buf[4096];
  for (ssize_t n; (n = ::read(child.stdout_fd, buf, sizeof buf)) > 0;) run.out.append(buf, static_cast<std::size_t>(n));
  ::close(child.stdout_fd);
  // The thread reads the caller's input through a view, so it must finish before this function
  // returns.
  writer.join();
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  // A child ended by a signal has no exit status; -1 cannot be confused with a real one, which is
  // 0 to 255.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace vellumly::crypto::testing
