/*
 * Starts a D-Bus session bus and a keyring daemon as child processes and points the calling
 * process's environment at them. The constructor's order matters: the folders and variables come
 * first because the children inherit them, then the bus, whose printed address is read through a
 * pipe, then the daemon, which gets its password on standard input. It then polls until the
 * secrets name has an owner; a failed pipe or a timeout leaves ready() false instead of throwing.
 * The destructor stops the daemon before the bus it is connected to.
 */
#include "support/secret_service.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

extern char** environ;

namespace vellumly::testing {

namespace {

constexpr auto kReadyDeadline = std::chrono::seconds(20);
constexpr auto kPoll = std::chrono::milliseconds(50);
constexpr const char* kTestPassword = "test-password";

pid_t spawn(const std::vector<std::string>& argv, int stdin_fd, int stdout_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The pipes are opened close-on-exec and dup2 clears that flag on the copy, so the child keeps
  // just its standard stream and no stray pipe end.
  if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
  if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

bool name_owned() {
  std::FILE* p = popen(
      "dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner "
      "string:org.freedesktop.secrets 2>/dev/null",
      "r");
  if (!p) return false;
  std::string out;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out.find("boolean true") != std::string::npos;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  // Reaps the child, so no zombie stays behind and the process is really gone on return.
  waitpid(pid, nullptr, 0);
}

}  // namespace

PrivateSecretService::PrivateSecretService(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder / "data");
  setenv("HOME", folder.c_str(), 1);
  setenv("XDG_DATA_HOME", (folder / "data").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return;
  bus_pid_ = spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"}, -1, out[1]);
  // With the parent's write end closed, a bus that exits without printing an address ends the read
  // loop instead of blocking it.
  close(out[1]);
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') address_.push_back(c);
  bus_out_ = out[0];  // closing it early would end the bus with SIGPIPE
  if (bus_pid_ < 0 || address_.empty()) return;
  setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);

  int in[2];
  if (pipe2(in, O_CLOEXEC) != 0) return;
  keyring_pid_ = spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, in[0], -1);
  close(in[0]);
  const std::string password = kTestPassword;
  if (write(in[1], password.data(), password.size()) < 0) {
  }
  // Ends the daemon's standard input, so it knows the password is complete.
  close(in[1]);
  const auto deadline = std::chrono::steady_clock::now() + kReadyDeadline;
  while (std::chrono::steady_clock::now() < deadline) {
    if (name_owned()) {
      ready_ = true;
      return;
    }
    std::this_thread::sleep_for(kPoll);
  }
}

PrivateSecretService::~PrivateSecretService() {
  stop(keyring_pid_);
  stop(bus_pid_);
  if (bus_out_ >= 0) close(bus_out_);
}

}  // namespace vellumly::testing
