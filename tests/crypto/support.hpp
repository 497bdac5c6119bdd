// Helpers of the vault cryptography's tests: hex, temporary folders and running an oracle.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "crypto/bytes.hpp"

namespace vellumly::crypto::testing {

Bytes from_hex(std::string_view hex);
template <std::size_t N>
std::array<std::uint8_t, N> array_from_hex(std::string_view hex) {
  const Bytes b = from_hex(hex);
  std::array<std::uint8_t, N> out{};
  std::copy_n(b.begin(), std::min(N, b.size()), out.begin());
  return out;
}
Bytes bytes_of(std::string_view text);
std::array<std::uint8_t, 32> key_of(std::uint8_t fill);

// A folder removed with everything in it when the test ends.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A child process started with pipes on its standard input and output; with `own_group` it leads
// a process group of its own, so it can be ended with everything it started.
struct Child {
  pid_t pid = -1;
  int stdin_fd = -1;
  int stdout_fd = -1;
};
Child spawn_child(const std::vector<std::string>& argv, bool own_group = false);

struct ProgramRun {
  int status = -1;
  std::string out;
};
// Runs argv (no shell) with `input` on its standard input; waits for it to end.
ProgramRun run_program(const std::vector<std::string>& argv, std::string_view input = {});

}  // namespace vellumly::crypto::testing
