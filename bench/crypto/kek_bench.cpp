// derive_kek at the parameters of every new passphrase key (64 MiB, 3 passes, 4 lanes) against
// Debian's argon2 command with the same passphrase, salt and parameters, in the same run. The
// peer's time includes starting its process (about a millisecond of the ~100 ms measured).
//
//   kek_bench ARGON2_PROGRAM [rounds]
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "crypto/keys.hpp"
#include "crypto/primitives.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kPassphrase = "correct horse battery staple";
constexpr std::string_view kSalt = "printable-salt16";  // the command takes its salt as text

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string run_peer(const char* program) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const char* argv[] = {program, kSalt.data(), "-id", "-k", "65536", "-t", "3", "-p", "4", "-l", "32", "-r", nullptr};
  pid_t pid;
  if (posix_spawn(&pid, program, &actions, nullptr, const_cast<char**>(argv), environ) != 0) return {};
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  if (write(in[1], kPassphrase.data(), kPassphrase.size()) < 0) return {};
  close(in[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  waitpid(pid, nullptr, 0);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: kek_bench ARGON2_PROGRAM [rounds]\n");
    return 2;
  }
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  std::array<std::uint8_t, 16> salt;
  std::copy(kSalt.begin(), kSalt.end(), salt.begin());
  std::vector<double> ours, peer;
  for (int i = 0; i < rounds; ++i) {
    // Alternate, so both see the same machine load.
    auto start = Clock::now();
    auto key = vellumly::crypto::derive_kek(vellumly::crypto::as_bytes(kPassphrase), salt,
                                            vellumly::crypto::kNewKeyParams);
    ours.push_back(ms_since(start));
    start = Clock::now();
    const std::string peer_hex = run_peer(argv[1]);
    peer.push_back(ms_since(start));
    if (!key || vellumly::crypto::to_hex(*key) != peer_hex) {
      std::fprintf(stderr, "the two derivations differ\n");
      return 1;
    }
  }
  const double a = median(ours), b = median(peer);
  std::printf("derive_kek (65536 KiB, t 3, p 4), median of %d: %.1f ms\n", rounds, a);
  std::printf("argon2 -id -k 65536 -t 3 -p 4 -l 32, median of %d: %.1f ms\n", rounds, b);
  std::printf("ratio: %.2f (goal <= 1.1)\n", a / b);
  return 0;
}
